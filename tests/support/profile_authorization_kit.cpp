/*
 * Makes lifecycle records and the signed enrollment authorizations that match them. A kit holds
 * one freshly generated P-256 key: activeRecord() names it as the signer, fields() copies the
 * identities of such a record into an unsigned authorization, and sign() adds a signature by the
 * same key. A test can change the fields between those two steps, calling rehash() after a change
 * to the operation. withTheOtherS() turns a finished signature into a different one that is
 * equally valid.
 */
#include "tests/support/profile_authorization_kit.hpp"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/obj_mac.h>

#include <memory>
#include <optional>
#include <stdexcept>

#include "actuator/foundation/lifecycle_store.hpp"
#include "actuator/foundation/process_constants.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "platform/clock/clock.hpp"
#include "tests/support/runtime_custody.hpp"

namespace corvane::testing {

namespace {

// How long the kit's authorizations stay valid: well inside the hour the actuator accepts.
constexpr std::int64_t kAuthorizationLifetimeMillis = 600'000;

// Runtime pins of the right shape; no runtime is measured against them here.
RequesterMeasuredRuntime madeUpRuntime() {
    RequesterMeasuredRuntime measured;
    measured.runtimeDigest = "test-runtime-digest";
    // Each hash repeats its own hex letter, so no two of them are equal and a mix-up of fields
    // shows.
    measured.runtimeManifestSHA256 = std::string(64, 'a');
    measured.receiptCarrierSHA256 = std::string(64, 'b');
    measured.receiptCarrierCdhash = std::string(40, 'c');
    measured.receiptResourceSHA256 = std::string(64, 'd');
    return measured;
}

}  // namespace

Json activeRecordNamingSigner(const Bytes& signerKey, const std::optional<RequesterMeasuredRuntime>& measured) {
    Json record = activeRecordPinning(measured.value_or(madeUpRuntime()), signerKey);
    // The key id is the first 16 characters of the fingerprint; fields() copies both from the
    // record, so they have to agree.
    record["signer_key_id"] = textField(record, "signer_key_fingerprint").substr(0, 16);
    return record;
}

// Each kit has its own key, so a record from one kit does not fit an authorization signed by
// another.
ProfileAuthorizationKit::ProfileAuthorizationKit() : authorizer(crypto::P256PrivateKey::generate()) {}

Json ProfileAuthorizationKit::activeRecord() const { return activeRecordNamingSigner(authorizer.publicKeyX963()); }

Json ProfileAuthorizationKit::storeActiveRecord() const {
    Json record = activeRecord();
    storeRequesterLifecycleRecordAtomically(record);
    return record;
}

Json ProfileAuthorizationKit::fields(const Json& lifecycle, const std::string& profileId, const std::string& actorId,
                                     const Json& callerGuard) const {
    // One clock reading serves both times, which puts the expiry exactly 600,000 ms after the
    // issue.
    const std::int64_t now = currentClock().wallMilliseconds();
    // Made once, because the same id goes both at the top level and inside the operation.
    const std::string enrollmentId = "enrollment-" + randomNonceHex(4);
    Json fields{
        {"type", "corvane.trusted_operation_authorization.v1"},
        {"version", 1},
        {"capability_kind", "requester_profile_enrollment"},
        {"decision", "approve_once"},
        {"tenant_id", lifecycle.at("tenant_id")},
        {"vault_id", lifecycle.at("vault_id")},
        {"core_base_url", lifecycle.at("core_base_url")},
        {"seeded_machine_id", lifecycle.at("seeded_machine_id")},
        {"signer_device_id", lifecycle.at("signer_device_id")},
        {"signing_key_id", lifecycle.at("signer_key_id")},
        {"signing_key_fingerprint", lifecycle.at("signer_key_fingerprint")},
        {"issued_at_epoch_ms", now},
        {"expires_at_epoch_ms", now + kAuthorizationLifetimeMillis},
        {"nonce", randomNonceHex()},
        {"enrollment_id", enrollmentId},
        {"request_id", "request-" + randomNonceHex(4)},
        {"approval_id", "approval-" + randomNonceHex(4)},
        {"client_profile_id", profileId},
        {"local_channel_actor_id", actorId},
        {"caller_guard", callerGuard},
        {"operation",
         Json{{"effect_type", "local_channel_actor_enrollment"},
              {"enrollment_id", enrollmentId},
              {"client_profile_id", profileId},
              {"local_channel_actor_id", actorId},
              {"caller_guard", callerGuard}}},
    };
    rehash(fields);
    return fields;
}

// The hash covers only `operation`, so changes to other members do not need it. Call it before
// sign(), which also signs the hash.
void ProfileAuthorizationKit::rehash(Json& fields) {
    fields["operation_hash"] = sha256Hex(canonicalJSONData(fields.at("operation")));
}

// The signature covers `fields` as given, without the member added here. Nothing is checked, so a
// test can sign altered fields too; a signature already in `fields` would become part of the
// signed bytes.
Json ProfileAuthorizationKit::sign(const Json& fields) const {
    Json authorization = fields;
    authorization["signature"] = standardBase64Encode(authorizer.signDer(canonicalJSONData(fields)));
    return authorization;
}

// In ECDSA, (r, s) and (r, n - s) both verify for the same message and key, n being the order of
// the curve's group. With a toy order of 13, s = 4 becomes 9, and a second call brings back 4. The
// result therefore differs in its bytes but still verifies.
std::string ProfileAuthorizationKit::withTheOtherS(const std::string& signature) {
    const std::optional<Bytes> der = standardBase64Decode(signature);
    if (!der) throw std::invalid_argument("not base64");
    // d2i_ECDSA_SIG moves the pointer it is given, so it gets a separate one.
    const unsigned char* cursor = der->data();
    std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> parsed(
        d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(der->size())), &ECDSA_SIG_free);
    std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)> group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1),
                                                             &EC_GROUP_free);
    if (!parsed || !group) throw std::invalid_argument("not a P-256 DER signature");
    const BIGNUM* r = nullptr;
    const BIGNUM* s = nullptr;
    ECDSA_SIG_get0(parsed.get(), &r, &s);
    BIGNUM* otherS = BN_new();
    // `r` still belongs to `parsed`. ECDSA_SIG_set0 frees the old values and takes over the new
    // ones, so it needs a copy of r.
    BIGNUM* sameR = BN_dup(r);
    if (otherS == nullptr || sameR == nullptr || BN_sub(otherS, EC_GROUP_get0_order(group.get()), s) != 1 ||
        ECDSA_SIG_set0(parsed.get(), sameR, otherS) != 1) {
        // Both numbers still belong to this function here, as ECDSA_SIG_set0 takes them over only
        // when it succeeds; BN_free accepts null.
        BN_free(otherS);
        BN_free(sameR);
        throw std::runtime_error("OpenSSL failed");
    }
    unsigned char* encoded = nullptr;
    // Given a null pointer, OpenSSL allocates the buffer itself, so it is copied and then released
    // with OPENSSL_free.
    const int length = i2d_ECDSA_SIG(parsed.get(), &encoded);
    if (length <= 0) throw std::runtime_error("OpenSSL failed");
    const Bytes reencoded(encoded, encoded + length);
    OPENSSL_free(encoded);
    return standardBase64Encode(reencoded);
}

}  // namespace corvane::testing
