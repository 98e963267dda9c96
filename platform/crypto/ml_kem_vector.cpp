/*
 * Gathers the sponges an operation needs into one four-way batch and hands whole polynomials to
 * the AVX2 kernels. Inputs are laid out first, the batch fills the output buffers, and only then
 * are these turned into matrix entries and noise. Between kernels the coefficients are signed and
 * loosely bounded, and product sums carry a factor 2^-16 that a later step must remove. Nothing is
 * kept between calls, and secret intermediates are wiped as their scopes end.
 */
#include "platform/crypto/ml_kem_vector.hpp"

#include <cstdlib>
#include <cstring>

#include "platform/crypto/keccak.hpp"
#include "platform/crypto/lattice_common.hpp"
#include "platform/crypto/ml_kem_avx2.hpp"

namespace corvane::crypto::detail::kem_vector {

namespace {

namespace kernels = avx2::kem16;
using kem::kK;
using kem::kN;

constexpr std::size_t kEntries = kK * kK;
// Noise polynomials of one operation: s and e for a key, y, e1 and e2 for an encryption.
constexpr std::size_t kMaxNoise = 2 * kK + 1;
// The most sponges one batch runs: a key's matrix and noise.
constexpr std::size_t kMaxTasks = kEntries + 2 * kK;
// 3 * 168 = 504 bytes, a multiple of 24 as the rejectUniform kernel requires; the single blocks of
// 168 squeezed later are one too.
constexpr std::size_t kEntryFirstBytes = kem::kMatrixFirstBlocks * Shake128::kRateBytes;

// The sponges of one four-way batch.
struct Batch {
    // Tasks point to buffers owned elsewhere, which must stay in place until run returns.
    std::array<SpongeTask, kMaxTasks> tasks{};
    std::size_t count = 0;

    void add(const SpongeTask& task) {
        // keyGen fills all 9 + 6 = 15 places, expandPublicKey at most 11 and encrypt 7. One task
        // too many aborts instead of writing past the array.
        if (count == tasks.size()) std::abort();
        tasks[count++] = task;
    }
    void run() { runSpongesFourWay(tasks.data(), count); }
};

// The matrix's nine sponges SHAKE128(rho ‖ j ‖ i), their first blocks in a batch; an entry that
// they leave short (rarely) takes the rest from a single sponge that passes over the output
// already used. Public data only.
struct MatrixSponges {
    std::array<std::array<std::uint8_t, 34>, kEntries> inputs{};
    std::array<std::array<std::uint8_t, kEntryFirstBytes>, kEntries> firstBlocks{};

    explicit MatrixSponges(const std::uint8_t* rho) {
        for (std::size_t entry = 0; entry < kEntries; ++entry) {
            std::memcpy(inputs[entry].data(), rho, 32);
            // Entry 5 has j = 2 and i = 1, and finish stores it in a[1][2].
            inputs[entry][32] = static_cast<std::uint8_t>(entry % kK);  // j
            inputs[entry][33] = static_cast<std::uint8_t>(entry / kK);  // i
        }
    }

    // The tasks point into this object, so it must not move or die before the batch has run, and
    // finish may be called only after that.
    void addTo(Batch& batch) {
        for (std::size_t entry = 0; entry < kEntries; ++entry) {
            batch.add({Shake128::kRateBytes, 0x1f, inputs[entry].data(), inputs[entry].size(), firstBlocks[entry].data(),
                       firstBlocks[entry].size()});
        }
    }

