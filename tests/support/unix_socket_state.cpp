#include "tests/support/unix_socket_state.hpp"

#include <fstream>
#include <sstream>
#include <vector>

namespace corvane::testing {
namespace {

// The fields of a /proc/net/unix line: Num RefCount Protocol Flags Type St Inode Path.
constexpr std::size_t kUnixSocketLineFields = 8;
constexpr const char* kAcceptingFlags = "00010000";

}  // namespace

bool unixSocketListensAt(const std::string& socketPath) {
    std::ifstream table("/proc/net/unix");
    for (std::string line; std::getline(table, line);) {
        std::istringstream in(line);
        std::vector<std::string> fields;
        for (std::string field; in >> field;) fields.push_back(field);
        if (fields.size() == kUnixSocketLineFields && fields[7] == socketPath && fields[3] == kAcceptingFlags) return true;
    }
    return false;
}

}  // namespace corvane::testing
