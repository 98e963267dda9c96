// What the actuator reads about another process from /proc: the stat line, whose command name the
// process chose itself, and the argument area built from its command line, which it may rewrite.
// The first byte picks the reader; the rest is the file's text, or for the stat line as the kernel
// writes it, the parent, the start time and the command name it is written with:
//   0  any stat text;
//   1  any argument area;
//   2  a command line, made into the area the way the actuator makes it: the arguments read back
//      are the command line's own, or none when the vector breaks a rule of the area;
//   3  a 4-byte parent, an 8-byte start time in ticks and a command name, written as the kernel
//      writes a stat line: the parent and start time read back, or none where they leave the range.
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "actuator/foundation/process_identity.hpp"
#include "fuzz/fuzz_support.hpp"
#include "platform/process/process_info.hpp"
#include "platform/text/unicode_text.hpp"

using namespace corvane;

namespace {

// The machine's own boot time, at the usual tick rate and at the slowest and fastest.
constexpr long kTickRates[] = {100L, 1L, 1'000'000'000L};

// The arguments a command line holds: NUL-terminated strings, each UTF-8, the first not empty, as
// many as an area may declare; none otherwise.
std::vector<std::string> commandLineArguments(std::string_view commandLine) {
    std::vector<std::string> arguments;
    if (commandLine.empty() || commandLine.back() != '\0') return {};
    for (std::size_t start = 0; start < commandLine.size();) {
        std::size_t end = commandLine.find('\0', start);
        arguments.emplace_back(commandLine.substr(start, end - start));
        start = end + 1;
    }
    if (arguments.size() > static_cast<std::size_t>(kMaximumArgumentCount) || arguments[0].empty()) return {};
    for (const std::string& argument : arguments) {
        if (!text::isValidUtf8(argument)) return {};
    }
    return arguments;
}

void checkStatLine(std::string_view rest) {
    constexpr std::size_t kNumbers = 4 + 8;
    if (rest.size() < kNumbers) return;
    std::int32_t parent = 0;
    std::uint64_t startTicks = 0;
    std::memcpy(&parent, rest.data(), 4);
    std::memcpy(&startTicks, rest.data() + 4, 8);
    const std::string_view name = rest.substr(kNumbers);
    // Fields 1 to 22 of proc(5); the parent is field 4 and the start time field 22.
    const std::string line = "4242 (" + std::string(name) + ") S " + std::to_string(parent) +
                             " 4242 4242 0 -1 4194560 110 0 0 0 3 1 0 0 20 0 1 0 " + std::to_string(startTicks) +
                             " 12345678 300 18446744073709551615 1 1 0 0 0 0 0 4096 0 0 0 0 17 3 0 0 0 0 0\n";
    const std::int64_t bootTime = process::bootTimeNanoseconds();
    for (long ticksPerSecond : kTickRates) {
        std::optional<process::ProcessStat> stat = process::parseProcessStat(line, bootTime, ticksPerSecond);
        const __int128 startTime = __int128{bootTime} + __int128{startTicks} * 1'000'000'000 / ticksPerSecond;
        const bool readable = parent >= 0 && startTime <= INT64_MAX;
        if (!readable) {
            if (stat) fuzzing::finding("a stat line outside the range was read");
            continue;
        }
        if (!stat || stat->parent != parent || stat->startTimeNanoseconds != static_cast<std::int64_t>(startTime)) {
            fuzzing::finding("a stat line read back another parent or start time");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::string_view text = fuzzing::textOf(data + 1, size - 1);
    switch (data[0] % 4) {
        case 0:
            for (long ticksPerSecond : kTickRates) {
                (void)process::parseProcessStat(text, process::bootTimeNanoseconds(), ticksPerSecond);
            }
            break;
        case 1:
            (void)parseProcessArgumentVector(fuzzing::bytesOf(data + 1, size - 1));
            break;
        case 2: {
            std::vector<std::string> arguments =
                parseProcessArgumentVector(process::argumentAreaFromCommandLine("/usr/bin/program", text));
            if (arguments != commandLineArguments(text)) fuzzing::finding("a command line read back as other arguments");
            if (!arguments.empty()) (void)processArgumentDigest(arguments);
            break;
        }
        default:
            checkStatLine(text);
            break;
    }
    return 0;
}