    void finish(Matrix& a) const {
        for (std::size_t entry = 0; entry < kEntries; ++entry) {
            Poly& poly = a[entry / kK][entry % kK];
            std::size_t count = kernels::rejectUniform(poly.c, kN, firstBlocks[entry].data(), firstBlocks[entry].size());
            if (count == kN) continue;
            Shake128 xof;
            xof.absorb(inputs[entry].data(), inputs[entry].size());
            std::uint8_t block[Shake128::kRateBytes];
            // The batch leaves only output bytes here, so the stream is replayed and its first
            // three blocks dropped; without this the candidates already examined would be taken
            // twice.
            for (std::size_t skipped = 0; skipped < kEntryFirstBytes; skipped += sizeof(block)) xof.squeeze(block, sizeof(block));
            while (count < kN) {
                xof.squeeze(block, sizeof(block));
                // New values go behind those already kept, and the limit shrinks to the places
                // still free, so the kernel cannot write past the polynomial.
                count += kernels::rejectUniform(poly.c + count, kN - count, block, sizeof(block));
            }
        }
    }
};

// The noise sponges PRF_2(seed, n) = SHAKE256(seed ‖ n), n < count, for SamplePolyCBD_2. Secret:
// wiped when they leave scope.
struct NoiseSponges {
    std::array<std::array<std::uint8_t, 33>, kMaxNoise> inputs{};
    std::array<std::array<std::uint8_t, kem::kCbdBytes>, kMaxNoise> outputs{};
    std::size_t count;

    NoiseSponges(const std::uint8_t* seed, std::size_t polynomials) : count(polynomials) {
        static_assert(kem::kCbdBytes <= Shake256::kRateBytes);
        if (count > kMaxNoise) std::abort();
        for (std::size_t n = 0; n < count; ++n) {
            std::memcpy(inputs[n].data(), seed, 32);
            // Nonces follow the order of the pointers later given to finish, so that order decides
            // which polynomial gets which noise.
            inputs[n][32] = static_cast<std::uint8_t>(n);
        }
    }
    // A copy would spread the seed further, and tasks already queued would still point into the
    // original.
    NoiseSponges(const NoiseSponges&) = delete;
    NoiseSponges& operator=(const NoiseSponges&) = delete;
    ~NoiseSponges() {
        // Every input in use holds the whole seed, so the inputs are wiped as well as the noise
        // bytes.
        secureWipe(inputs.data(), sizeof(inputs));
        secureWipe(outputs.data(), sizeof(outputs));
    }

    void addTo(Batch& batch) {
        for (std::size_t n = 0; n < count; ++n) {
            batch.add({Shake256::kRateBytes, 0x1f, inputs[n].data(), inputs[n].size(), outputs[n].data(), outputs[n].size()});
        }
    }

