/*
 * Tells whether a journal is there by connecting a datagram socket to its path, without sending
 * anything.
 */
#include "platform/log/journal_socket.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>

#include "platform/unique_fd.hpp"

namespace corvane::log {

bool journalListensAt(const std::string& path) {
    sockaddr_un address{};
    // A path as long as sun_path is refused, which keeps room for the terminating zero from
    // address{}.
    if (path.empty() || path.size() >= sizeof address.sun_path) return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    UniqueFd probe(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    return probe.valid() && connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

}  // namespace corvane::log
