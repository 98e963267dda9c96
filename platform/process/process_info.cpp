#include "platform/process/process_info.hpp"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include <unicode/utf8.h>

namespace corvane::process {

namespace {

// The whole seconds of the boot time drop a remainder of less than one second; a clock stepped
// since the boot time was read cannot make its shortfall any larger than that.
constexpr std::int64_t kLargestBootTimeShortfall = 999'999'999;

#ifdef CORVANE_TESTING
std::atomic<std::uint64_t> processStatReadings{0};
#endif

std::string procPath(pid_t pid, const char* leaf) { return "/proc/" + std::to_string(pid) + "/" + leaf; }

// Reads at most `limit` + 1 bytes, so a caller can tell "exactly at the limit" from "over it".
std::optional<std::string> readSmallFile(const std::string& path, std::size_t limit) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    std::string content;
    char buffer[65536];
    while (content.size() <= limit) {
        ssize_t count = read(fd, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) {
            close(fd);
            return std::nullopt;
        }
        if (count == 0) break;
        content.append(buffer, static_cast<std::size_t>(count));
    }
    close(fd);
    return content;
}

std::string repairUtf8(const char* data, std::size_t size) {
    std::string out;
    const auto* bytes = reinterpret_cast<const uint8_t*>(data);
    int32_t length = static_cast<int32_t>(size);
    for (int32_t i = 0; i < length;) {
        int32_t start = i;
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        if (c < 0) out += "\xEF\xBF\xBD";
        else out.append(data + start, static_cast<std::size_t>(i - start));
    }
    return out;
}

}  // namespace

std::string executablePath(pid_t pid) {
    // On the stack: glibc sweeps its small free blocks whenever a block this large is taken from
    // the heap or given back, and this runs several times for every caller observed.
    std::array<char, kExecutablePathBufferBytes> buffer;
    ssize_t length = readlink(procPath(pid, "exe").c_str(), buffer.data(), buffer.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= buffer.size()) return "";
    std::size_t end = static_cast<std::size_t>(length);
    std::size_t nul = std::string_view(buffer.data(), end).find('\0');
    if (nul != std::string_view::npos) end = nul;
    return repairUtf8(buffer.data(), end);
}

std::optional<ProcessStat> parseProcessStat(std::string_view text, std::int64_t bootTime, long ticksPerSecond) {
    std::size_t close = text.rfind(')');
    if (close == std::string_view::npos || ticksPerSecond <= 0) return std::nullopt;
    // After ")": field 3 (state) first; the parent is field 4 and the start time field 22.
    std::vector<std::string_view> fields;
    std::size_t position = close + 1;
    while (position < text.size() && fields.size() < 20) {
        while (position < text.size() && text[position] == ' ') ++position;
        std::size_t end = text.find(' ', position);
        if (end == std::string_view::npos) end = text.size();
        if (end > position) fields.push_back(text.substr(position, end - position));
        position = end;
    }
    if (fields.size() < 20) return std::nullopt;
    auto number = [](std::string_view field, auto& out) {
        auto result = std::from_chars(field.data(), field.data() + field.size(), out);
        return result.ec == std::errc() && result.ptr == field.data() + field.size();
    };
    long long parent = 0;
    unsigned long long startTicks = 0;
    if (fields[0].size() != 1 || !number(fields[1], parent) || !number(fields[19], startTicks) || parent < 0 ||
        parent > INT32_MAX) {
        return std::nullopt;
    }
    // Whole seconds and the remainder separately, each checked: a start time that does not fit in
    // nanoseconds since 1970 gives none rather than a wrapped value.
    constexpr std::uint64_t kNanosecondsPerSecond = 1'000'000'000;
    auto ticks = static_cast<std::uint64_t>(ticksPerSecond);
    std::uint64_t wholeSeconds = startTicks / ticks;
    std::uint64_t remainderScaled = 0;
    std::int64_t secondsScaled = 0;
    std::int64_t sinceBoot = 0;
    std::int64_t startTime = 0;
    if (wholeSeconds > static_cast<std::uint64_t>(INT64_MAX) ||
        __builtin_mul_overflow(static_cast<std::int64_t>(wholeSeconds), static_cast<std::int64_t>(kNanosecondsPerSecond),
                               &secondsScaled) ||
        __builtin_mul_overflow(startTicks % ticks, kNanosecondsPerSecond, &remainderScaled) ||
        __builtin_add_overflow(secondsScaled, static_cast<std::int64_t>(remainderScaled / ticks), &sinceBoot) ||
        __builtin_add_overflow(bootTime, sinceBoot, &startTime)) {
        return std::nullopt;
    }
    return ProcessStat{static_cast<pid_t>(parent), startTime, fields[0].front(), startTicks};
}