    void finish(Poly* const* polys) const {
        for (std::size_t n = 0; n < count; ++n) kernels::centeredBinomial2(outputs[n].data(), polys[n]->c);
    }
};

// out = sum over n of f[n] * g[n] (NTT domain, times 2^-16).
void multiplySum(Poly& out, const std::array<const Poly*, kK>& f, const std::array<const Poly*, kK>& g) {
    // Three terms below 2q add up to less than 6q = 19974, which fits in 16 signed bits.
    static_assert(kK <= kernels::kMaxProductTerms);
    const std::int16_t* fs[kK];
    const std::int16_t* gs[kK];
    for (std::size_t n = 0; n < kK; ++n) {
        fs[n] = f[n]->c;
        gs[n] = g[n]->c;
    }
    kernels::multiplySum(out.c, fs, gs, kK);
}

// The pointers borrow from the vector, which must outlive their use.
std::array<const Poly*, kK> pointers(const PolyVector& vector) { return {&vector[0], &vector[1], &vector[2]}; }

}  // namespace

bool expandPublicKey(const std::uint8_t* encryptionKey, PublicKey& key, std::uint8_t* publicKeyHash,
                     const SpongeTask* alongside) {
    std::uint32_t unreduced = 0;
    for (std::size_t i = 0; i < kK; ++i) unreduced |= kernels::decode12(encryptionKey + i * kem::kPolyBytes, key.t[i].c);
    // The two long sponges first, so the short ones fill the other lanes beside them.
    Batch batch;
    batch.add({Sha3_256::kRateBytes, 0x06, encryptionKey, kMlKem768PublicKeyBytes, publicKeyHash, 32});
    // The caller's own sponge shares this batch, so its output is ready on return; its buffers
    // must stay valid until then.
    if (alongside != nullptr) batch.add(*alongside);
    MatrixSponges matrix(encryptionKey + kem::kVectorBytes);
    matrix.addTo(batch);
    batch.run();
    matrix.finish(key.a);
    return unreduced == 0;
}

void decodeSecretVector(const std::uint8_t* decryptionKey, PolyVector& s) {
    // The flag of values not below q says something of the secret: it is not looked at.
    for (std::size_t i = 0; i < kK; ++i) static_cast<void>(kernels::decode12(decryptionKey + i * kem::kPolyBytes, s[i].c));
}

void keyGen(const std::uint8_t* rho, const std::uint8_t* sigma, std::uint8_t* encryptionKey,
            std::uint8_t* decryptionKey) {
    Matrix a;
    Wiped<PolyVector> s;
    Wiped<PolyVector> e;
    {
        // This scope ends right after finish has read the noise bytes, so the copies of sigma and
        // the raw noise are wiped before the arithmetic starts.
        Batch batch;
        MatrixSponges matrix(rho);
        matrix.addTo(batch);
        NoiseSponges noise(sigma, 2 * kK);
        noise.addTo(batch);
        batch.run();
        matrix.finish(a);
        Poly* polys[2 * kK] = {&s.value[0], &s.value[1], &s.value[2], &e.value[0], &e.value[1], &e.value[2]};
        noise.finish(polys);
    }
    for (auto& poly : s.value) kernels::ntt(poly.c);
    for (auto& poly : e.value) kernels::ntt(poly.c);

    for (std::size_t i = 0; i < kK; ++i) {
        Wiped<Poly> t;
        multiplySum(t.value, pointers(a[i]), pointers(s.value));
        // The product sum carries 2^-16 and e does not, so the factor must go before the two are
        // added. The sum is then at most 3328 + 1664 = 4992 in size, and encode12 reduces it.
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
    {
        Batch batch;
        NoiseSponges noise(randomness, 2 * kK + 1);
        noise.addTo(batch);
        batch.run();
        Poly* polys[2 * kK + 1] = {&y.value[0], &y.value[1], &y.value[2], &e1.value[0], &e1.value[1], &e1.value[2],
                                   &e2.value};
        noise.finish(polys);
    }
    for (auto& poly : y.value) kernels::ntt(poly.c);

    Wiped<Poly> u;
    for (std::size_t i = 0; i < kK; ++i) {
        // Takes column i, which multiplies by the transposed matrix: for i = 1 the terms use
        // a[0][1], a[1][1] and a[2][1].
        multiplySum(u.value, {&key.a[0][i], &key.a[1][i], &key.a[2][i]}, pointers(y.value));
        // This transform also removes the 2^-16, so fromProducts has no place here; it would scale
        // the values a second time.
        kernels::inverseNttOfProducts(u.value.c);
        kernels::add(u.value.c, e1.value[i].c);
        kernels::compress10(u.value.c, ciphertext + i * kem::kCipherUPolyBytes);
    }

    Wiped<Poly> v;
    multiplySum(v.value, pointers(key.t), pointers(y.value));
    kernels::inverseNttOfProducts(v.value.c);
    kernels::add(v.value.c, e2.value.c);
    // After the transform |v| is at most 3328, the noise adds up to 2 and the message 1665, so |v|
    // <= 4995, well within what compress4 accepts unreduced.
    kernels::addMessage(message, v.value.c);
    kernels::compress4(v.value.c, ciphertext + kem::kCipherUBytes);
}

void decrypt(const PolyVector& s, const std::uint8_t* ciphertext, std::uint8_t* message) {
    // All three polynomials are held at once because multiplySum takes its products in one call.
    // They derive from the ciphertext alone, whereas w depends on the secret and is wiped.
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
    // Both operands meet the kernel's bound without a further reduction: decompress4 leaves v in
    // [0, q), and the inverse transform leaves |w| < q.
    kernels::messageOfDifference(v.c, w.value.c, message);
}

}  // namespace corvane::crypto::detail::kem_vector
