/*
 * Scans the kernel's table of Unix sockets once for a line with both the path and the flag.
 */
#include "tests/support/listening_socket.hpp"

#include <fstream>
#include <sstream>
#include <vector>

namespace corvane::testing {

bool unixSocketListens(const std::string& socketPath) {
    std::ifstream in("/proc/net/unix");
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::vector<std::string> fields;
        for (std::string word; words >> word;) fields.push_back(word);
        // An unnamed socket's line has seven fields, so the count check guards index 7.
        if (fields.size() == 8 && fields[7] == socketPath && fields[3] == "00010000") return true;
    }
    return false;
}

}  // namespace corvane::testing
