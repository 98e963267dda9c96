#pragma once

// How the child runner hands a job to its keeper program (child_keeper_main.cpp): shared by both
// sides and nothing else. Included by the keeper, which is built on its own without the platform
// library, so this header includes nothing.
//
// Descriptors the keeper finds open when it starts, for a command with `slots` slots:
//   0 .. slots-1   the command's: standard input, output, error, the passed descriptors, and last
//                  the program itself (executed through its descriptor)
//   slots          the launch report: first kCommandProcessStarted from the keeper once the
//                  command's process exists (or the keeper's errno if it cannot take up the job or
//                  fork it); then the command's errno if its exec cannot be made; its end of file
//                  (close-on-exec in the command) tells the caller that the exec happened
//   slots + 1      the control pipe: any event on it ends the job
//   slots + 2      the status pipe: the command's wait status, written once
//   slots + 3      the environment pipe: read by the command's process alone, after the fork
//   slots + 4      the keeper's own image, closed at once
// Arguments: the keeper's name, the caller's pid, the slot count, kKeeperScript or kKeeperBinary,
// kKeeperListening or kKeeperNoListener, then the command's argument vector. The keeper's own
// environment is empty: the command's may hold secrets, and the keeper, which outlives the
// command's exec by the whole job, holds none.
//
// The environment pipe carries the length of the environment block (a native std::uint64_t), then
// the block: the command's "NAME=value" entries, each ending in NUL. The caller writes it only once
// the job is to run; a pipe that ends before the whole block came means the job was called off, and
// the command's process ends without an exec.

namespace corvane::process::keeper {

inline constexpr int kArgumentCaller = 1;
inline constexpr int kArgumentSlots = 2;
inline constexpr int kArgumentProgramKind = 3;
inline constexpr int kArgumentListening = 4;
inline constexpr int kArgumentCommand = 5;

// A script keeps its program descriptor across the exec (its interpreter reads it as /dev/fd/N);
// a binary never sees it.
inline constexpr const char* kKeeperScript = "script";
inline constexpr const char* kKeeperBinary = "binary";

// Whether the command may open listeners: kKeeperNoListener confines it
// (listening_confinement.hpp) from its exec on.
inline constexpr const char* kKeeperListening = "listening";
inline constexpr const char* kKeeperNoListener = "no-listener";

// Descriptors a job may pass beyond the standard streams: far more than any caller passes (one
// today), and few enough that the keeper's slots stay a short fixed range.
inline constexpr int kMaximumPassedDescriptors = 32;
// The standard streams, the passed descriptors and the program.
inline constexpr int kMaximumSlots = 3 + kMaximumPassedDescriptors + 1;

// The largest environment block taken: the kernel's own bound on what an exec carries with its
// default stack limit (a quarter of 8 MiB, arguments included); more could never start.
inline constexpr unsigned long kMaximumEnvironmentBytes = 2UL * 1024 * 1024;

// The keeper's only argument when the caller merely checks that it can be started: it exits 0 at
// once.
inline constexpr const char* kKeeperProbe = "probe";

// Written by the keeper on the launch report once the command's process exists: the caller learns
// at the job's start, before it spends anything on the job, that a process for the command could
// be made (a fork can fail with EAGAIN under a process limit). No errno is negative.
inline constexpr int kCommandProcessStarted = -1;

inline constexpr int launchReportSlot(int slots) { return slots; }
inline constexpr int controlSlot(int slots) { return slots + 1; }
inline constexpr int statusSlot(int slots) { return slots + 2; }
inline constexpr int environmentSlot(int slots) { return slots + 3; }
inline constexpr int imageSlot(int slots) { return slots + 4; }

}  // namespace corvane::process::keeper
