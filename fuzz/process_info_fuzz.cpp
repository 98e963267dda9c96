// What the actuator reads about another process from /proc: the stat line, whose command name the
// process chose itself, and the argument area built from its command line, which it may rewrite.
// The first byte picks the reader; the rest is the file's text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "actuator/foundation/process_identity.hpp"
#include "fuzz/fuzz_support.hpp"
#include "platform/process/process_info.hpp"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::string_view text = fuzzing::textOf(data + 1, size - 1);
    switch (data[0] % 3) {
        case 0:
            // The machine's own boot time, at the usual tick rate and at the slowest and fastest.
            for (long ticksPerSecond : {100L, 1L, 1'000'000'000L}) {
                (void)process::parseProcessStat(text, process::bootTimeNanoseconds(), ticksPerSecond);
            }
            break;
        case 1:
            (void)parseProcessArgumentVector(fuzzing::bytesOf(data + 1, size - 1));
            break;
        default: {
            std::vector<std::string> arguments =
                parseProcessArgumentVector(process::argumentAreaFromCommandLine("/usr/bin/program", text));
            if (!arguments.empty()) (void)processArgumentDigest(arguments);
            break;
        }
    }
    return 0;
}
