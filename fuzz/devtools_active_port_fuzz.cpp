// The controller profile's DevToolsActivePort file, which the browser writes and anything running as
// the user can replace: the input is the file's content. The destination is resolved exactly when a
// small model accepts the file (at most the size limit, UTF-8, after dropping empty lines exactly a
// decimal port from 1 to 65535 and a browser path, lines ending at any Unicode line break), and then
// names that port and path; a file over the limit or not UTF-8 fails in the file-reading domain, any
// other refusal is the destination error.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "actuator/exact_use/execution_destination.hpp"
#include "actuator/foundation/exact_use_error.hpp"
#include "platform/corvane_error.hpp"
#include "fuzz/fuzz_support.hpp"
#include "platform/json/json.hpp"
#include "platform/paths/paths.hpp"
#include "platform/text/unicode_text.hpp"

using namespace corvane;

namespace {

struct ModelVerdict {
    std::optional<std::int64_t> port;  // none: refused
    std::string path;
};

// The break characters as scalars; "\r\n" counts once, which for empty-line dropping is the same.
bool isBreak(char32_t c) {
    return c == U'\n' || c == U'\v' || c == U'\f' || c == U'\r' || c == U'\u0085' || c == U'\u2028' || c == U'\u2029';
}

std::vector<std::string> modelLines(std::string_view text) {
    std::vector<std::string> lines;
    std::string line;
    for (std::size_t at = 0; at < text.size();) {
        const unsigned char lead = static_cast<unsigned char>(text[at]);
        const std::size_t width = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        char32_t c = lead;
        if (width == 2) c = ((lead & 0x1Fu) << 6) | (static_cast<unsigned char>(text[at + 1]) & 0x3Fu);
        if (width == 3) {
            c = ((lead & 0x0Fu) << 12) | ((static_cast<unsigned char>(text[at + 1]) & 0x3Fu) << 6) |
                (static_cast<unsigned char>(text[at + 2]) & 0x3Fu);
        }
        if (isBreak(c)) {
            if (!line.empty()) lines.push_back(line);
            line.clear();
        } else {
            line.append(text.substr(at, width));
        }
        at += width;
    }
    if (!line.empty()) lines.push_back(line);
    return lines;
}

ModelVerdict model(std::string_view content) {
    std::vector<std::string> lines = modelLines(content);
    if (lines.size() != 2 || !lines[1].starts_with("/devtools/browser/")) return {};
    std::string_view digits = lines[0];
    const bool negative = digits.starts_with('-');
    if (digits.starts_with('+') || negative) digits.remove_prefix(1);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return {};
    const std::size_t first = digits.find_first_not_of('0');
    digits.remove_prefix(first == std::string_view::npos ? digits.size() : first);
    if (negative || digits.empty() || digits.size() > 5) return {};
    const std::int64_t port = std::stoll(std::string(digits));
    if (port > 65535) return {};
    return {port, lines[1]};
}

const Json& payload() {
    static const Json made{{"expected_context", {{"driver", std::string(kCodexInAppBrowserDriver)}}},
                           {"target_metadata", {{"browser_actuator_capability", std::string(kCodexInAppBrowserDriver)}}}};
    return made;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzing::usePrivateHome();
    mkdir(paths::applicationSupportDirectory().c_str(), 0700);
    mkdir(corvaneBrowserControllerProfilePath().c_str(), 0700);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view content = fuzzing::textOf(data, size);
    {
        std::ofstream file(paths::joinPath(corvaneBrowserControllerProfilePath(), std::string(kDevToolsActivePortFileName)),
                           std::ios::binary | std::ios::trunc);
        file << content;
        if (!file) fuzzing::finding("the port file could not be written");
    }
    const bool readable = content.size() <= kDevToolsActivePortMaximumBytes && text::isValidUtf8(content);
    const ModelVerdict expected = readable ? model(content) : ModelVerdict{};
    try {
        Json destination = corvaneResolvedBrowserControllerDestination(payload());
        if (!expected.port) fuzzing::finding("a port file the model refuses was taken");
        const Json& endpoint = destination.at("resolved_cdp_endpoint");
        if (endpoint.at("port") != *expected.port || endpoint.at("browser_websocket_path") != expected.path) {
            fuzzing::finding("the destination names another port or path than the file");
        }
    } catch (const CorvaneError& error) {
        if (expected.port) fuzzing::finding("a port file the model takes was refused");
        const bool fileError = error.domain() == kFileReadErrorDomain;
        if (fileError == readable) fuzzing::finding("a refusal in the wrong domain");
        if (!fileError && !error.is(kExactUseDestinationErrorDomain,
                                static_cast<std::int64_t>(CorvaneExactUseDestinationError::destinationRefused))) {
            fuzzing::finding("a refusal with another code than the destination's");
        }
    }
    return 0;
}
