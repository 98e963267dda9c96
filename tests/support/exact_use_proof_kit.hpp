#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/json/json.hpp"
#include "tests/support/exact_use_custody_kit.hpp"

namespace corvane::testing {

// Authorizes delivery payloads as the actuator does when it accepts a delivery job: it signs the
// native exact-use proof with the custody kit's machine key and adds the proof, its hash, the
// controller destination of an in-app browser delivery and one open request per package. The
// pending-grant values a real actuator copies from its request proof are fixed knobs here.
class ExactUseProofKit {
public:
    explicit ExactUseProofKit(const ExactUseCustodyKit& custody) : custody_(custody) {}

    std::int64_t profileStoreGeneration = 4;
    std::string profileStoreSHA256 = std::string(64, 'b');
    std::string helperSessionEpoch = std::string(32, 'f');
    std::string requestNonce = std::string(32, 'c');
    std::string nativeMachineRequestProofSHA256 = std::string(64, 'd');
    // The pending grant's expiry; none: ten minutes after now.
    std::optional<std::int64_t> pendingExpiresAtEpochMs;
    // The admission binding of the browser worker's browser; none for the pollers' deliveries.
    std::optional<Json> browserAdmission;

    // The authorized copy of `payload` for the job, signed now (the installed clock).
    Json authorize(const Json& payload, const std::string& jobID) const;

    // The proof body with its machine signature over the body's canonical JSON.
    Json sign(Json body) const;
    // The authorized payload with its proof body changed by `edit` and signed again, the new proof
    // and hash installed in the payload and in every open request.
    Json reissued(const Json& authorizedPayload, const std::function<void(Json& body)>& edit) const;
    // The payload with `proof` installed wherever the authorized payload carries its proof.
    static Json withProof(Json authorizedPayload, const Json& proof);

private:
    const ExactUseCustodyKit& custody_;
};

// The eleven-key open request for one package's sources under `proof`.
Json exactUseOpenRequest(const Json& use, const std::string& bindingName, const Json& proof);

// A browser admission binding "corvane.browser_extension_admission.v1" with its digest.
Json browserAdmissionBinding(std::int64_t browserPID = 4242,
                             std::int64_t browserStartEpochNanoseconds = 1'790'000'000'000'000'000,
                             const Json& artifactScope = Json{{"extension_id", "kit"}});

}  // namespace corvane::testing
