/*
 * Hashes with the Keccak-f[1600] permutation: input is XORed into the first rate_ bytes of a
 * 200-byte state, and output is read from those same bytes. A sponge moves one way, from absorbing
 * to squeezing, and the first squeeze pads the message and makes the switch. position_ serves both
 * phases as the byte offset in the current block. The SHA-3 digests are simply a first squeeze of
 * fixed length.
 */
#include "platform/crypto/keccak.hpp"

#include <cstdlib>

#include "platform/bytes.hpp"

namespace corvane::crypto {

namespace {


// A shift of 0 is split off because shifting a 64-bit value right by 64 is undefined.
inline std::uint64_t rotateLeft(std::uint64_t value, unsigned shift) {
    return shift == 0 ? value : (value << shift) | (value >> (64 - shift));
}

inline std::uint64_t loadLittleEndian64(const std::uint8_t* bytes) {
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | bytes[i];
    return value;
}

}  // namespace

// Lane (x, y) is state[x + 5y]. Each round is theta, rho and pi together, chi and iota, written out
// per row so the compiler keeps the 25 lanes in registers.
void keccakF1600(std::array<std::uint64_t, 25>& a) {
    for (int round = 0; round < 24; ++round) {
        std::uint64_t c0 = a[0] ^ a[5] ^ a[10] ^ a[15] ^ a[20];
        std::uint64_t c1 = a[1] ^ a[6] ^ a[11] ^ a[16] ^ a[21];
        std::uint64_t c2 = a[2] ^ a[7] ^ a[12] ^ a[17] ^ a[22];
        std::uint64_t c3 = a[3] ^ a[8] ^ a[13] ^ a[18] ^ a[23];
        std::uint64_t c4 = a[4] ^ a[9] ^ a[14] ^ a[19] ^ a[24];
        // theta: each lane is XORed with the parity of the column before it and the parity of the
        // column after it rotated by one, wrapping at five. The parities are taken before any lane
        // changes.
        std::uint64_t d0 = c4 ^ rotateLeft(c1, 1);
        std::uint64_t d1 = c0 ^ rotateLeft(c2, 1);
        std::uint64_t d2 = c1 ^ rotateLeft(c3, 1);
        std::uint64_t d3 = c2 ^ rotateLeft(c4, 1);
        std::uint64_t d4 = c3 ^ rotateLeft(c0, 1);

        // rho and pi: B[y, 2x+3y] = rot(A[x, y] ^ D[x], r[x, y]).
        std::uint64_t b[25];
        // Lane (1, 0), a[1], lands at (0, 2), which is b[10]. Moving within one array would
        // overwrite lanes not yet read.
        b[0] = a[0] ^ d0;
        b[10] = rotateLeft(a[1] ^ d1, 1);
        b[20] = rotateLeft(a[2] ^ d2, 62);
        b[5] = rotateLeft(a[3] ^ d3, 28);
        b[15] = rotateLeft(a[4] ^ d4, 27);
        b[16] = rotateLeft(a[5] ^ d0, 36);
        b[1] = rotateLeft(a[6] ^ d1, 44);
        b[11] = rotateLeft(a[7] ^ d2, 6);
        b[21] = rotateLeft(a[8] ^ d3, 55);
        b[6] = rotateLeft(a[9] ^ d4, 20);
        b[7] = rotateLeft(a[10] ^ d0, 3);
        b[17] = rotateLeft(a[11] ^ d1, 10);
        b[2] = rotateLeft(a[12] ^ d2, 43);
        b[12] = rotateLeft(a[13] ^ d3, 25);
        b[22] = rotateLeft(a[14] ^ d4, 39);
        b[23] = rotateLeft(a[15] ^ d0, 41);
        b[8] = rotateLeft(a[16] ^ d1, 45);
        b[18] = rotateLeft(a[17] ^ d2, 15);
        b[3] = rotateLeft(a[18] ^ d3, 21);
        b[13] = rotateLeft(a[19] ^ d4, 8);
        b[14] = rotateLeft(a[20] ^ d0, 18);
        b[24] = rotateLeft(a[21] ^ d1, 2);
        b[9] = rotateLeft(a[22] ^ d2, 61);
        b[19] = rotateLeft(a[23] ^ d3, 56);
        b[4] = rotateLeft(a[24] ^ d4, 14);

        for (int y = 0; y < 25; y += 5) {
            std::uint64_t e0 = b[y], e1 = b[y + 1], e2 = b[y + 2], e3 = b[y + 3], e4 = b[y + 4];
            a[y] = e0 ^ (~e1 & e2);
            a[y + 1] = e1 ^ (~e2 & e3);
            a[y + 2] = e2 ^ (~e3 & e4);
            a[y + 3] = e3 ^ (~e4 & e0);
            a[y + 4] = e4 ^ (~e0 & e1);
        }
        a[0] ^= kKeccakRoundConstants[static_cast<std::size_t>(round)];
    }
}

// The rate must be a multiple of 8 below 200, since absorb takes full blocks lane by lane.
KeccakSponge::KeccakSponge(std::size_t rateBytes, std::uint8_t domainPadding)
    : rate_(rateBytes), domainPadding_(domainPadding) {}

KeccakSponge::~KeccakSponge() { secureWipe(state_.data(), sizeof(state_)); }

void KeccakSponge::absorb(const std::uint8_t* data, std::size_t size) {
    if (squeezing_) std::abort();
    while (size > 0) {
        // Whole blocks are taken only at a block start. With a rate of 136, 300 fresh bytes run
        // two blocks here and leave 28 for the byte path.
        if (position_ == 0 && size >= rate_) {
            for (std::size_t lane = 0; lane < rate_ / 8; ++lane) state_[lane] ^= loadLittleEndian64(data + 8 * lane);
            keccakF1600(state_);
            data += rate_;
            size -= rate_;
            continue;
        }
        state_[position_ / 8] ^= static_cast<std::uint64_t>(*data) << (8 * (position_ % 8));
        ++data;
        --size;
        // Permuting as soon as the block fills keeps position_ below rate_, so the padding always
        // has a byte to start in.
        if (++position_ == rate_) {
            keccakF1600(state_);
            position_ = 0;
        }
    }
}

void KeccakSponge::finishAbsorbing() {
    state_[position_ / 8] ^= static_cast<std::uint64_t>(domainPadding_) << (8 * (position_ % 8));
    // XOR lets both padding marks share a byte: with padding 0x06 and position_ 135 of 136, the
    // last byte is XORed with 0x86 in all.
    state_[(rate_ - 1) / 8] ^= 0x80ULL << (8 * ((rate_ - 1) % 8));
    keccakF1600(state_);
    position_ = 0;
    squeezing_ = true;
}

void KeccakSponge::squeeze(std::uint8_t* out, std::size_t size) {
    if (!squeezing_) finishAbsorbing();
    while (size > 0) {
        // The next block is made only when more output is asked for, so position_ may rest at
        // rate_ between calls.
        if (position_ == rate_) {
            keccakF1600(state_);
            position_ = 0;
        }
        // After a first read of 3 bytes, a read of 16 takes 5 single bytes to reach a lane
        // boundary, one whole lane, then 3 single bytes.
        if (position_ % 8 == 0 && size >= 8 && rate_ - position_ >= 8) {
            std::uint64_t lane = state_[position_ / 8];
            for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(lane >> (8 * i));
            out += 8;
            size -= 8;
            position_ += 8;
            continue;
        }
        *out++ = static_cast<std::uint8_t>(state_[position_ / 8] >> (8 * (position_ % 8)));
        --size;
        ++position_;
    }
}

// A second call would continue the stream and return the next 32 bytes, not the same digest.
std::array<std::uint8_t, 32> Sha3_256::finish() {
    std::array<std::uint8_t, 32> digest{};
    squeeze(digest.data(), digest.size());
    return digest;
}

std::array<std::uint8_t, 64> Sha3_512::finish() {
    std::array<std::uint8_t, 64> digest{};
    squeeze(digest.data(), digest.size());
    return digest;
}

std::array<std::uint8_t, 32> sha3_256(const std::uint8_t* data, std::size_t size) {
    Sha3_256 hash;
    hash.absorb(data, size);
    return hash.finish();
}

std::array<std::uint8_t, 64> sha3_512(const std::uint8_t* data, std::size_t size) {
    Sha3_512 hash;
    hash.absorb(data, size);
    return hash.finish();
}

}  // namespace corvane::crypto
