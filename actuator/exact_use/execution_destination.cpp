/*
 * Works out where a delivery is to run. One function cuts the payload down to its destination
 * keys, giving the record whose hash the proof check compares. The other starts from the
 * controller's profile path, reads the port file in it, splits the text into lines and builds the
 * endpoint from a checked port and a websocket path. Failed reads and text that is not UTF-8 raise
 * file-read errors, while readable content of the wrong form refuses the destination. The port
 * file is read anew on each call.
 */
#include "actuator/exact_use/execution_destination.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "actuator/foundation/exact_use_error.hpp"
#include "actuator/foundation/process_constants.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "actuator/runtime/standardized_path.hpp"
#include "platform/corvane_error.hpp"
#include "platform/files/regular_file.hpp"
#include "platform/paths/paths.hpp"
#include "platform/text/unicode_text.hpp"
#include "platform/unique_fd.hpp"

namespace corvane {

namespace {

inline constexpr std::string_view kDevToolsBrowserPathPrefix = "/devtools/browser/";
inline constexpr std::int64_t kLowestPort = 1;
inline constexpr std::int64_t kHighestPort = 65535;
// The profile id is the leading part of the profile path's digest: enough to tell profiles apart,
// short enough to read.
inline constexpr std::size_t kProfileIDLength = 16;

[[noreturn]] void refuseDestination() {
    throw exactUseDestinationError(CorvaneExactUseDestinationError::destinationRefused);
}

// ENOTDIR counts as a missing file. An errno in neither group, such as EFBIG for an oversized
// file, keeps the unknown code and is told apart only by its text.
[[noreturn]] void refuseRead(int error) {
    std::int64_t code = kFileReadUnknown;
    if (error == ENOENT || error == ENOTDIR) code = kFileReadNoSuchFile;
    if (error == EACCES || error == EPERM) code = kFileReadNoPermission;
    throw CorvaneError(kFileReadErrorDomain, code, std::strerror(error));
}

// The whole port file. Opened without following a link and without blocking, so a FIFO or a
// device planted under the name can neither hang nor flood the caller; only a regular file of at
// most the limit is read.
std::string readDevToolsActivePort(const std::string& path) {
    files::FileNotOpened why;
    const std::optional<files::OpenedRegularFile> file = files::openRegularFile(AT_FDCWD, path, files::FinalLink::refused, &why);
    // When the open was refused without an errno, EINVAL stands in, so the error text does not
    // describe a success.
    if (!file) refuseRead(why.error != 0 ? why.error : EINVAL);
    const UniqueFd& fd = file->fd;
    std::string content;
    char buffer[1024];
    for (;;) {
        ssize_t count = ::read(fd.get(), buffer, sizeof buffer);
        if (count < 0) {
            if (errno == EINTR) continue;
            refuseRead(errno);
        }
        if (count == 0) break;
        content.append(buffer, static_cast<std::size_t>(count));
        // Checking the running total also stops a file that grows while it is read; the content
        // exceeds the limit by one buffer at most.
        if (content.size() > kDevToolsActivePortMaximumBytes) refuseRead(EFBIG);
    }
    if (!text::isValidUtf8(content)) {
        throw CorvaneError(kFileReadErrorDomain, kFileReadInapplicableEncoding, "not UTF-8");
    }
    return content;
}

// The length of the line break at `at`, or 0: LF, VT, FF, CR (CR LF as one), NEL, LS and PS.
std::size_t lineBreakLength(std::string_view text, std::size_t at) {
    // Works on bytes of valid UTF-8, where ASCII values do not occur inside longer characters. C2
    // 85 gives 2 and E2 80 A8 gives 3.
    unsigned char c = static_cast<unsigned char>(text[at]);
    if (c == '\r') return at + 1 < text.size() && text[at + 1] == '\n' ? 2 : 1;
    if (c == '\n' || c == '\v' || c == '\f') return 1;
    if (c == 0xC2 && at + 1 < text.size() && static_cast<unsigned char>(text[at + 1]) == 0x85) return 2;
    if (c == 0xE2 && at + 2 < text.size() && static_cast<unsigned char>(text[at + 1]) == 0x80) {
        unsigned char last = static_cast<unsigned char>(text[at + 2]);
        if (last == 0xA8 || last == 0xA9) return 3;
    }
    return 0;
}

// The non-empty lines, untrimmed.
std::vector<std::string> nonEmptyLines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t length = lineBreakLength(text, at);
        if (length == 0) {
            ++at;
            continue;
        }
        // Nothing is stored between two adjacent breaks, and a final break adds no line:
        // "9222\n\n/devtools/browser/x\n" gives two lines.
        if (at > start) lines.emplace_back(text.substr(start, at - start));
        at += length;
        start = at;
    }
    if (start < text.size()) lines.emplace_back(text.substr(start));
    return lines;
}

