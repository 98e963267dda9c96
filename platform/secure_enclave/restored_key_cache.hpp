#pragma once

// Restored enclave keys kept in their expanded form. The machine identity key signs every session,
// request proof and exact-use proof, and the vault-key unwrapping key decapsulates on every
// release; re-deriving the key pair and expanding its matrix on each restore cost more than the
// signature itself. A representation is still opened (authenticated under the device key) on every
// restore; only what follows from an opened seed is kept.
//
// Thread contract: one process-wide cache, its own lock held only while the table is read or
// changed, never while a key is derived. Entries are shared, immutable key objects; an evicted
// entry's secret parts are wiped when its last user lets it go.

#include <cstddef>
#include <functional>
#include <memory>

#include "platform/bytes.hpp"
#include "platform/crypto/ml_dsa.hpp"
#include "platform/crypto/ml_kem.hpp"

namespace corvane::secure_enclave::detail {

// A process holds one machine identity key and one unwrapping key, and briefly a replaced one
// during rebinding or reset; four entries per algorithm cover that with room for tests' keys.
inline constexpr std::size_t kRestoredKeyCacheEntries = 4;

struct RestoredSigningKey {
    Bytes publicKey;
    crypto::MlDsa65SigningKey signingKey;
};

struct RestoredDecapsulationKey {
    Bytes publicKey;
    crypto::MlKem768DecapsulationKey decapsulationKey;
};

// The key of this opened representation: from the cache, or made by `derive` (called without the
// lock) and kept, the least recently used entry giving way.
std::shared_ptr<const RestoredSigningKey> restoredSigningKey(
    const Bytes& representation, const std::function<std::shared_ptr<const RestoredSigningKey>()>& derive);
std::shared_ptr<const RestoredDecapsulationKey> restoredDecapsulationKey(
    const Bytes& representation, const std::function<std::shared_ptr<const RestoredDecapsulationKey>()>& derive);

}  // namespace corvane::secure_enclave::detail
