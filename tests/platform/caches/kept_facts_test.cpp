#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/corvane_error.hpp"
#include "platform/bounded_cache.hpp"
#include "platform/crypto/ml_dsa.hpp"
#include "platform/crypto/p256.hpp"

namespace corvane {
namespace {

TEST(BoundedCache, KeepsAtMostItsCapacityAndForgetsTheLeastRecentlyUsed) {
    BoundedCache<int, std::string> cache(2);
    cache.insert(1, "one");
    cache.insert(2, "two");
    EXPECT_EQ(cache.find(1), "one");  // 2 is now the least recently used
    cache.insert(3, "three");
    EXPECT_EQ(cache.size(), 2u);
    EXPECT_EQ(cache.find(2), std::nullopt);
    EXPECT_EQ(cache.find(1), "one");
    EXPECT_EQ(cache.find(3), "three");

    // A computation that gives nothing is not remembered; one that gives a value is, once.
    int computed = 0;
    EXPECT_EQ(cache.findOrCompute(4, [&]() -> std::optional<std::string> { ++computed; return std::nullopt; }),
              std::nullopt);
    EXPECT_EQ(cache.findOrCompute(4, [&]() -> std::optional<std::string> { ++computed; return "four"; }), "four");
    EXPECT_EQ(cache.findOrCompute(4, [&]() -> std::optional<std::string> { ++computed; return "other"; }), "four");
    EXPECT_EQ(computed, 2);

    BoundedCache<int, int> none(0);
    none.insert(1, 1);
    EXPECT_EQ(none.find(1), std::nullopt);
}

// Decoded and expanded keys are shared between the threads that verify with them: every thread
// gets every answer right, the wrong ones included, while the key caches are filled and emptied.
TEST(KeptKeys, VerificationsOnManyThreadsShareTheirKeys) {
    using namespace crypto;
    constexpr int kThreads = 8;
    constexpr int kRounds = 40;
    const Bytes message = bytesOf("message");
    std::vector<std::pair<Bytes, Bytes>> p256;  // public key, signature
    for (int i = 0; i < 3; ++i) {
        P256PrivateKey key = P256PrivateKey::generate();
        p256.emplace_back(key.publicKeyX963(), key.signDer(message));
    }
    const MlDsa65KeyPair dsa = mlDsa65GenerateKeyPair();
    const Bytes dsaSignature = mlDsa65Sign(dsa.secretKey, message);
    const MlDsa65KeyPair otherDsa = mlDsa65GenerateKeyPair();

    std::vector<int> failures(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                const auto& [key, signature] = p256[static_cast<std::size_t>((t + round) % 3)];
                const auto& [otherKey, otherSignature] = p256[static_cast<std::size_t>((t + round + 1) % 3)];
                if (!p256VerifyDer(key, message, signature)) ++failures[static_cast<std::size_t>(t)];
                if (p256VerifyDer(otherKey, message, signature)) ++failures[static_cast<std::size_t>(t)];
                if (p256VerifyDer(key, bytesOf("other"), signature)) ++failures[static_cast<std::size_t>(t)];
                if (round % 8 == 0) {
                    if (!mlDsa65Verify(dsa.publicKey, message, dsaSignature)) ++failures[static_cast<std::size_t>(t)];
                    if (mlDsa65Verify(otherDsa.publicKey, message, dsaSignature)) ++failures[static_cast<std::size_t>(t)];
                }
                (void)otherSignature;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[static_cast<std::size_t>(t)], 0) << "thread " << t;

    // A malformed key is refused each time, never kept as if it were one.
    Bytes notOnCurve = p256.front().first;
    notOnCurve[40] ^= 0x01;
    for (int i = 0; i < 2; ++i) {
        EXPECT_THROW(p256VerifyDer(notOnCurve, message, p256.front().second), CorvaneError);
        EXPECT_THROW(mlDsa65Verify(Bytes(10, 1), message, dsaSignature), CorvaneError);
    }
}

}  // namespace
}  // namespace corvane
