/*
 * Flattens a bundle's directory tree into one byte string that a signature can cover. A recursive
 * walk goes down through open descriptors and appends each regular file's digest or link's target
 * to a single list. The first entry it can't accept ends the whole walk, so the caller gets no
 * manifest rather than a partial one. The finished list is sorted before it is serialised, since
 * readdir promises no order.
 */
#include "platform/code_signing/bundle_manifest.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "platform/corvane_error.hpp"
#include "platform/code_signing/code_signature.hpp"
#include "platform/code_signing/descriptor_reads.hpp"
#include "platform/json/json.hpp"
#include "platform/unique_fd.hpp"

namespace corvane::codesign {
namespace {

struct Entry {
    std::string path;
    std::string key;    // "sha256" or "link"
    // The hex digest, or the link's target bytes as read; whether they are UTF-8 comes out only
    // when the list is written.
    std::string value;
};

class Walker {
public:
    bool walk(int directoryFd, const std::string& prefix, int depth) {
        // The bundle's root is depth 0, so a directory at depth 64 is still listed and one at 65
        // fails the walk. This also bounds the descriptors held open, one for each level of
        // recursion.
        if (depth > kBundleManifestMaximumDepth) {
            return false;
        }
        // fdopendir takes the descriptor it is given; the caller keeps its own.
        const int listingFd = ::openat(directoryFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (listingFd < 0) {
            return false;
        }
        DIR* directory = ::fdopendir(listingFd);
        if (directory == nullptr) {
            ::close(listingFd);
            return false;
        }
        // Names are copied out and the listing closed before descending, so a deep tree doesn't
        // hold a second descriptor per level.
        std::vector<std::string> names;
        while (const dirent* entry = ::readdir(directory)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") {
                names.push_back(name);
            }
        }
        ::closedir(directory);
        for (const auto& name : names) {
            if (!visit(directoryFd, prefix, name, depth)) {
                return false;
            }
        }
        return true;
    }

    std::vector<Entry> entries;

private:
    bool visit(int directoryFd, const std::string& prefix, const std::string& name, int depth) {
        const std::string path = prefix.empty() ? name : prefix + "/" + name;
        // The signature can't cover itself: writing it would change the manifest it signs. The
        // whole relative path is compared, so a file of the same name elsewhere is still listed.
        if (path == kBundleSignaturePath) {
            return true;
        }
        struct stat status {};
        if (::fstatat(directoryFd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            return false;
        }
        if (S_ISDIR(status.st_mode)) {
            // O_NOFOLLOW: a directory swapped for a link after the fstatat fails here instead of
            // leading the walk out of the bundle.
            UniqueFd child(::openat(directoryFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            return child.get() >= 0 && walk(child.get(), path, depth + 1);
        }
        if (entries.size() >= kBundleManifestMaximumEntries) {
            return false;
        }
        if (S_ISLNK(status.st_mode)) {
            char target[PATH_MAX];
            const ssize_t length = ::readlinkat(directoryFd, name.c_str(), target, sizeof target);
            // readlinkat cuts a long target silently, so a result that fills the buffer counts as
            // too long: with a PATH_MAX of 4096, 4095 bytes pass and 4096 do not.
            if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target) {
                return false;
            }
            entries.push_back({path, "link", std::string(target, static_cast<std::size_t>(length))});
            return true;
        }
        if (!S_ISREG(status.st_mode)) {
            return false;
        }
        // O_NONBLOCK: a file swapped for a FIFO after the fstatat must not hang the walk.
        UniqueFd file(::openat(directoryFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat opened {};
        // The type is checked again, and the size taken, on the descriptor that is hashed, as the
        // name may have changed hands since the fstatat.
        if (file.get() < 0 || ::fstat(file.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) {
            return false;
        }
        const auto length = static_cast<std::uint64_t>(opened.st_size);
        // A bundle's files are read at their paths: only a file no one but root writes is remembered.
        const auto digest = rememberedHashPrefix(file.get(), length, files::VersionReading::atPath());
        if (!digest) {
            return false;
        }
        entries.push_back({path, "sha256", hexEncode(digest->data(), digest->size())});
        return true;
    }
};

}  // namespace

std::optional<Bytes> bundleManifest(int directoryFd) {
    Walker walker;
    if (!walker.walk(directoryFd, "", 0)) {
        return std::nullopt;
    }
    // Whole paths are compared, not one directory at a time: "a.txt" sorts before "a/b" because
    // '.' (0x2E) is below '/' (0x2F). Changing this order would change the digest of bundles
    // already signed.
    std::sort(walker.entries.begin(), walker.entries.end(),
              [](const Entry& a, const Entry& b) { return a.path < b.path; });
    // Explicitly an array, so a bundle with nothing to list gives an empty list and not a JSON
    // null.
    Json list = Json::array();
    for (const auto& entry : walker.entries) {
        list.push_back(Json{{"path", entry.path}, {entry.key, entry.value}});
    }
    try {
        return bytesOf(writeJSON(list));
    } catch (const CorvaneError&) {
        return std::nullopt;  // a name or link target that is not UTF-8
    }
}

}  // namespace corvane::codesign
