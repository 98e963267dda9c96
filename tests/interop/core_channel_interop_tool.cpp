// Our side of the local channel cross-check (local_channel_registration.check.mjs). Reads one JSON
// request on standard input and answers one JSON object, as this process is the caller:
//   {"operation": "connect", "signer_public_key", "intent"}: stores an active lifecycle record
//     naming the check's signer-device key (once per home), then answers {connect_body, lifecycle};
//   {"operation": "install", "authorization"}: installs the approved profile for this process and
//     answers {profile, approved_profiles}.
// A refusal answers {error} ("domain#code"). The keychain and the enclave live in the
// application-support directory of the environment the check gives.
#include <iostream>
#include <iterator>
#include <string>

#include "actuator/core_channel/local_channel_registration.hpp"
#include "actuator/core_channel/peer_identity.hpp"
#include "actuator/core_channel/profile_installation.hpp"
#include "actuator/custody/active_lifecycle_gate.hpp"
#include "actuator/foundation/lifecycle_store.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "platform/corvane_error.hpp"
#include "tests/support/profile_authorization_kit.hpp"

int main() {
    using corvane::Json;
    std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    const Json request = Json::parse(input);
    const corvane::PeerIdentity peer =
        corvane::requesterRuntimePeerIdentity(corvane::kRequesterPeerTransportAuthenticatedXPC);
    Json answer;
    try {
        if (request.at("operation") == "connect") {
            if (!corvane::loadRequesterLifecycleRecordIfPresent()) {
                auto signerKey = corvane::standardBase64Decode(request.at("signer_public_key").get<std::string>());
                corvane::storeRequesterLifecycleRecordAtomically(corvane::testing::activeRecordNamingSigner(signerKey.value()));
            }
            const Json lifecycle = corvane::activeRequesterLifecycle();
            answer["connect_body"] = corvane::requesterProfileEnrollmentBody(request.at("intent"), peer, lifecycle);
            answer["lifecycle"] = lifecycle;
        } else {
            answer["profile"] = corvane::installApprovedRequesterProfile(request.at("authorization"), peer);
            answer["approved_profiles"] = corvane::activeRequesterLifecycle().at("approved_profiles");
        }
    } catch (const corvane::CorvaneError& error) {
        answer = Json{{"error", error.domain() + "#" + std::to_string(error.code())}};
    }
    std::cout << corvane::canonicalJSONText(answer) << "\n";
    return 0;
}
