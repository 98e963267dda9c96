#pragma once

#include <cstdint>
#include <string>

#include "platform/bytes.hpp"
#include "platform/crypto/ml_dsa.hpp"
#include "platform/json/json.hpp"
#include "platform/secure_enclave/secure_enclave.hpp"
#include "tests/support/vault_key_certificate_kit.hpp"

namespace corvane::testing {

// An enrolled Mac's active exact-use custody, made of throw-away keys: the enclave unwrap key, a
// machine identity key (ML-DSA-65) and the vault's signer device (through `certificates`), with one
// vault key wrapped for this machine and the certificate that lists the wrap. Make it inside a
// TemporaryHome: the enclave key is sealed under that home's device key.
class ExactUseCustodyKit {
public:
    ExactUseCustodyKit();

    VaultKeyCertificateKit certificates;
    secure_enclave::MlKem768EnclaveKey unwrapKey;
    crypto::MlDsa65KeyPair machineKey;
    std::string seededMachineID = "seeded_machine_" + std::string(64, 'e');
    SecretBytes vaultKey;
    std::int64_t epoch = 1;

    // The active exact-use state naming these keys (no pins or wraps yet: the first certificate
    // verified pins the vault).
    Json state() const;
    // Saves state() as the exact-use state item.
    void install() const;

    std::string machineKeyFingerprint() const;
    std::string unwrapKeyFingerprint() const;
    // Signs as the machine identity key does.
    Bytes signAsMachine(const Bytes& message) const;

    // The vault key wrapped for this machine at `epoch`, as the core sends it.
    Json wrappedVaultKey() const;
    // This machine's holder entry for the wrap.
    Json holderEntry(const Json& wrap) const;
    // The genesis certificate of `epoch` listing the wrap.
    Json certificateListing(const Json& wrap) const;

    // One wrap and its certificate, made once, so that every package of a test names the same
    // certificate (a second genesis certificate would contradict the pin the first one set).
    Json currentWrap;
    Json currentCertificate;
};

}  // namespace corvane::testing
