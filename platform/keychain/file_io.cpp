#include "platform/keychain/file_io.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/crypto/random.hpp"

namespace corvane::keychain {

namespace {

bool writeAll(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        ssize_t written = write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

// Writes the bytes to the file just created at `path` and, with `sync`, syncs it; the descriptor is
// closed and, when any step failed, the file removed, errno kept from the step that failed.
bool writtenAndSynced(int fd, const std::string& path, const std::uint8_t* data, std::size_t size, bool sync) {
    bool written = writeAll(fd, data, size) && (!sync || fsync(fd) == 0);
    written = close(fd) == 0 && written;
    if (!written) {
        const int error = errno;
        unlink(path.c_str());
        errno = error;
    }
    return written;
}

// A new file (0600, exclusive, close-on-exec) with a random name in the directory, holding the
// bytes, synced unless `sync` is false. Its path, or none (nothing left behind) on failure.
std::optional<std::string> writeTemporaryFile(const std::string& directory, const std::uint8_t* data,
                                              std::size_t size, bool sync) {
    std::string path;
    int fd = -1;
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        try {
            path = directory + "/" + std::string(kTemporaryFilePrefix) + hexEncode(crypto::secureRandomBytes(8));
        } catch (...) {
            return std::nullopt;
        }
        fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) return std::nullopt;
    }
    if (fd < 0) return std::nullopt;
    if (!writtenAndSynced(fd, path, data, size, sync)) return std::nullopt;
    return path;
}

}  // namespace

std::optional<OpenedRegularFile> openSmallRegularFileAt(int directory, const std::string& name,
                                                        std::size_t maximumBytes, files::FileNotOpened* why) {
    files::FileNotOpened notOpened;
    std::optional<OpenedRegularFile> file = files::openRegularFile(directory, name, files::FinalLink::refused, &notOpened);
    if (file && static_cast<std::size_t>(file->status.st_size) > maximumBytes) {
        notOpened = files::FileNotOpened{0, S_IFREG};
        file.reset();
    }
    if (why != nullptr) *why = notOpened;
    return file;
}

std::optional<Bytes> readOpenedFile(const OpenedRegularFile& file, std::size_t maximumBytes) {
    // Sized from the file, not the limit, so a small item costs a small buffer. One byte more than
    // the file (or the limit) lets a file that grew after fstat show itself: the buffer then grows,
    // never past one byte over the limit, which is enough to refuse it.
    const std::size_t ceiling = maximumBytes + 1;
    Bytes content(static_cast<std::size_t>(file.status.st_size) + 1);
    std::size_t filled = 0;
    for (;;) {
        if (filled == content.size()) {
            if (content.size() >= ceiling) break;
            content.resize(std::min(ceiling, content.size() * 2));
        }
        ssize_t count = read(file.fd.get(), content.data() + filled, content.size() - filled);
        if (count < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (count == 0) break;
        filled += static_cast<std::size_t>(count);
    }
    if (filled > maximumBytes) return std::nullopt;
    content.resize(filled);
    return content;
}

std::optional<Bytes> readSmallRegularFile(const std::string& path, std::size_t maximumBytes, files::FileNotOpened* why) {
    std::optional<OpenedRegularFile> file = openSmallRegularFileAt(AT_FDCWD, path, maximumBytes, why);
    if (!file) return std::nullopt;
    return readOpenedFile(*file, maximumBytes);
}

bool syncDirectory(const std::string& directory) {
    int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    bool synced = fsync(fd) == 0;
    close(fd);
    return synced;
}

std::size_t removeLeftoverTemporaryFiles(int directory) {
    // Opened afresh for reading: the descriptor given may only name the directory (O_PATH).
    const int listed = openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listed < 0) return 0;
    DIR* entries = fdopendir(listed);
    if (entries == nullptr) {
        close(listed);
        return 0;
    }
    std::size_t removed = 0;
    while (const dirent* entry = readdir(entries)) {
        const std::string_view name(entry->d_name);
        if (isTemporaryFileName(name) && unlinkat(listed, entry->d_name, 0) == 0) ++removed;
    }
    if (removed > 0) fsync(listed);
    closedir(entries);
    return removed;
}

namespace {

// The replacement every form shares: a temporary file, synced with `sync`, renamed over `path`;
// with `sync` the directory is synced too, and whether that succeeded is left in `synced`. On
// failure errno says why.
bool replaceFile(const std::string& path, const Bytes& data, bool sync, bool& synced) {
    std::string directory = path.substr(0, path.find_last_of('/'));
    auto temporary = writeTemporaryFile(directory, data.data(), data.size(), sync);
    if (!temporary) return false;
    if (rename(temporary->c_str(), path.c_str()) != 0) {
        const int error = errno;
        unlink(temporary->c_str());
        errno = error;
        return false;
    }
    if (sync) synced = syncDirectory(directory);
    return true;
}

}  // namespace

bool replaceFileAtomically(const std::string& path, const Bytes& data) {
    // The new bytes are in place once renamed; the directory sync only makes that durable sooner.
    bool synced = false;
    return replaceFile(path, data, true, synced);
}

bool replaceFileDurably(const std::string& path, const Bytes& data) {
    bool synced = false;
    return replaceFile(path, data, true, synced) && synced;
}

bool replaceFileUnsynced(const std::string& path, const Bytes& data) {
    bool synced = false;
    return replaceFile(path, data, false, synced);
}

bool appendToFile(const std::string& path, const Bytes& data, bool durably) {
    std::optional<OpenedRegularFile> file = files::openRegularFileForAppending(path);
    if (!file) return false;
    const int fd = file->fd.release();
    const struct stat& status = file->status;
    bool appended = true;
    if (!writeAll(fd, data.data(), data.size())) {
        // A part written is taken back, so the next append starts where this one did.
        const int error = errno;
        (void)!ftruncate(fd, status.st_size);
        errno = error;
        appended = false;
    }
    if (appended && durably) appended = fdatasync(fd) == 0;
    const int error = errno;
    appended = close(fd) == 0 && appended;
    if (!appended) errno = error;
    return appended;
}

bool isTemporaryFileName(std::string_view name) { return name.starts_with(kTemporaryFilePrefix); }

}  // namespace corvane::keychain
