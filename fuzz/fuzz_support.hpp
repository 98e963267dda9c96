#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/bytes.hpp"
#include "platform/keychain/keychain.hpp"

namespace corvane::fuzzing {

inline std::string_view textOf(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

inline Bytes bytesOf(const std::uint8_t* data, std::size_t size) { return Bytes(data, data + size); }

// Makes the process's home, data, runtime and temporary directories point into a fresh private
// directory, for readers that go through the keychain or the file system; the directory goes when
// the process ends normally. Call once, from LLVMFuzzerInitialize.
void usePrivateHome();

// Adds the item to the keychain and gives the path of the file that holds it: the entry of the
// keychain directory that the addition made. The keychain directory must exist already (an item
// added before brings it, with its device key).
std::string addItemAndFindItsFile(const keychain::ItemQuery& query, keychain::Accessibility accessibility,
                                  const Bytes& data);

// A connected pair of stream sockets whose buffers hold `bufferBytes` either way, so that a
// stream that size is written whole before it is read. Both ends close with the object.
struct SocketPair {
    explicit SocketPair(std::size_t bufferBytes);
    ~SocketPair();
    SocketPair(const SocketPair&) = delete;
    SocketPair& operator=(const SocketPair&) = delete;
    int sender = -1;
    int receiver = -1;
};

// One object of T for the whole process, made at the first call (after the private home, for
// kits that keep custody there) and never destroyed: every input sees the same one.
template <typename T>
T& madeOnce() {
    static T* made = new T();
    return *made;
}

// A property of the reader failed on this input: says which, and aborts so the fuzzer keeps the
// input as a finding.
[[noreturn]] void finding(const char* property);

// The exit status of a target whose fixture could not set itself up: scripts/fuzz reports it as
// the fixture's failure, apart from the findings (status 1 and the sanitizers' crashes).
inline constexpr int kFixtureFailureStatus = 3;

// The target's fixture could not set itself up (before any input was judged): says why and ends
// the process at once, past the fuzzer's exit handling, so nothing is kept as a finding.
[[noreturn]] void fixtureFailure(const std::string& cause);

}  // namespace corvane::fuzzing
