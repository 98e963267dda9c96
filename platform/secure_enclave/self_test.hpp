#pragma once

#include <string>

namespace corvane::secure_enclave::detail {

// Known-answer and pairwise checks of ML-KEM-768 and ML-DSA-65 from fixed seeds: key generation,
// deterministic encapsulation and signing must give the recorded digests, decapsulation must open
// the encapsulation and reject a changed one, and verification must accept the signature and refuse
// a changed one. False on any difference.
bool runSelfTest();

// The digest of the known-answer outputs, hex; the recorded values are checked against it.
std::string selfTestDigestHex();

}  // namespace corvane::secure_enclave::detail
