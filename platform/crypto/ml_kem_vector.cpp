#include "platform/crypto/ml_kem_vector.hpp"

#include <cstring>

#include "platform/crypto/keccak.hpp"
#include "platform/crypto/lattice_common.hpp"
#include "platform/crypto/lattice_sampling.hpp"
#include "platform/crypto/lattice_vector.hpp"
#include "platform/crypto/ml_kem_avx2.hpp"

namespace corvane::crypto::detail::kem_vector {

namespace {

namespace kernels = avx2::kem16;
using kem::kK;
using kem::kN;

// The input rho ‖ j ‖ i of a matrix entry's sponge.
std::array<std::uint8_t, 34> entryInput(const std::uint8_t* rho, std::size_t i, std::size_t j) {
    std::array<std::uint8_t, 34> input{};
    std::memcpy(input.data(), rho, 32);
    input[32] = static_cast<std::uint8_t>(j);
    input[33] = static_cast<std::uint8_t>(i);
    return input;
}

// A matrix entry sampled from a sponge task of its own, run beside others: the first blocks, and
// in the rare case that they hold too few values below q, the rest from a sponge of its own that
// passes over the output already used.
struct EntryAlongside {
    std::array<std::uint8_t, 34> input;
    std::array<std::uint8_t, kem::kMatrixFirstBlocks * Shake128::kRateBytes> firstBlocks;

    SpongeTask task() {
        return {Shake128::kRateBytes, 0x1f, input.data(), input.size(), firstBlocks.data(), firstBlocks.size()};
    }

