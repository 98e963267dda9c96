/*
 * Checks two kinds of enclave key, ML-DSA-65 for signing and ML-KEM-768 for decapsulating, from
 * creation through restoring them to refusing bad input. A key leaves the enclave as a sealed
 * representation, which restores under the device key file and machine identifier it was made
 * with. Most tests therefore create keys, change one of the bytes, the device key file, the
 * machine identifier or the availability switch, and compare the error code. The switch and the
 * identifier override outlive a single call, so the fixture resets both after each of its tests.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <vector>

#include "platform/corvane_error.hpp"
#include "platform/crypto/ml_dsa.hpp"
#include "platform/crypto/ml_kem.hpp"
#include "platform/secure_enclave/device_key.hpp"
#include "platform/secure_enclave/restored_key_cache.hpp"
#include "platform/secure_enclave/secure_enclave.hpp"
#include "platform/secure_enclave/self_test.hpp"
#include "tests/support/temp_home.hpp"

namespace corvane::secure_enclave {
namespace {

// GoogleTest builds a new fixture for each test, so each gets its own temporary home and a device
// key file replaced in one is not met by the next.
class SecureEnclaveTest : public ::testing::Test {
protected:
    // Runs even when an ASSERT ended the test early, so an override set halfway through does not
    // leak into the next test of the process.
    void TearDown() override {
        setUnavailableForTesting(false);
        setMachineIdentifierForTesting(std::nullopt);
    }

    // The domain is compared as well as the code, since a code is just a number within its domain.
    // An exception of another type is not caught here and fails the test through GoogleTest.
    static void expectEnclaveError(const std::function<void()>& operation, SecureEnclaveErrorCode code) {
        try {
            operation();
            ADD_FAILURE() << "no error";
        } catch (const CorvaneError& error) {
            EXPECT_EQ(error.domain(), kSecureEnclaveErrorDomain) << error.what();
            EXPECT_EQ(error.code(), static_cast<std::int64_t>(code)) << error.what();
        }
    }

    // The old entry is unlinked first, so the text goes into a new file instead of through
    // whatever stood at the path. The unlink result is ignored because a missing file is fine. The
    // default mode is the one the enclave gives its own key file.
    static void replaceDeviceKey(const std::string& content, unsigned mode = 0600) {
        std::string path = detail::deviceKeyPath();
        unlink(path.c_str());
        testing::writeTextFile(path, content, mode);
    }

    testing::TemporaryHome home_;
};

TEST_F(SecureEnclaveTest, KeysReopenFromTheirRepresentationAndWork) {
    MlDsa65EnclaveKey signer = MlDsa65EnclaveKey::create();
    MlDsa65EnclaveKey reopenedSigner = MlDsa65EnclaveKey::restore(signer.dataRepresentation());
    EXPECT_EQ(reopenedSigner.publicKey(), signer.publicKey());
    EXPECT_EQ(signer.publicKey().size(), crypto::kMlDsa65PublicKeyBytes);
    Bytes message = bytesOf("claim");
    // The reopened key signs and the original's public key verifies, which shows that the private
    // halves match too; equal public keys alone would not.
    EXPECT_TRUE(crypto::mlDsa65Verify(signer.publicKey(), message, reopenedSigner.sign(message)));

    MlKem768EnclaveKey unwrap = MlKem768EnclaveKey::create();
    MlKem768EnclaveKey reopenedUnwrap = MlKem768EnclaveKey::restore(unwrap.dataRepresentation());
    EXPECT_EQ(reopenedUnwrap.publicKey(), unwrap.publicKey());
    crypto::MlKem768Encapsulation sent = crypto::mlKem768Encapsulate(unwrap.publicKey());
    EXPECT_EQ(reopenedUnwrap.decapsulate(sent.ciphertext).bytes(), sent.sharedSecret.bytes());

    // "CVSE" ‖ version ‖ algorithm ‖ access control ‖ nonce ‖ sealed seed ‖ tag.
    const Bytes& representation = signer.dataRepresentation();
    EXPECT_EQ(textOf(Bytes(representation.begin(), representation.begin() + 4)), "CVSE");
    EXPECT_EQ(representation[4], 1);
    EXPECT_EQ(representation[5], 1);
    EXPECT_EQ(representation[6], 1);
    // With a 7-byte header, the nonce is bytes 7 to 18, the sealed seed 19 to 50 and the tag 51 to
    // 66, 67 bytes in all. The ML-KEM seed is 64 bytes long, which makes that representation 99.
    EXPECT_EQ(representation.size(), 7U + 12 + 32 + 16);
    EXPECT_EQ(unwrap.dataRepresentation()[5], 2);
    EXPECT_EQ(unwrap.dataRepresentation().size(), 7U + 12 + 64 + 16);
    EXPECT_NE(MlDsa65EnclaveKey::create().publicKey(), signer.publicKey());

    struct stat status {};
    ASSERT_EQ(stat(detail::deviceKeyPath().c_str(), &status), 0);
    // The mask drops the file type but keeps the set-id and sticky bits, so none of those may be
    // set either.
    EXPECT_EQ(status.st_mode & 07777, 0600U);
    EXPECT_EQ(status.st_size, 32);
    ASSERT_EQ(stat((home_.applicationSupport() + "/Keychain").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0700U);
}

// A creation killed before its rename leaves its fresh key beside where the key goes; the next
// creation, its key in place, removes it. Only this key's fresh files go: another key's, or a file
// not named as a fresh key, stay.
TEST_F(SecureEnclaveTest, TheFirstKeyCreatedRemovesTheFreshKeysAKilledCreatorLeft) {
    const std::string path = detail::deviceKeyPath();
    const std::string directory = path.substr(0, path.find_last_of('/'));
    ::mkdir(home_.applicationSupport().c_str(), 0700);
    // Asserting that the directory is new proves that no key has been created in this home yet, so
    // the creation below is the first.
    ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);
    const std::vector<std::string> leftovers{path + ".new-0123456789abcdef", path + ".new-fedcba9876543210"};
    // The first name has the right stem but a suffix that is not sixteen hex digits; the second
    // has such a suffix but another key's stem.
    const std::vector<std::string> kept{path + ".new-notafreshkey", directory + "/.keychain-key.new-0123456789abcdef"};
    for (const std::string& file : leftovers) testing::writeTextFile(file, "", 0600);
    for (const std::string& file : kept) testing::writeTextFile(file, "", 0600);

    MlDsa65EnclaveKey::create();
    struct stat status {};
    EXPECT_EQ(stat(path.c_str(), &status), 0);
    for (const std::string& file : leftovers) EXPECT_NE(stat(file.c_str(), &status), 0) << file;
    for (const std::string& file : kept) EXPECT_EQ(stat(file.c_str(), &status), 0) << file;
}

// Restored keys are kept expanded, a few at a time: more keys than are kept, restored in turn and
// again, each still signs and decapsulates as its own.
TEST_F(SecureEnclaveTest, MoreRestoredKeysThanAreKeptEachStayTheirOwn) {
    std::vector<MlDsa65EnclaveKey> signers;
    std::vector<MlKem768EnclaveKey> unwraps;
    // Two more keys of each kind than the cache has entries, so they cannot all be held at once.
    for (std::size_t i = 0; i < detail::kRestoredKeyCacheEntries + 2; ++i) {
        signers.push_back(MlDsa65EnclaveKey::create());
        unwraps.push_back(MlKem768EnclaveKey::create());
    }
    Bytes message = bytesOf("session");
    // The second round comes back to each key after all the others have been restored, so a
    // mixed-up or wrongly reused entry would show as a signature or secret that does not match.
    for (int round = 0; round < 2; ++round) {
        for (std::size_t i = 0; i < signers.size(); ++i) {
            SCOPED_TRACE(std::to_string(round) + "/" + std::to_string(i));
            MlDsa65EnclaveKey signer = MlDsa65EnclaveKey::restore(signers[i].dataRepresentation());
            EXPECT_EQ(signer.publicKey(), signers[i].publicKey());
            EXPECT_TRUE(crypto::mlDsa65Verify(signers[i].publicKey(), message, signer.sign(message)));
            MlKem768EnclaveKey unwrap = MlKem768EnclaveKey::restore(unwraps[i].dataRepresentation());
            crypto::MlKem768Encapsulation sent = crypto::mlKem768Encapsulate(unwraps[i].publicKey());
            EXPECT_EQ(unwrap.decapsulate(sent.ciphertext).bytes(), sent.sharedSecret.bytes());
        }
    }
}

TEST_F(SecureEnclaveTest, ForeignOrAlteredRepresentationsFail) {
    MlDsa65EnclaveKey signer = MlDsa65EnclaveKey::create();
    MlKem768EnclaveKey unwrap = MlKem768EnclaveKey::create();
    const Bytes signerBytes = signer.dataRepresentation();

    expectEnclaveError([&] { MlKem768EnclaveKey::restore(signerBytes); }, SecureEnclaveErrorCode::wrongAlgorithm);
    expectEnclaveError([&] { MlDsa65EnclaveKey::restore(unwrap.dataRepresentation()); },
                       SecureEnclaveErrorCode::wrongAlgorithm);

    struct Flip {
        std::size_t position;
        SecureEnclaveErrorCode code;
    };
    // Changes in the header are told apart by their own codes, while nonce, seed and tag all fail
    // as not authentic. Position 30 lies within the sealed seed and 66 is the last byte of the
    // tag.
    for (Flip flip : {Flip{0, SecureEnclaveErrorCode::malformedRepresentation},   // magic
                      Flip{4, SecureEnclaveErrorCode::malformedRepresentation},   // version
                      Flip{5, SecureEnclaveErrorCode::wrongAlgorithm},            // algorithm id
                      Flip{6, SecureEnclaveErrorCode::malformedRepresentation},   // access control
                      Flip{7, SecureEnclaveErrorCode::representationNotAuthentic},   // nonce
                      Flip{30, SecureEnclaveErrorCode::representationNotAuthentic},  // sealed seed
                      Flip{66, SecureEnclaveErrorCode::representationNotAuthentic}}) {  // tag
        SCOPED_TRACE("byte " + std::to_string(flip.position));
        // A fresh copy each time, so exactly one byte differs from the valid representation.
        Bytes altered = signerBytes;
        // Id 1 xor 3 is 2: the other algorithm.
        altered[flip.position] ^= flip.position == 5 ? 0x03 : 0x01;
        expectEnclaveError([&] { MlDsa65EnclaveKey::restore(altered); }, flip.code);
    }
    Bytes unknownAlgorithm = signerBytes;
    // 9 is neither of the two known ids, so this is malformed, whereas a known id of the other
    // kind gives wrongAlgorithm.
    unknownAlgorithm[5] = 9;
    expectEnclaveError([&] { MlDsa65EnclaveKey::restore(unknownAlgorithm); },
                       SecureEnclaveErrorCode::malformedRepresentation);
    expectEnclaveError([&] { MlDsa65EnclaveKey::restore(Bytes(signerBytes.begin(), signerBytes.end() - 1)); },
                       SecureEnclaveErrorCode::malformedRepresentation);
    expectEnclaveError([&] { MlDsa65EnclaveKey::restore({}); }, SecureEnclaveErrorCode::malformedRepresentation);

    // The same device key file on another machine.
    setMachineIdentifierForTesting(std::string("0123456789abcdef0123456789abcdef"));
    expectEnclaveError([&] { MlDsa65EnclaveKey::restore(signerBytes); },
                       SecureEnclaveErrorCode::representationNotAuthentic);
    setMachineIdentifierForTesting(std::nullopt);
    // This success also matters for the next step: the same bytes have now been restored once, and
    // must still be refused when the device key changes.
    EXPECT_EQ(MlDsa65EnclaveKey::restore(signerBytes).publicKey(), signer.publicKey());

    // Another device key on this machine.
    replaceDeviceKey(std::string(32, 'k'));
    expectEnclaveError([&] { MlDsa65EnclaveKey::restore(signerBytes); },
                       SecureEnclaveErrorCode::representationNotAuthentic);
    expectEnclaveError([&] { MlKem768EnclaveKey::restore(unwrap.dataRepresentation()); },
                       SecureEnclaveErrorCode::representationNotAuthentic);
}

TEST_F(SecureEnclaveTest, UnsafeDeviceKeyFilesAreRefused) {
    ASSERT_TRUE(isAvailable());  // creates the key and its directory
    std::string path = detail::deviceKeyPath();
    struct Case {
        const char* name;
        std::function<void()> prepare;
    };
    // Each case spoils one thing: the first has the right size but mode 0644, the second is one
    // byte short of 32, and the link leads to a file of the right size.
    std::vector<Case> cases = {
        {"readable by others", [&] { replaceDeviceKey(std::string(32, 'a'), 0644); }},
        {"wrong size", [&] { replaceDeviceKey(std::string(31, 'a')); }},
        {"symbolic link",
         [&] {
             std::string target = home_.path() + "/elsewhere";
             testing::writeTextFile(target, std::string(32, 'a'));
             unlink(path.c_str());
             ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
         }},
        {"directory",
         [&] {
             unlink(path.c_str());
             ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare();
        EXPECT_FALSE(isAvailable());
        EXPECT_FALSE(platformCustodyAvailable());
        // Asked after isAvailable, this also shows that the earlier checks did not quietly replace
        // the bad entry with a new key.
        expectEnclaveError([] { MlDsa65EnclaveKey::create(); }, SecureEnclaveErrorCode::deviceKeyUnavailable);
        // rmdir clears the directory case and unlink the others, so one of the two calls is
        // expected to fail. For the link, unlink removes the link and leaves its target. The path
        // must be empty for the creation after the loop.
        rmdir(path.c_str());
        unlink(path.c_str());
    }
    // Removed, it is created afresh.
    EXPECT_TRUE(isAvailable());
}

TEST_F(SecureEnclaveTest, TestSwitchMakesTheEnclaveUnavailable) {
    EXPECT_TRUE(isAvailable());
    EXPECT_TRUE(platformCustodyAvailable());
    // Made before the switch is thrown, so the restore below is given a valid representation and
    // can fail for the switch alone.
    MlKem768EnclaveKey unwrap = MlKem768EnclaveKey::create();
    setUnavailableForTesting(true);
    EXPECT_FALSE(isAvailable());
    EXPECT_FALSE(platformCustodyAvailable());
    expectEnclaveError([] { MlDsa65EnclaveKey::create(); }, SecureEnclaveErrorCode::unavailable);
    expectEnclaveError([&] { MlKem768EnclaveKey::restore(unwrap.dataRepresentation()); },
                       SecureEnclaveErrorCode::unavailable);
    setUnavailableForTesting(false);
    EXPECT_TRUE(isAvailable());
}

TEST_F(SecureEnclaveTest, KeyOperationsRefuseInputsOfTheWrongShape) {
    MlKem768EnclaveKey unwrap = MlKem768EnclaveKey::create();
    // An ML-KEM-768 ciphertext is 1088 bytes, so this is one byte short.
    expectEnclaveError([&] { unwrap.decapsulate(Bytes(1087, 0)); }, SecureEnclaveErrorCode::invalidInput);
    MlDsa65EnclaveKey signer = MlDsa65EnclaveKey::create();
    // ML-DSA allows a context of at most 255 bytes: 256 is refused here, and 255 signs and
    // verifies below. The message is empty in both, which is valid input.
    expectEnclaveError([&] { signer.sign({}, Bytes(256, 0)); }, SecureEnclaveErrorCode::invalidInput);
    EXPECT_TRUE(crypto::mlDsa65Verify(signer.publicKey(), {}, signer.sign({}, Bytes(255, 0)), Bytes(255, 0)));
}

// Outside the fixture, so it runs without a temporary home.
TEST(SecureEnclaveSelfTest, PassesOnThisBuild) { EXPECT_TRUE(detail::runSelfTest()); }

}  // namespace
}  // namespace corvane::secure_enclave
