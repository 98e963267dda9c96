#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "platform/bytes.hpp"

namespace corvane::process {

// The largest argument area read from another process; a larger one is not read at all.
inline constexpr std::size_t kArgumentAreaMaximumBytes = 1 << 20;
// The executable path is read into a buffer of this size; a longer link is not a path we read.
inline constexpr std::size_t kExecutablePathBufferBytes = 4096;

// The executable of a process from /proc/<pid>/exe. A deleted executable keeps its " (deleted)"
// suffix so that nothing later mistakes it for the file now at that path. Empty when unreadable.
// Ill-formed UTF-8 is repaired with U+FFFD.
std::string executablePath(pid_t pid);

struct ProcessStat {
    pid_t parent = 0;
    // Nanoseconds since 1970: the boot time plus the process's start in clock ticks.
    std::int64_t startTimeNanoseconds = 0;
    // The kernel's one-letter state ('T' stopped by a signal, 'Z' ended and not reaped yet).
    char state = '?';
    // The start as the kernel counts it, in clock ticks since boot: with the pid, it names one
    // process for as long as the machine runs, whatever the wall clock does.
    std::uint64_t startTicks = 0;
};

// Parent and start time from /proc/<pid>/stat; none when the process cannot be read.
std::optional<ProcessStat> readProcessStat(pid_t pid);

#ifdef CORVANE_TESTING
// How many /proc/<pid>/stat files this process has read so far (readProcessStat calls that got
// as far as opening one).
std::uint64_t processStatReadingsForTesting();
#endif

// Parses the text of a /proc/<pid>/stat file (fields read after the last ")", which ends the
// command name whatever it contains).
std::optional<ProcessStat> parseProcessStat(std::string_view text, std::int64_t bootTimeNanoseconds,
                                            long ticksPerSecond);

// The boot time, read once per process: recomputing it per reading would move start times
// whenever the wall clock is stepped. In whole seconds, as the kernel gives it and as every process
// reads it alike, so start times read by different processes compare equal.
std::int64_t bootTimeNanoseconds();

// How far bootTimeNanoseconds falls short of the boot to the nanosecond (the wall clock less the
// time since boot), read once per process, between zero and just under a second: a start time is
// up to that much (and one clock tick) earlier than the process really started. What must be
// older than a process adds it to the start time before comparing, or a file written in the
// second before the start would look newer than the process.
std::int64_t bootTimeShortfallNanoseconds();

// The argument area of a process in the layout the argument parser reads: a 32-bit little-endian
// argument count, the executable path and a NUL, then each argument with its NUL. Built from
// /proc/<pid>/cmdline; none when unreadable or larger than kArgumentAreaMaximumBytes.
std::optional<Bytes> readArgumentArea(pid_t pid);
// The same with the executable path its caller has just read for the process.
std::optional<Bytes> readArgumentArea(pid_t pid, const std::string& executable);

// Builds that layout from the executable path and the raw cmdline bytes (NUL-separated). A
// cmdline whose last string lacks its NUL (a process that rewrote its arguments) keeps it
// unterminated, so the parser refuses the whole vector.
Bytes argumentAreaFromCommandLine(const std::string& executable, std::string_view commandLine);

}  // namespace corvane::process