    void finish(Poly& a) const {
        std::size_t count = kernels::rejectUniform(a.c, kN, firstBlocks.data(), firstBlocks.size());
        if (count == kN) return;
        Shake128 xof;
        xof.absorb(input.data(), input.size());
        std::uint8_t block[Shake128::kRateBytes];
        for (std::size_t skipped = 0; skipped < firstBlocks.size(); skipped += sizeof(block)) xof.squeeze(block, sizeof(block));
        while (count < kN) {
            xof.squeeze(block, sizeof(block));
            count += kernels::rejectUniform(a.c + count, kN - count, block, sizeof(block));
        }
    }
};

// The first eight matrix entries from two runs of four sponges; the ninth is the caller's.
void expandEightEntries(const std::uint8_t* rho, Matrix& a) {
    static_assert(kK * kK == 9);
    for (std::size_t entry = 0; entry < 8; entry += 4) {
        std::array<std::array<std::uint8_t, 2>, 4> indices{};
        std::array<Poly*, 4> polys{};
        for (std::size_t lane = 0; lane < 4; ++lane) {
            std::size_t i = (entry + lane) / kK, j = (entry + lane) % kK;
            indices[lane] = {static_cast<std::uint8_t>(j), static_cast<std::uint8_t>(i)};
            polys[lane] = &a[i][j];
        }
        sampleFourMatrixEntries<kem::kMatrixFirstBlocks>(
            rho, indices, [&](std::size_t lane, const std::uint8_t* bytes, std::size_t size, std::size_t count) {
                return count + kernels::rejectUniform(polys[lane]->c + count, kN - count, bytes, size);
            });
    }
}

// polys[n] = SamplePolyCBD_2(PRF_2(seed, firstNonce + n)), four sponges at a time.
void sampleNoise(const std::uint8_t* seed, std::uint8_t firstNonce, Poly* const* polys, std::size_t count) {
    static_assert(kem::kCbdBytes <= Shake256::kRateBytes);
    for (std::size_t n = 0; n < count; n += 4) {
        Wiped<std::array<std::array<std::uint8_t, 33>, 4>> inputs;
        for (std::size_t lane = 0; lane < 4; ++lane) {
            std::memcpy(inputs.value[lane].data(), seed, 32);
            inputs.value[lane][32] = static_cast<std::uint8_t>(firstNonce + n + lane);
        }
        const std::uint8_t* in[4] = {inputs.value[0].data(), inputs.value[1].data(), inputs.value[2].data(),
                                     inputs.value[3].data()};
        Wiped<avx2::KeccakX4State> state;
        avx2::keccakX4Absorb(state.value, Shake256::kRateBytes, 0x1f, in, 33);
        Wiped<std::array<std::array<std::uint8_t, Shake256::kRateBytes>, 4>> out;
        std::uint8_t* outs[4] = {out.value[0].data(), out.value[1].data(), out.value[2].data(), out.value[3].data()};
        avx2::keccakX4SqueezeBlocks(state.value, Shake256::kRateBytes, outs, 1);
        for (std::size_t lane = 0; lane < 4 && n + lane < count; ++lane) {
            kernels::centeredBinomial2(out.value[lane].data(), polys[n + lane]->c);
        }
    }
}

// out = sum over n of f[n] * g[n] (NTT domain, times 2^-16).
void multiplySum(Poly& out, const std::array<const Poly*, kK>& f, const std::array<const Poly*, kK>& g) {
    static_assert(kK <= kernels::kMaxProductTerms);
    const std::int16_t* fs[kK];
    const std::int16_t* gs[kK];
    for (std::size_t n = 0; n < kK; ++n) {
        fs[n] = f[n]->c;
        gs[n] = g[n]->c;
    }
    kernels::multiplySum(out.c, fs, gs, kK);
}

std::array<const Poly*, kK> pointers(const PolyVector& vector) { return {&vector[0], &vector[1], &vector[2]}; }

}  // namespace

bool expandPublicKey(const std::uint8_t* encryptionKey, PublicKey& key, std::uint8_t* publicKeyHash,
                     const SpongeTask* alongside) {
    std::uint32_t unreduced = 0;
    for (std::size_t i = 0; i < kK; ++i) unreduced |= kernels::decode12(encryptionKey + i * kem::kPolyBytes, key.t[i].c);
    const std::uint8_t* rho = encryptionKey + kem::kVectorBytes;
    expandEightEntries(rho, key.a);
    EntryAlongside last{entryInput(rho, kK - 1, kK - 1), {}};
    SpongeTask tasks[3] = {{Sha3_256::kRateBytes, 0x06, encryptionKey, kMlKem768PublicKeyBytes, publicKeyHash, 32},
                           last.task(), {}};
    std::size_t count = 2;
    if (alongside != nullptr) tasks[count++] = *alongside;
    runSpongesFourWay(tasks, count);
    last.finish(key.a[kK - 1][kK - 1]);
    return unreduced == 0;
}

void decodeSecretVector(const std::uint8_t* decryptionKey, PolyVector& s) {
    // The flag of values not below q says something of the secret: it is not looked at.
    for (std::size_t i = 0; i < kK; ++i) static_cast<void>(kernels::decode12(decryptionKey + i * kem::kPolyBytes, s[i].c));
}

void keyGen(const std::uint8_t* rho, const std::uint8_t* sigma, std::uint8_t* encryptionKey,
            std::uint8_t* decryptionKey) {
    Matrix a;
    expandEightEntries(rho, a);
    EntryAlongside last{entryInput(rho, kK - 1, kK - 1), {}};
    SpongeTask lastTask = last.task();
    runSpongesFourWay(&lastTask, 1);
    last.finish(a[kK - 1][kK - 1]);
    Wiped<PolyVector> s;
    Wiped<PolyVector> e;
    Poly* noise[2 * kK] = {&s.value[0], &s.value[1], &s.value[2], &e.value[0], &e.value[1], &e.value[2]};
    sampleNoise(sigma, 0, noise, 2 * kK);
    for (auto& poly : s.value) kernels::ntt(poly.c);
    for (auto& poly : e.value) kernels::ntt(poly.c);

    for (std::size_t i = 0; i < kK; ++i) {
        Wiped<Poly> t;
        multiplySum(t.value, pointers(a[i]), pointers(s.value));
        kernels::fromProducts(t.value.c);
        kernels::add(t.value.c, e.value[i].c);
        kernels::encode12(t.value.c, encryptionKey + i * kem::kPolyBytes);
        kernels::encode12(s.value[i].c, decryptionKey + i * kem::kPolyBytes);
    }
    std::memcpy(encryptionKey + kem::kVectorBytes, rho, 32);
}

void encrypt(const PublicKey& key, const std::uint8_t* message, const std::uint8_t* randomness,
             std::uint8_t* ciphertext) {
    Wiped<PolyVector> y;
    Wiped<PolyVector> e1;
    Wiped<Poly> e2;
    Poly* noise[2 * kK + 1] = {&y.value[0], &y.value[1], &y.value[2], &e1.value[0], &e1.value[1], &e1.value[2],
                               &e2.value};
    sampleNoise(randomness, 0, noise, 2 * kK + 1);
    for (auto& poly : y.value) kernels::ntt(poly.c);

    Wiped<Poly> u;
    for (std::size_t i = 0; i < kK; ++i) {
        multiplySum(u.value, {&key.a[0][i], &key.a[1][i], &key.a[2][i]}, pointers(y.value));
        kernels::inverseNttOfProducts(u.value.c);
        kernels::add(u.value.c, e1.value[i].c);
        kernels::compress10(u.value.c, ciphertext + i * kem::kCipherUPolyBytes);
    }

    Wiped<Poly> v;
    multiplySum(v.value, pointers(key.t), pointers(y.value));
    kernels::inverseNttOfProducts(v.value.c);
    kernels::add(v.value.c, e2.value.c);
    kernels::addMessage(message, v.value.c);
    kernels::compress4(v.value.c, ciphertext + kem::kCipherUBytes);
}

void decrypt(const PolyVector& s, const std::uint8_t* ciphertext, std::uint8_t* message) {
    PolyVector u;
    for (std::size_t i = 0; i < kK; ++i) {
        kernels::decompress10(ciphertext + i * kem::kCipherUPolyBytes, u[i].c);
        kernels::ntt(u[i].c);
    }
    Wiped<Poly> w;
    multiplySum(w.value, pointers(s), pointers(u));
    kernels::inverseNttOfProducts(w.value.c);
    Poly v;
    kernels::decompress4(ciphertext + kem::kCipherUBytes, v.c);
    kernels::messageOfDifference(v.c, w.value.c, message);
}

}  // namespace corvane::crypto::detail::kem_vector
