#include <benchmark/benchmark.h>

#include "platform/crypto/ml_dsa.hpp"
#include "platform/crypto/ml_kem.hpp"

namespace corvane::crypto {
namespace {

void mlKem768KeyGeneration(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(mlKem768GenerateKeyPair());
}

void mlKem768Encapsulation(benchmark::State& state) {
    MlKem768KeyPair pair = mlKem768GenerateKeyPair();
    for (auto _ : state) benchmark::DoNotOptimize(mlKem768Encapsulate(pair.publicKey));
}

void mlKem768Decapsulation(benchmark::State& state) {
    MlKem768KeyPair pair = mlKem768GenerateKeyPair();
    Bytes ciphertext = mlKem768Encapsulate(pair.publicKey).ciphertext;
    for (auto _ : state) benchmark::DoNotOptimize(mlKem768Decapsulate(pair.secretKey, ciphertext));
}

void mlDsa65KeyGeneration(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(mlDsa65GenerateKeyPair());
}

// Hedged signing: each run draws fresh randomness, so the number of attempts varies as it does in
// use; the median over repetitions is the figure to read.
void mlDsa65Signing(benchmark::State& state) {
    MlDsa65KeyPair pair = mlDsa65GenerateKeyPair();
    Bytes message(256, 0x42);
    for (auto _ : state) benchmark::DoNotOptimize(mlDsa65Sign(pair.secretKey, message));
}

void mlDsa65Verification(benchmark::State& state) {
    MlDsa65KeyPair pair = mlDsa65GenerateKeyPair();
    Bytes message(256, 0x42);
    Bytes signature = mlDsa65Sign(pair.secretKey, message);
    for (auto _ : state) benchmark::DoNotOptimize(mlDsa65Verify(pair.publicKey, message, signature));
}

}  // namespace

BENCHMARK(mlKem768KeyGeneration)->Unit(benchmark::kMicrosecond);
BENCHMARK(mlKem768Encapsulation)->Unit(benchmark::kMicrosecond);
BENCHMARK(mlKem768Decapsulation)->Unit(benchmark::kMicrosecond);
BENCHMARK(mlDsa65KeyGeneration)->Unit(benchmark::kMicrosecond);
BENCHMARK(mlDsa65Signing)->Unit(benchmark::kMicrosecond)->Repetitions(10)->ReportAggregatesOnly(true);
BENCHMARK(mlDsa65Verification)->Unit(benchmark::kMicrosecond);

}  // namespace corvane::crypto
