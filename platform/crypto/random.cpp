/*
 * Fills buffers from OpenSSL's random generator and throws when it fails, so a caller never goes
 * on with a partly filled buffer.
 */
#include "platform/crypto/random.hpp"

#include <openssl/rand.h>

#include <atomic>
#include <climits>

#include "platform/crypto/crypto_error.hpp"

namespace corvane::crypto {

namespace {
// Stays false unless the test-only setter changes it.
std::atomic<bool> forcedFailure{false};
}

// A count of zero draws nothing, yet a forced failure still throws.
void secureRandomFill(std::uint8_t* data, std::size_t count) {
    if (forcedFailure.load()) throwCryptoError(CryptoErrorCode::randomSourceFailed, "secure random source failed");
    while (count > 0) {
        // RAND_bytes takes an int count; large requests go in slices.
        int slice = count > INT_MAX ? INT_MAX : static_cast<int>(count);
        if (RAND_bytes(data, slice) != 1) {
            throwCryptoError(CryptoErrorCode::randomSourceFailed, "secure random source failed");
        }
        // A 3 GiB request takes two rounds: 2147483647 bytes, then 1073741825.
        data += slice;
        count -= static_cast<std::size_t>(slice);
    }
}

Bytes secureRandomBytes(std::size_t count) {
    Bytes out(count);
    secureRandomFill(out.data(), out.size());
    return out;
}

#ifdef CORVANE_TESTING
void setRandomSourceFailureForTesting(bool fail) { forcedFailure.store(fail); }
#endif

}  // namespace corvane::crypto
