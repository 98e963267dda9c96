/*
 * Scans the kernel's lock table once, line by line, for a blocked request made by this process.
 */
#include "tests/support/file_lock_wait.hpp"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace corvane::testing {

bool thisProcessWaitsForALock() {
    std::ifstream in("/proc/locks");
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::vector<std::string> fields;
        for (std::string word; words >> word;) fields.push_back(word);
        // In "1: -> POSIX ADVISORY WRITE 812 ..." the arrow moves the process id from index 4 to
        // 5.
        if (fields.size() >= 6 && fields[1] == "->" && fields[5] == std::to_string(getpid())) return true;
    }
    return false;
}

}  // namespace corvane::testing
