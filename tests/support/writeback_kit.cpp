/*
 * Supplies a matching pair of fixed JSON samples, a sealed package and the job payload that plans
 * its writeback. Both name "item-1" at revision 4 and epoch 1, so a change to one of these values
 * in one sample must be made in the other. The vault comes from the kit, which must be the same
 * for both.
 */
#include "tests/support/writeback_kit.hpp"

#include <string>

#include "actuator/foundation/process_constants.hpp"

namespace corvane::testing {

Json sampleWritebackPackage(const VaultKeyCertificateKit& kit) {
    // Nothing is encrypted here: nonces, ciphertext and wrapped key are constant texts, so the
    // package serves code that checks or carries its fields, not code that opens it.
    return Json{{"version", 2},
                {"package_id", "macpkg_0123456789abcdef0123456789abcdef"},
                {"item_id", "item-1"},
                {"field_name", "password"},
                {"item_revision", 4},
                {"custody_mode", "blind_value_release"},
                {"vault_id", kit.vaultID},
                {"algorithm", requesterBlindPackageAlgorithm},
                {"nonce", "bm9uY2U"},
                {"ciphertext", "Y2lwaGVydGV4dA"},
                {"aad", {{"version", 2}}},
                {"wrapped_item_key",
                 {{"vault_id", kit.vaultID},
                  {"vault_key_epoch", 1},
                  {"algorithm", requesterWrappedItemKeyAlgorithm},
                  {"nonce", "d3JhcCBub25jZQ"},
                  {"wrapped_data_key", "a2V5"}}},
                {"created_at_epoch_ms", 1}};
}

Json sampleWritebackPayload(const VaultKeyCertificateKit& kit) {
    // The certificate is signed anew on each call, and its chain is empty because a genesis
    // certificate has no predecessor. The proof hash is 64 times "e": the length of a SHA-256 in
    // hexadecimal, but computed from nothing.
    return Json{{"request_id", "req-1"},
                {"browser_action", "generate_password"},
                {"field_name", " password "},
                {"kind", "login"},
                {"title", "Example"},
                {"safe_metadata", {{"site", "example.test"}}},
                {"writeback_plan",
                 {{"vault_key_certificate", kit.certificate(1, 1, 1, "")},
                  {"vault_key_certificate_chain", Json::array()},
                  {"item_id", "item-1"},
                  {"item_revision", 4},
                  {"operation", "update"},
                  {"vault_key_epoch", 1},
                  {"previous_revision_proof_hash", std::string(64, 'e')}}}};
}

}  // namespace corvane::testing
