/*
 * Sends a buffer by dropping what each write accepted from the front of the view, until nothing
 * remains; empty input succeeds without a write.
 */
#include "common/output_writes.hpp"

#include <unistd.h>

#include <cerrno>

namespace corvane {

bool writeFully(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t written = write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

}  // namespace corvane