std::optional<ProcessStat> readProcessStat(pid_t pid) {
    if (pid <= 0) return std::nullopt;
#ifdef CORVANE_TESTING
    processStatReadings.fetch_add(1, std::memory_order_relaxed);
#endif
    std::optional<std::string> text = readSmallFile(procPath(pid, "stat"), 8192);
    if (!text) return std::nullopt;
    return parseProcessStat(*text, bootTimeNanoseconds(), sysconf(_SC_CLK_TCK));
}

#ifdef CORVANE_TESTING
std::uint64_t processStatReadingsForTesting() { return processStatReadings.load(std::memory_order_relaxed); }
#endif

std::int64_t bootTimeNanoseconds() {
    static std::once_flag once;
    static std::int64_t bootTime = 0;
    std::call_once(once, [] {
        std::optional<std::string> text = readSmallFile("/proc/stat", 1 << 20);
        if (!text) return;
        std::size_t line = text->find("\nbtime ");
        if (line == std::string::npos) return;
        long long seconds = 0;
        const char* begin = text->data() + line + 7;
        std::from_chars(begin, text->data() + text->size(), seconds);
        bootTime = static_cast<std::int64_t>(seconds) * 1'000'000'000;
    });
    return bootTime;
}

std::int64_t bootTimeShortfallNanoseconds() {
    static const std::int64_t shortfall = [] {
        // The wall clock first: the time between the two readings only makes the boot (and so
        // the shortfall) come out a little earlier, never later than it was.
        struct timespec wall {};
        struct timespec sinceBoot {};
        if (clock_gettime(CLOCK_REALTIME, &wall) != 0 || clock_gettime(CLOCK_BOOTTIME, &sinceBoot) != 0) {
            return std::int64_t{0};
        }
        const std::int64_t boot = (static_cast<std::int64_t>(wall.tv_sec) - sinceBoot.tv_sec) * 1'000'000'000 +
                                  (static_cast<std::int64_t>(wall.tv_nsec) - sinceBoot.tv_nsec);
        return std::clamp(boot - bootTimeNanoseconds(), std::int64_t{0}, kLargestBootTimeShortfall);
    }();
    return shortfall;
}

Bytes argumentAreaFromCommandLine(const std::string& executable, std::string_view commandLine) {
    std::uint32_t count = 0;
    for (char c : commandLine) {
        if (c == '\0') ++count;
    }
    if (!commandLine.empty() && commandLine.back() != '\0') ++count;
    Bytes area;
    area.reserve(4 + executable.size() + 1 + commandLine.size());
    for (int i = 0; i < 4; ++i) area.push_back(static_cast<std::uint8_t>(count >> (8 * i)));
    for (char c : executable) area.push_back(static_cast<std::uint8_t>(c));
    area.push_back(0);
    for (char c : commandLine) area.push_back(static_cast<std::uint8_t>(c));
    return area;
}

std::optional<Bytes> readArgumentArea(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    return readArgumentArea(pid, executablePath(pid));
}

std::optional<Bytes> readArgumentArea(pid_t pid, const std::string& executable) {
    if (pid <= 0) return std::nullopt;
    std::optional<std::string> commandLine = readSmallFile(procPath(pid, "cmdline"), kArgumentAreaMaximumBytes);
    if (!commandLine || commandLine->size() > kArgumentAreaMaximumBytes) return std::nullopt;
    Bytes area = argumentAreaFromCommandLine(executable, *commandLine);
    if (area.size() > kArgumentAreaMaximumBytes) return std::nullopt;
    return area;
}

}  // namespace corvane::process
