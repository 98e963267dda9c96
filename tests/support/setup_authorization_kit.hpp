#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/crypto/p256.hpp"
#include "platform/json/json.hpp"
#include "tests/support/vault_key_certificate_kit.hpp"

namespace corvane::testing {

// What the core answers when it approves the enrollment of this Mac: the enrollment authorization,
// signed by the vault's signer-device key, bound to one pending lifecycle record and (for the
// unwrap key) one pending exact-use state, with the first vault-key certificate and wrap. Tests
// change `fields` or the certificate knobs, then ask for the signed object.
class SetupAuthorizationKit {
public:
    // `signerKey` is the signer device's key that the setup's invitation names. Without an
    // exact-use state the unwrap key descriptor is made from the pending record's unwrap key.
    SetupAuthorizationKit(const crypto::P256PrivateKey& signerKey, const Json& pending,
                          const Json& exactUseState = nullptr);

    // The 25 signed keys; `vault_key_certificate` and `initial_wrapped_vault_key` included.
    Json fields;
    // Replaces the signature as written; `omitSignature` leaves it out.
    std::optional<std::string> signatureText;
    bool omitSignature = false;

    // The certificate issuer, keyed with the signer key, for the pending record's vault.
    VaultKeyCertificateKit certificates;

    // This Mac's holder entry for the given wrap: the seeded machine id, the unwrap key's id and
    // fingerprint, version 1, the unwrap algorithm, the wrap's digest.
    Json holderEntry(const Json& wrap) const;
    // Replaces the certificate (and keeps the wrap): this Mac's holder entry, signed.
    void useCertificate(std::int64_t sequence, std::int64_t epoch, std::int64_t minimum,
                        const std::string& previousHash = "");

    // `fields` with the signature over their canonical JSON.
    Json authorization() const;
    // The activation request of the exact-use side: the authorization and the seeded machine id.
    Json activationRequest() const;
    std::string seededMachineID() const;

private:
    Json pending_;
    Json unwrap_;
};

}  // namespace corvane::testing