// A decimal integer: an optional sign, then only digits; none when anything else is on the line
// or the value does not fit in 64 bits.
std::optional<std::int64_t> decimalInteger(std::string_view line) {
    bool negative = false;
    if (!line.empty() && (line.front() == '+' || line.front() == '-')) {
        negative = line.front() == '-';
        line.remove_prefix(1);
    }
    // A sign with no digits after it is not a number.
    if (line.empty()) return std::nullopt;
    std::int64_t value = 0;
    for (char c : line) {
        if (c < '0' || c > '9') return std::nullopt;
        int digit = c - '0';
        if (__builtin_mul_overflow(value, 10, &value)) return std::nullopt;
        // The sign is applied digit by digit, so the lowest 64-bit value, which has no positive
        // counterpart, still parses: "-12" runs through 0, -1 and -12.
        if (__builtin_add_overflow(value, negative ? -digit : digit, &value)) return std::nullopt;
    }
    return value;
}

}  // namespace

Json corvaneExactUseExecutionDestination(const Json& payload) {
    Json destination = Json::object();
    if (!payload.is_object()) return destination;
    for (std::string_view key : corvaneExactUseDestinationKeys) {
        auto found = payload.find(std::string(key));
        // A null member is left out like an absent one, so both forms give the same hash.
        if (found != payload.end() && !found->is_null()) destination[std::string(key)] = *found;
    }
    return destination;
}

std::string corvaneBrowserControllerProfilePath() {
    return standardizedFilePath(
        paths::joinPath(paths::applicationSupportDirectory(), std::string(kDevToolsControllerProfileDirectoryName)));
}

Json corvaneResolvedBrowserControllerDestination(const Json& payload) {
    // The requested driver and the target's stated capability must both name the in-app browser
    // before the file system is touched.
    if (trimText(memberOrNull(memberOrNull(payload, "expected_context"), "driver")) != kCodexInAppBrowserDriver) {
        refuseDestination();
    }
    if (trimText(memberOrNull(memberOrNull(payload, "target_metadata"), "browser_actuator_capability")) !=
        kCodexInAppBrowserDriver) {
        refuseDestination();
    }
    std::string profilePath = corvaneBrowserControllerProfilePath();
    std::string portFile = paths::joinPath(profilePath, std::string(kDevToolsActivePortFileName));
    std::string content = readDevToolsActivePort(portFile);

    std::vector<std::string> lines = nonEmptyLines(content);
    std::optional<std::int64_t> port = lines.empty() ? std::nullopt : decimalInteger(lines[0]);
    if (!port) refuseDestination();
    if (*port < kLowestPort || *port > kHighestPort) refuseDestination();
    // Exactly two lines are allowed, and this must be settled before lines[1] is read below. A
    // third line refuses even after a valid port.
    if (lines.size() != 2) refuseDestination();
    if (!lines[1].starts_with(kDevToolsBrowserPathPrefix)) refuseDestination();

    std::string profileID = sha256Hex(std::string_view(profilePath)).substr(0, kProfileIDLength);
    // The proof check compares this whole record with the payload's copy, so a member added or
    // renamed here makes payloads of the earlier shape fail. The port appears as a number and
    // inside the url, both taken from the same value.
    return Json{{"controller_profile",
                 Json{{"kind", "chrome_devtools_mcp"}, {"profile_id", profileID}, {"profile_path", profilePath}}},
                {"resolved_cdp_endpoint",
                 Json{{"scheme", "http"},
                      {"host", "127.0.0.1"},
                      {"port", *port},
                      {"browser_websocket_path", lines[1]},
                      {"url", "http://127.0.0.1:" + std::to_string(*port)}}}};
}

}  // namespace corvane
