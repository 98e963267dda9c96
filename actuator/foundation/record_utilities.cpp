#include "actuator/foundation/record_utilities.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <vector>

#include "actuator/foundation/exact_use_error.hpp"
#include "platform/corvane_error.hpp"
#include "platform/crypto/digest.hpp"
#include "platform/crypto/random.hpp"
#include "platform/files/regular_file.hpp"
#include "platform/paths/paths.hpp"
#include "platform/text/unicode_text.hpp"

namespace corvane {

namespace {

// The one reading of a lenient text: a string trimmed, anything else empty.
std::string_view trimmedText(const Json* value) {
    if (value == nullptr || !value->is_string()) return {};
    return text::trimmedWhitespaceAndNewlines(value->get_ref<const std::string&>());
}

}  // namespace

std::string trimText(const Json* value) { return std::string(trimmedText(value)); }

std::string textField(const Json& object, std::string_view key) { return std::string(textFieldView(object, key)); }

std::string_view textFieldView(const Json& object, std::string_view key) {
    if (!object.is_object()) return {};
    auto it = object.find(key);
    return it == object.end() ? std::string_view() : trimmedText(&*it);
}

std::optional<std::int64_t> intValue(const Json* value) {
    if (value == nullptr) return std::nullopt;
    switch (value->type()) {
        case Json::value_t::number_integer: return value->get<std::int64_t>();
        case Json::value_t::number_unsigned: {
            std::uint64_t unsignedValue = value->get<std::uint64_t>();
            if (unsignedValue > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
            return static_cast<std::int64_t>(unsignedValue);
        }
        case Json::value_t::number_float: {
            double floating = value->get<double>();
            // Outside the 64-bit range a conversion would be undefined: such a number has no
            // integer reading.
            if (!std::isfinite(floating) || floating < -9223372036854775808.0 || floating >= 9223372036854775808.0) {
                return std::nullopt;
            }
            return static_cast<std::int64_t>(std::trunc(floating));
        }
        case Json::value_t::boolean: return value->get<bool>() ? 1 : 0;
        default: return std::nullopt;
    }
}

std::optional<std::int64_t> intField(const Json& object, std::string_view key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    return it == object.end() ? std::nullopt : intValue(&*it);
}

std::optional<std::int64_t> integerField(const Json& object, std::string_view key) {
    const Json* value = memberIfPresent(object, key);
    if (value == nullptr || !value->is_number_integer()) return std::nullopt;
    return intValue(value);
}

std::set<std::string> keysOf(const Json& object) {
    std::set<std::string> keys;
    if (!object.is_object()) return keys;
    for (auto it = object.begin(); it != object.end(); ++it) keys.insert(it.key());
    return keys;
}

const Json& memberOrNull(const Json& object, std::string_view key) {
    static const Json null;
    if (!object.is_object()) return null;
    auto it = object.find(key);
    return it == object.end() ? null : *it;
}

const Json* memberIfPresent(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

const Json* objectMemberIfPresent(const Json& object, std::string_view key) {
    const Json* member = memberIfPresent(object, key);
    return member != nullptr && member->is_object() ? member : nullptr;
}

std::string canonicalJSONText(const Json& value) { return writeJSON(value, {.escapeSlashes = false}); }

Bytes canonicalJSONData(const Json& value) { return bytesOf(canonicalJSONText(value)); }

std::optional<Bytes> canonicalJSONDataOrNone(const Json& value) {
    try {
        return canonicalJSONData(value);
    } catch (const CorvaneError&) {
        return std::nullopt;
    }
}

std::string sortedKeysJSONText(const Json& value) { return writeJSON(value, {.escapeSlashes = true}); }

std::string sha256Hex(const Bytes& bytes) {
    auto digest = crypto::sha256(bytes);
    return hexEncode(digest.data(), digest.size());
}

std::string sha256Hex(std::string_view text) {
    auto digest = crypto::sha256(text);
    return hexEncode(digest.data(), digest.size());
}

std::string useSHA256(const Json& value) { return sha256Hex(canonicalJSONText(value)); }

Bytes useRandom(std::size_t count) {
    try {
        return crypto::secureRandomBytes(count);
    } catch (const CorvaneError&) {
        throw exactUseError(CorvaneExactUseError::randomSourceFailed);
    }
}

namespace {

std::string currentDirectory() {
    std::vector<char> buffer(PATH_MAX);
    if (getcwd(buffer.data(), buffer.size()) == nullptr) return "/";
    return buffer.data();
}

// Makes the path absolute, resolves the symbolic links of the parts that exist and removes "."
// and ".." components; a missing tail stays as written.
std::string standardisedResolvedPath(const std::string& path) {
    std::string absolute = path.front() == '/' ? path : currentDirectory() + "/" + path;
    std::vector<std::string> components;
    std::size_t start = 0;
    bool stepsBack = false;
    while (start <= absolute.size()) {
        std::size_t slash = absolute.find('/', start);
        if (slash == std::string::npos) slash = absolute.size();
        if (slash > start) {
            components.push_back(absolute.substr(start, slash - start));
            stepsBack = stepsBack || components.back() == "." || components.back() == "..";
        }
        start = slash + 1;
    }
    // Without "." or "..", a path that exists resolves below to what the file system names it: each
    // part that is a link becomes its real path, each other part is already its own. One question
    // to the kernel answers that instead of a look at every part; a path that does not exist (its
    // missing tail kept as written) goes part by part.
    if (!stepsBack) {
        if (std::optional<std::string> real = paths::realPath(absolute)) return *real;
    }
    std::string resolved;
    for (const std::string& component : components) {
        if (component == ".") continue;
        if (component == "..") {
            std::size_t slash = resolved.find_last_of('/');
            resolved = slash == std::string::npos ? "" : resolved.substr(0, slash);
            continue;
        }
        resolved += "/" + component;
        struct stat status {};
        if (lstat(resolved.c_str(), &status) == 0 && S_ISLNK(status.st_mode)) {
            char* real = realpath(resolved.c_str(), nullptr);
            if (real != nullptr) {
                resolved = real;
                free(real);
                if (resolved == "/") resolved.clear();
            }
        }
    }
    return resolved.empty() ? "/" : resolved;
}

}  // namespace

std::string normalizedConfigPath(const std::optional<std::string>& path) {
    if (!path) return "";
    std::string trimmed = text::trimWhitespaceAndNewlines(*path);
    if (trimmed.empty()) return "";
    return standardisedResolvedPath(trimmed);
}

namespace {

// An absolute path whose every component is a name: no empty, "." or ".." component, no trailing
// slash, and nothing the trimming would take away (it starts with "/", and it ends in a printable
// ASCII character, which no whitespace or line break, ASCII or not, ends in).
bool isPlainAbsolutePath(std::string_view path) {
    if (path.size() < 2 || path.front() != '/') return false;
    const auto last = static_cast<unsigned char>(path.back());
    if (last <= 0x20 || last >= 0x7f || last == '/') return false;
    std::size_t start = 1;
    while (start <= path.size()) {
        std::size_t slash = path.find('/', start);
        if (slash == std::string_view::npos) slash = path.size();
        const std::string_view component = path.substr(start, slash - start);
        if (component.empty() || component == "." || component == "..") return false;
        start = slash + 1;
    }
    return true;
}

}  // namespace

std::string configPathToOpen(const std::string& path) {
    // For a plain absolute path the kernel, opening it, follows its links exactly as the
    // normalisation would resolve them, to the same file: asking for the resolved name first (an
    // open, a readlink of /proc/self/fd and a stat) only resolves it twice.
    if (isPlainAbsolutePath(path)) return path;
    return normalizedConfigPath(path);
}

std::string resolvedFilePath(const std::string& path) {
    if (path.empty()) return "";
    return standardisedResolvedPath(path);
}

std::string executableBasename(const std::string& path) {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    std::size_t slash = trimmed.find_last_of('/');
    std::string last = slash == std::string::npos || trimmed == "/" ? trimmed : trimmed.substr(slash + 1);
    return text::lowercased(last);
}

std::optional<Json> loadMachineMetadata(const std::string& path) {
    const std::optional<files::OpenedRegularFile> file = files::openRegularFile(AT_FDCWD, path, files::FinalLink::followed);
    if (!file) return std::nullopt;
    const int fd = file->fd.get();
    std::string content;
    bool ok = static_cast<std::uint64_t>(file->status.st_size) <= kMachineMetadataMaximumBytes;
    while (ok) {
        char buffer[65536];
        ssize_t count = read(fd, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) ok = false;
        if (count <= 0) break;
        content.append(buffer, static_cast<std::size_t>(count));
        // The file may grow after fstat; what is read stays under the cap.
        if (content.size() > kMachineMetadataMaximumBytes) ok = false;
    }
    if (!ok) return std::nullopt;
    std::optional<Json> value = readJSON(content);
    if (!value || !value->is_object()) return std::nullopt;
    return value;
}

void writeJSONDictionary(const Json& object, int fd) {
    std::string text;
    try {
        text = sortedKeysJSONText(object);
    } catch (const CorvaneError&) {
        text = R"({"authorized":false,"error":"failed to encode response"})";
    }
    if (writeFully(fd, text)) writeFully(fd, "\n");
}

}  // namespace corvane
