// The post-quantum primitives, each on the portable and on the AVX2 path side by side (the path
// switch exists in test builds, the default configuration; other builds time the automatic
// choice only), and the expanded keys against the one-shot calls that expand the key each time.
#include <benchmark/benchmark.h>

#include "platform/crypto/lattice_vector.hpp"
#include "platform/crypto/ml_dsa.hpp"
#include "platform/crypto/ml_kem.hpp"

namespace corvane::crypto {
namespace {

#if defined(CORVANE_TESTING)
using detail::LatticePath;
#else
enum class LatticePath { automatic };
#endif

// Selects the path for one benchmark; the key material is made on it too.
void usePath(benchmark::State& state, LatticePath path) {
#if defined(CORVANE_TESTING)
    if (path == LatticePath::vector && !detail::latticeVectorAvailable()) state.SkipWithError("no AVX2 here");
    detail::forceLatticePath(path);
#else
    (void)state;
    (void)path;
#endif
}

void mlKem768KeyGeneration(benchmark::State& state, LatticePath path) {
    usePath(state, path);
    for (auto _ : state) benchmark::DoNotOptimize(mlKem768GenerateKeyPair());
}

void mlKem768Encapsulation(benchmark::State& state, LatticePath path) {
    usePath(state, path);
    MlKem768KeyPair pair = mlKem768GenerateKeyPair();
    for (auto _ : state) benchmark::DoNotOptimize(mlKem768Encapsulate(pair.publicKey));
}

void mlKem768Decapsulation(benchmark::State& state, LatticePath path) {
    usePath(state, path);
    MlKem768KeyPair pair = mlKem768GenerateKeyPair();
    Bytes ciphertext = mlKem768Encapsulate(pair.publicKey).ciphertext;
    for (auto _ : state) benchmark::DoNotOptimize(mlKem768Decapsulate(pair.secretKey, ciphertext));
}

void mlKem768DecapsulationExpandedKey(benchmark::State& state, LatticePath path) {
    usePath(state, path);
    MlKem768KeyPair pair = mlKem768GenerateKeyPair();
    Bytes ciphertext = mlKem768Encapsulate(pair.publicKey).ciphertext;
    MlKem768DecapsulationKey key(pair.secretKey);
    for (auto _ : state) benchmark::DoNotOptimize(key.decapsulate(ciphertext));
}

void mlDsa65KeyGeneration(benchmark::State& state, LatticePath path) {
    usePath(state, path);
    for (auto _ : state) benchmark::DoNotOptimize(mlDsa65GenerateKeyPair());
}

// Hedged signing: each run draws fresh randomness, so the number of attempts varies as it does in
// use; the median over repetitions is the figure to read.
void mlDsa65Signing(benchmark::State& state, LatticePath path) {
    usePath(state, path);
    MlDsa65KeyPair pair = mlDsa65GenerateKeyPair();
    Bytes message(256, 0x42);
    for (auto _ : state) benchmark::DoNotOptimize(mlDsa65Sign(pair.secretKey, message));
}

void mlDsa65SigningExpandedKey(benchmark::State& state, LatticePath path) {
    usePath(state, path);
    MlDsa65KeyPair pair = mlDsa65GenerateKeyPair();
    MlDsa65SigningKey key(pair.secretKey);
    Bytes message(256, 0x42);
    for (auto _ : state) benchmark::DoNotOptimize(key.sign(message));
}

void mlDsa65Verification(benchmark::State& state, LatticePath path) {
    usePath(state, path);
    MlDsa65KeyPair pair = mlDsa65GenerateKeyPair();
    Bytes message(256, 0x42);
    Bytes signature = mlDsa65Sign(pair.secretKey, message);
    for (auto _ : state) benchmark::DoNotOptimize(mlDsa65Verify(pair.publicKey, message, signature));
}

void mlDsa65VerificationExpandedKey(benchmark::State& state, LatticePath path) {
    usePath(state, path);
    MlDsa65KeyPair pair = mlDsa65GenerateKeyPair();
    Bytes message(256, 0x42);
    Bytes signature = mlDsa65Sign(pair.secretKey, message);
    MlDsa65VerifyingKey key(pair.publicKey);
    for (auto _ : state) benchmark::DoNotOptimize(key.verify(message, signature));
}

}  // namespace

#if defined(CORVANE_TESTING)
#define CORVANE_PQ_BENCH(function, ...)                                                         \
    BENCHMARK_CAPTURE(function, portable, LatticePath::portable)->Unit(benchmark::kMicrosecond)__VA_ARGS__; \
    BENCHMARK_CAPTURE(function, vector, LatticePath::vector)->Unit(benchmark::kMicrosecond)__VA_ARGS__
#else
#define CORVANE_PQ_BENCH(function, ...) \
    BENCHMARK_CAPTURE(function, automatic, LatticePath::automatic)->Unit(benchmark::kMicrosecond)__VA_ARGS__
#endif

CORVANE_PQ_BENCH(mlKem768KeyGeneration);
CORVANE_PQ_BENCH(mlKem768Encapsulation);
CORVANE_PQ_BENCH(mlKem768Decapsulation);
CORVANE_PQ_BENCH(mlKem768DecapsulationExpandedKey);
CORVANE_PQ_BENCH(mlDsa65KeyGeneration);
CORVANE_PQ_BENCH(mlDsa65Signing, ->Repetitions(10)->ReportAggregatesOnly(true));
CORVANE_PQ_BENCH(mlDsa65SigningExpandedKey, ->Repetitions(10)->ReportAggregatesOnly(true));
CORVANE_PQ_BENCH(mlDsa65Verification);
CORVANE_PQ_BENCH(mlDsa65VerificationExpandedKey);

}  // namespace corvane::crypto
