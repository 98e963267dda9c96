/*
 * Creates a named pipe or a socket file at a given path, and computes the file name of a keychain
 * item.
 */
#include "tests/support/planted_files.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "actuator/foundation/record_utilities.hpp"
#include "platform/unique_fd.hpp"

namespace corvane::testing {

std::string_view nonFileWord(NonFile kind) { return kind == NonFile::fifo ? "fifo" : "socket"; }

void plantNonFile(NonFile kind, const std::string& path) {
    if (kind == NonFile::fifo) {
        if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + path + ": " + std::strerror(errno));
        return;
    }
    // Bound through the directory's descriptor: a test home's path is longer than a socket
    // address holds.
    const std::size_t slash = path.find_last_of('/');
    const UniqueFd directory(::open(path.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    // With descriptor 7 the name becomes "/proc/self/fd/7/item", so `directory` has to stay open
    // until bind has run.
    const std::string name = "/proc/self/fd/" + std::to_string(directory.get()) + path.substr(slash);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A name as long as the field is refused as well, because the copy below includes the
    // terminating zero.
    if (!directory.valid() || name.size() >= sizeof address.sun_path) throw std::runtime_error("no socket at " + path);
    std::memcpy(address.sun_path, name.c_str(), name.size() + 1);
    const UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket.valid() || ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        throw std::runtime_error("bind " + path + ": " + std::strerror(errno));
    }
}

std::string keychainItemFileName(std::string_view service, std::string_view account) {
    std::string address(service);
    // The zero byte marks where the service ends: without it "ab" with "c" and "a" with "bc" would
    // share one digest.
    address.push_back('\0');
    address += account;
    return sha256Hex(address);
}

}  // namespace corvane::testing
