/*
 * Gives the crypto code one way to fail: throwCryptoError wraps a code and a description in a
 * CorvaneError under one shared domain.
 */
#pragma once

#include "platform/corvane_error.hpp"

namespace corvane::crypto {

inline constexpr const char* kCryptoErrorDomain = "CorvaneCrypto";

// Stable codes of the "CorvaneCrypto" domain (listed in docs/platform.md).
enum class CryptoErrorCode : std::int64_t {
    malformedKey = 1,
    malformedSignature = 2,
    operationFailed = 3,
    randomSourceFailed = 4,
    invalidLength = 5,
    authenticationFailed = 6,
};

// Being noreturn, it needs no return statement after it.
[[noreturn]] inline void throwCryptoError(CryptoErrorCode code, const std::string& description) {
    throw CorvaneError(kCryptoErrorDomain, static_cast<std::int64_t>(code), description);
}

}  // namespace corvane::crypto
