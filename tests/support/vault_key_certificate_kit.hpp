#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/crypto/p256.hpp"
#include "platform/json/json.hpp"

namespace corvane::testing {

// Issues what the core and the signer device would for one vault: vault-key certificates signed
// with a throw-away P-256 signer-device key, chained by their hashes.
class VaultKeyCertificateKit {
public:
    VaultKeyCertificateKit();

    crypto::P256PrivateKey signerKey;
    std::string vaultID = "vault_kit";
    std::string signerDeviceID = "device_signer_kit";
    std::string signerKind = "authorizer_device";

    // The signer fields a record keeps from its invitation: vault_id, signer_device_id,
    // signer_key_id, signer_key_fingerprint, signer_public_key.
    Json recordSignerFields() const;
    // The five-key `signer` object for this kit's key.
    Json signer() const;

    // An unsigned certificate; `previousHash` empty for a genesis certificate.
    Json unsignedCertificate(std::int64_t sequence, std::int64_t epoch, std::int64_t minimum,
                             const std::string& previousHash, const Json& holders = Json::array()) const;
    // Adds the signature over the canonical JSON of the certificate as given.
    Json sign(Json certificate) const;
    Json certificate(std::int64_t sequence, std::int64_t epoch, std::int64_t minimum,
                     const std::string& previousHash, const Json& holders = Json::array()) const {
        return sign(unsignedCertificate(sequence, epoch, minimum, previousHash, holders));
    }
    // Certificates 1..count, each continuing the one before at epoch = minimum = 1.
    std::vector<Json> chain(std::int64_t count) const;
    // The certificate that continues `previous` (sequence + 1, its hash), at the given epochs.
    Json next(const Json& previous, std::int64_t epoch, std::int64_t minimum, const Json& holders = Json::array()) const;

    static std::string hash(const Json& certificate);
    static Json pinOf(const Json& certificate);
};

}  // namespace corvane::testing
