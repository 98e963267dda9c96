/*
 * Checks the SHA-3 digests against fixed values and the SHAKE streams against OpenSSL. For the
 * streams, random input goes through both implementations and 1000 output bytes are compared, so
 * no stored vectors are needed. Absorbing must be finished before the first squeeze, and later
 * squeezes continue the same stream.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "platform/crypto/keccak.hpp"
#include "platform/crypto/random.hpp"

namespace corvane::crypto {
namespace {

template <typename Digest>
std::string hexOf(const Digest& digest) {
    return hexEncode(digest.data(), digest.size());
}

TEST(Keccak, Sha3KnownDigests) {
    const std::string abc = "abc";
    auto bytes = reinterpret_cast<const std::uint8_t*>(abc.data());
    // A null pointer is accepted together with a length of zero.
    EXPECT_EQ(hexOf(sha3_256(nullptr, 0)), "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a");
    EXPECT_EQ(hexOf(sha3_256(bytes, abc.size())), "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532");
    EXPECT_EQ(hexOf(sha3_512(bytes, abc.size())),
              "b751850b1a57168a5693cd924b6b096e08f621827444f70d884f5d0240d2712e10e116e9192af3c91a7ec57647e3934057340b4cf408d5a56592f8274eec53f0");
}

// SHAKE read in uneven pieces after absorbing in uneven pieces must equal OpenSSL's one-shot output
// for every length around the rate boundaries.
TEST(Keccak, ShakeStreamsMatchOpenSsl) {
    struct Case {
        const char* name;
        const EVP_MD* md;
        bool wide;
    };
    for (const Case& c : {Case{"SHAKE128", EVP_shake128(), false}, Case{"SHAKE256", EVP_shake256(), true}}) {
        // The SHAKE256 block is 136 bytes and the SHAKE128 block 168, so both get sizes one below,
        // at and one above their block. 500 needs several blocks.
        for (std::size_t inputSize : {0U, 1U, 135U, 136U, 137U, 167U, 168U, 169U, 500U}) {
            SCOPED_TRACE(std::string(c.name) + " input " + std::to_string(inputSize));
            Bytes input = secureRandomBytes(inputSize);
            Bytes expected(1000);
            EVP_MD_CTX* context = EVP_MD_CTX_new();
            ASSERT_EQ(EVP_DigestInit_ex(context, c.md, nullptr), 1);
            ASSERT_EQ(EVP_DigestUpdate(context, input.data(), input.size()), 1);
            ASSERT_EQ(EVP_DigestFinalXOF(context, expected.data(), expected.size()), 1);
            EVP_MD_CTX_free(context);

            Bytes got(1000);
            // Taking the base class lets one routine drive both sponge types.
            auto run = [&](KeccakSponge& sponge) {
                // The first part is a third of the input: 137 splits into 45 and 92, and an input
                // of 1 makes the first absorb empty.
                std::size_t half = inputSize / 3;
                sponge.absorb(input.data(), half);
                sponge.absorb(input.data() + half, inputSize - half);
                std::size_t offset = 0;
                // The pieces add up to 547 bytes, leaving 453 for the last call. The 160-byte
                // piece runs from offset 16 to 176 and so crosses the first block end of either
                // variant.
                for (std::size_t piece : {1U, 7U, 8U, 160U, 3U, 168U, 200U}) {
                    sponge.squeeze(got.data() + offset, piece);
                    offset += piece;
                }
                sponge.squeeze(got.data() + offset, got.size() - offset);
            };
            if (c.wide) {
                Shake256 sponge;
                run(sponge);
            } else {
                Shake128 sponge;
                run(sponge);
            }
            EXPECT_EQ(hexEncode(got), hexEncode(expected));
        }
    }
}

}  // namespace
}  // namespace corvane::crypto
