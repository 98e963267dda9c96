#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/bytes.hpp"

#if defined(CORVANE_TESTING) && __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#define CORVANE_LATTICE_SECRET_MARKING 1
#endif

namespace corvane::crypto::detail {

// Lays `count` values of `bits` bits each (below 32) end to end, least significant bit first, as
// the lattice encodings of ML-KEM and ML-DSA do. `out` holds count * bits / 8 bytes.
inline void packBits(const std::uint32_t* values, std::size_t count, unsigned bits, std::uint8_t* out) {
    std::uint64_t buffer = 0;
    unsigned held = 0;
    for (std::size_t i = 0; i < count; ++i) {
        buffer |= static_cast<std::uint64_t>(values[i] & ((1U << bits) - 1)) << held;
        held += bits;
        while (held >= 8) {
            *out++ = static_cast<std::uint8_t>(buffer);
            buffer >>= 8;
            held -= 8;
        }
    }
}

inline void unpackBits(const std::uint8_t* in, std::size_t count, unsigned bits, std::uint32_t* values) {
    std::uint64_t buffer = 0;
    unsigned held = 0;
    for (std::size_t i = 0; i < count; ++i) {
        while (held < bits) {
            buffer |= static_cast<std::uint64_t>(*in++) << held;
            held += 8;
        }
        values[i] = static_cast<std::uint32_t>(buffer & ((1U << bits) - 1));
        buffer >>= bits;
        held -= bits;
    }
}

// All-ones when the two byte strings differ, else zero, without a branch on their contents.
inline std::uint8_t differenceMask(const std::uint8_t* a, const std::uint8_t* b, std::size_t size) {
    std::uint32_t accumulated = 0;
    for (std::size_t i = 0; i < size; ++i) accumulated |= static_cast<std::uint32_t>(a[i] ^ b[i]);
    return static_cast<std::uint8_t>(0U - ((accumulated + 0xffU) >> 8));
}

// Test builds check under memcheck that no branch or memory index depends on a secret: the check
// marks the secret inputs undefined (scripts/constant-time-check). Values that derive from secrets
// but that the scheme makes public (a signature's parts, the signing loop's decision to try again,
// which reveals nothing of the key) are released here before anything branches on them. Elsewhere
// this does nothing.
inline void declassify([[maybe_unused]] const void* data, [[maybe_unused]] std::size_t size) {
#if defined(CORVANE_LATTICE_SECRET_MARKING)
    VALGRIND_MAKE_MEM_DEFINED(data, size);
#endif
}

// A value of plain data (polynomials, seeds, hashes) that is wiped when it leaves scope.
template <typename T>
struct Wiped {
    T value{};
    Wiped() = default;
    Wiped(const Wiped&) = delete;
    Wiped& operator=(const Wiped&) = delete;
    ~Wiped() { secureWipe(&value, sizeof(T)); }
};

}  // namespace corvane::crypto::detail
