#pragma once

#include "platform/bytes.hpp"

namespace corvane::crypto {

// Fills from the kernel's secure random source through OpenSSL; throws "CorvaneCrypto" code 4
// when the source fails.
Bytes secureRandomBytes(std::size_t count);
void secureRandomFill(std::uint8_t* data, std::size_t count);

#ifdef CORVANE_TESTING
// Makes every draw fail until switched back, so the fallbacks of the callers can be shown.
void setRandomSourceFailureForTesting(bool fail);
#endif

}  // namespace corvane::crypto
