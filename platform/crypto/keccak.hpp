#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace corvane::crypto {

// Keccak-f[1600] sponge (FIPS 202). Written here because OpenSSL 3.0 finalises SHAKE on its first
// read, while ML-KEM and ML-DSA read their extendable outputs many times. The state is wiped when
// the sponge leaves scope: it holds seeds and secret keys.
class KeccakSponge {
public:
    ~KeccakSponge();
    KeccakSponge(const KeccakSponge&) = delete;
    KeccakSponge& operator=(const KeccakSponge&) = delete;

    // Absorbing after the first squeeze is a programming error and aborts.
    void absorb(const std::uint8_t* data, std::size_t size);
    void absorbByte(std::uint8_t value) { absorb(&value, 1); }
    // May be called any number of times; the output continues where the last read ended.
    void squeeze(std::uint8_t* out, std::size_t size);

protected:
    KeccakSponge(std::size_t rateBytes, std::uint8_t domainPadding);

private:
    void finishAbsorbing();

    std::array<std::uint64_t, 25> state_{};
    std::size_t rate_;
    std::size_t position_ = 0;
    std::uint8_t domainPadding_;
    bool squeezing_ = false;
};

class Shake128 : public KeccakSponge {
public:
    static constexpr std::size_t kRateBytes = 168;
    Shake128() : KeccakSponge(kRateBytes, 0x1f) {}
};

class Shake256 : public KeccakSponge {
public:
    static constexpr std::size_t kRateBytes = 136;
    Shake256() : KeccakSponge(kRateBytes, 0x1f) {}
};

class Sha3_256 : public KeccakSponge {
public:
    static constexpr std::size_t kRateBytes = 136;
    Sha3_256() : KeccakSponge(kRateBytes, 0x06) {}
    std::array<std::uint8_t, 32> finish();
};

class Sha3_512 : public KeccakSponge {
public:
    Sha3_512() : KeccakSponge(72, 0x06) {}
    std::array<std::uint8_t, 64> finish();
};

std::array<std::uint8_t, 32> sha3_256(const std::uint8_t* data, std::size_t size);
std::array<std::uint8_t, 64> sha3_512(const std::uint8_t* data, std::size_t size);

// The iota step's round constants, shared with the four-way permutation of the vector path.
inline constexpr std::array<std::uint64_t, 24> kKeccakRoundConstants = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL,
};

// The bare permutation, exposed for the known-answer test of the state after one call.
void keccakF1600(std::array<std::uint64_t, 25>& state);

}  // namespace corvane::crypto
