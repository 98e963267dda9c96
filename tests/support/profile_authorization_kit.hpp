#pragma once

#include <optional>
#include <string>

#include "actuator/runtime/runtime_measurement.hpp"
#include "platform/crypto/p256.hpp"
#include "platform/json/json.hpp"

namespace corvane::testing {

// A complete active record naming `signerKey` (X9.63) as the signer device, pinning the measured
// runtime (default: made-up runtime pins of the right shape); the machine identity key is
// installed in custody when none is.
Json activeRecordNamingSigner(const Bytes& signerKey, const std::optional<RequesterMeasuredRuntime>& measured = std::nullopt);

// The core's side of a requester profile enrollment: the vault's signer-device key (the
// authorizer's P-256 key), an active lifecycle record that names it, and the trusted operation
// authorizations it signs, issued relative to the installed clock.
class ProfileAuthorizationKit {
public:
    ProfileAuthorizationKit();

    crypto::P256PrivateKey authorizer;

    // activeRecordNamingSigner with the authorizer's key.
    Json activeRecord() const;
    // The same, stored through the lifecycle store; gives the record stored.
    Json storeActiveRecord() const;

    // The 22 signed keys of an authorization for the profile and actor, approving `callerGuard`
    // for the enrollment: issued now, expiring in ten minutes, the operation holding the same
    // guard and hashed into "operation_hash". `lifecycle` supplies the record's bindings.
    Json fields(const Json& lifecycle, const std::string& profileId, const std::string& actorId,
                const Json& callerGuard) const;
    // Sets "operation_hash" again after a test edited the operation.
    static void rehash(Json& fields);
    // The fields with "signature": the authorizer's DER signature over their canonical JSON, in
    // standard base64.
    Json sign(const Json& fields) const;
    // The same signature spelled with the other s of the curve order, (r, n-s): it verifies too.
    static std::string withTheOtherS(const std::string& signature);
};

}  // namespace corvane::testing
