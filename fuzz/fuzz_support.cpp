/*
 * Gives the fuzz targets shared fixtures and two ways to stop. A new keychain item's file is found
 * by comparing directory listings from before and after the addition, so nothing else may add
 * entries there in between. Setup steps that fail here end through finding, which aborts, whereas
 * fixtureFailure exits with a status of its own.
 */
#include "fuzz/fuzz_support.hpp"

#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>

#include "tests/support/temp_home.hpp"

namespace corvane::fuzzing {

SocketPair::SocketPair(std::size_t bufferBytes) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) finding("no socket pair");
    sender = pair[0];
    receiver = pair[1];
    int buffer = static_cast<int>(bufferBytes);
    setsockopt(sender, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    setsockopt(receiver, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
}

SocketPair::~SocketPair() {
    close(sender);
    close(receiver);
}

void usePrivateHome() {
    // Static: it outlives every input and is removed by the exit handlers.
    static std::unique_ptr<testing::TemporaryHome> home = std::make_unique<testing::TemporaryHome>();
}

namespace {

// A directory that cannot be opened gives an empty set. Otherwise "." and ".." are listed too, and
// they cancel out only when both listings hold them: after an empty first listing they would count
// as new.
std::set<std::string> keychainEntries() {
    std::set<std::string> names;
    if (DIR* directory = opendir(keychain::keychainDirectory().c_str())) {
        while (dirent* entry = readdir(directory)) names.insert(entry->d_name);
        closedir(directory);
    }
    return names;
}

}  // namespace

std::string addItemAndFindItsFile(const keychain::ItemQuery& query, keychain::Accessibility accessibility,
                                  const Bytes& data) {
    std::set<std::string> before = keychainEntries();
    if (keychain::addItem(query, accessibility, data) != keychain::errSecSuccess) finding("no item could be stored");
    for (const std::string& name : keychainEntries()) {
        if (!before.contains(name)) return keychain::keychainDirectory() + "/" + name;
    }
    finding("the item's file was not found");
}

void finding(const char* property) {
    std::fprintf(stderr, "fuzz finding: %s\n", property);
    std::abort();
}

void fixtureFailure(const std::string& cause) {
    std::fprintf(stderr, "fuzz fixture could not set itself up: %s\n", cause.c_str());
    std::fflush(stderr);
    // Static destructors are skipped as well, so a private home already made stays on disk.
    _exit(kFixtureFailureStatus);
}

}  // namespace corvane::fuzzing
