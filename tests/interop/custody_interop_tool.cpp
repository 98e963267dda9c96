// Our side of the custody cross-check (custody_envelopes.check.mjs). Reads one JSON request on
// standard input and writes one JSON answer.
//
//   seal:      {payload, publicKeyText, keyID, aad} -> {envelope}: our hybrid envelope
//   machine:   {} -> {state}: a new enclave unwrap key as an active exact-use state holds it
//   openWrap:  {wrap, state, vaultID, epoch} -> {vaultKey} (hex) or {error} ("domain#code")
//
// The enclave's device key lives in the application-support directory of the environment the
// check gives, so the key made by "machine" opens again in "openWrap".
#include <string>

#include "actuator/custody/hybrid_envelope.hpp"
#include "actuator/custody/vault_key_wraps.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "platform/corvane_error.hpp"
#include "platform/secure_enclave/secure_enclave.hpp"
#include "tests/interop/interop_tool.hpp"

namespace {

using corvane::Json;

Json machine() {
    auto key = corvane::secure_enclave::MlKem768EnclaveKey::create();
    std::string fingerprint = corvane::sha256Hex(key.publicKey());
    return Json{{"state",
                 Json{{"version", 1},
                      {"state", "active"},
                      {"seeded_machine_id", "seeded_machine_" + std::string(64, 'c')},
                      {"key_representation", corvane::useEncode(key.dataRepresentation())},
                      {"public_key", corvane::standardBase64Encode(key.publicKey())},
                      {"key_fingerprint", fingerprint},
                      {"key_id", fingerprint.substr(0, 16)},
                      {"key_version", 1}}}};
}

Json openWrap(const Json& request) {
    try {
        corvane::SecretBytes vaultKey =
            corvane::useOpenWrappedVaultKey(request.at("wrap"), request.at("state"),
                                            request.at("vaultID").get<std::string>(), request.at("epoch").get<std::int64_t>());
        return Json{{"vaultKey", corvane::hexEncode(vaultKey.bytes())}};
    } catch (const corvane::CorvaneError& error) {
        return corvane::interop::errorAnswer(error);
    }
}

}  // namespace

int main() {
    return corvane::interop::runInteropTool(
        "custody interop tool",
        {{"seal",
          [](const Json& request) {
              return Json{{"envelope", corvane::useHybridEnvelope(request.at("payload"),
                                                                  request.at("publicKeyText").get<std::string>(),
                                                                  request.at("keyID"), request.at("aad"))}};
          }},
         {"machine", [](const Json&) { return machine(); }},
         {"openWrap", openWrap}});
}
