/*
 * Moves the exact-use state from pending to active on the strength of a signed enrollment
 * authorization. The checks compare the authorization with what preparation stored, verify it with
 * the signer key from that state, and then match the vault-key certificate and its wrapped key to
 * this setup's unwrap key. They run under the setup mutex and the state lock, so the state that
 * was checked is the one that gets replaced. Changes collect in a local copy that is saved once,
 * at the end. Since only a pending state is accepted, repeating an activation that succeeded is
 * refused.
 */
#include "actuator/custody/exact_use_activation.hpp"

#include <set>
#include <string>

#include "actuator/custody/enrollment_claim.hpp"
#include "actuator/custody/exact_use_state.hpp"
#include "actuator/custody/setup_authorization.hpp"
#include "actuator/custody/vault_key_certificates.hpp"
#include "actuator/foundation/exact_use_error.hpp"
#include "actuator/foundation/process_constants.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "actuator/foundation/setup_fault_point.hpp"
#include "platform/corvane_error.hpp"
#include "platform/crypto/p256.hpp"

namespace corvane {

namespace {

using enum CorvaneExactUseError;

// The condition is evaluated before the call, so one that reads an optional must test it earlier
// in the same expression or in a previous require.
void require(bool holds, CorvaneExactUseError code) {
    if (!holds) throw exactUseError(code);
}


// Compares the texts useText gives, not the JSON values. The two keys are separate because the
// records name some things differently, such as `ceremony_id` and `ceremony_nonce`.
bool same(const Json& a, std::string_view aKey, const Json& b, std::string_view bKey) {
    return useText(memberOrNull(a, aKey)) == useText(memberOrNull(b, bKey));
}

// The request holds exactly the signed authorization and the machine id the core seeded.
void checkRequestShape(const Json& request) {
    std::set<std::string> keys;
    // A request that is not an object leaves the set empty and so fails the comparison below,
    // which also refuses extra members.
    if (request.is_object()) {
        for (auto it = request.begin(); it != request.end(); ++it) keys.insert(it.key());
    }
    require(keys == std::set<std::string>{"requester_enrollment_authorization", "seeded_machine_id"},
            activationRequestRefused);
}

// The authorization approves this pending setup: the same vault, tenant, ceremony and signer.
void checkAuthorizationBinding(const Json& authorization, const Json& state) {
    require(useText(memberOrNull(authorization, "type")) == kRequesterEnrollmentAuthorizationType,
            activationBindingRefused);
    // An empty optional is unequal to 1, so a version that cannot be read as an integer is
    // refused.
    require(useInt(authorization, "version") == 1, activationBindingRefused);
    require(useText(memberOrNull(authorization, "decision")) == kRequesterEnrollmentDecision, activationBindingRefused);
    require(same(authorization, "vault_id", state, "vault_id"), activationBindingRefused);
    require(same(authorization, "tenant_id", state, "tenant_id"), activationBindingRefused);
    // The claim sent the invitation's nonce as its `ceremony_id`, so the authorization has to
    // bring that same nonce back. An approval of an earlier ceremony with another nonce fails
    // here.
    require(same(authorization, "ceremony_id", state, "ceremony_nonce"), activationBindingRefused);
    require(same(authorization, "signer_device_id", state, "signer_device_id"), activationBindingRefused);
    require(same(authorization, "signing_key_id", state, "signer_key_id"), activationBindingRefused);
    require(same(authorization, "signing_key_fingerprint", state, "signer_key_fingerprint"), activationBindingRefused);
}

// The machine identity the authorization names; its key must decode and match its fingerprint.
const Json& checkedMachineIdentity(const Json& authorization) {
    // The result refers into `authorization`, which the caller must keep alive and unmodified
    // while using it.
    const Json& machineIdentity = memberOrNull(authorization, "machine_identity");
    require(machineIdentity.is_object(), activationBindingRefused);
    require(useText(memberOrNull(machineIdentity, "key_algorithm")) == kRequesterMachineIdentityKeyAlgorithm, activationBindingRefused);
    // An absent or empty key decodes to no bytes, whose hash a forged fingerprint can name: a
    // machine identity needs at least one byte of key.
    std::optional<Bytes> machineKey = standardBase64Decode(useText(memberOrNull(machineIdentity, "public_key")));
    require(machineKey && !machineKey->empty() &&
                useText(memberOrNull(machineIdentity, "key_fingerprint")) == useSHA256(*machineKey),
            activationBindingRefused);
    return machineIdentity;
}

// The unwrap key the authorization names is the one this setup prepared.
void checkSecretUnwrap(const Json& authorization, const Json& state) {
    const Json& secretUnwrap = memberOrNull(authorization, "secret_unwrap");
    require(secretUnwrap.is_object(), activationBindingRefused);
    // Compares base64 text, not decoded bytes: the authorization must spell the key exactly as
    // preparation encoded it.
    require(same(secretUnwrap, "public_key", state, "public_key"), activationBindingRefused);
    require(useText(memberOrNull(secretUnwrap, "key_algorithm")) == corvaneRequesterUnwrapRecipientAlgorithm,
            activationBindingRefused);
    require(same(secretUnwrap, "key_fingerprint", state, "key_fingerprint"), activationBindingRefused);
    require(useInt(secretUnwrap, "key_version") == 1, activationBindingRefused);
}

// The signer device recorded at setup signed the authorization (without its signature field).
void checkSignature(const Json& authorization, const std::string& signatureText, const Json& state) {
    // The key comes from the stored state and not from the authorization, so an authorization
    // cannot name the key it is judged by.
    std::optional<Bytes> signerKey = standardBase64Decode(useText(memberOrNull(state, "signer_public_key")));
    std::optional<Bytes> signature = standardBase64Decode(signatureText);
    require(signerKey && signature, activationBindingRefused);
    crypto::p256CheckPublicKey(*signerKey);
    crypto::p256CheckDerSignature(*signature);
    // `authorization` must already be without `signature`. A well-formed signature that does not
    // match gets its own code here, while one that cannot be decoded counts as a failed binding.
    require(crypto::p256VerifyDer(*signerKey, useCanonical(authorization), *signature), activationSignatureInvalid);
}

// The vault-key certificate names this machine as a holder of the wrapped key it comes with;
// answers the certificate's epoch.
std::int64_t checkCertificateHolder(const Json& certificate, const Json& wrap, const Json& state,
                                    const std::string& seededMachineID) {
    require(certificate.is_object() && wrap.is_object(), activationBindingRefused);
    // Runs before the certificate's fields are read, so the vault, epoch and holder compared below
    // come from a certificate whose signature has been checked.
    useVerifyCertificateSignature(certificate, state);
    require(same(certificate, "vault_id", state, "vault_id"), activationBindingRefused);
    // A missing epoch becomes 0 and is refused with the negative ones; the lowest epoch accepted
    // is 1.
    std::int64_t epoch = useInt(certificate, "vault_key_epoch").value_or(0);
    require(epoch > 0, activationBindingRefused);
    // The machine id comes from the request, outside the signed authorization. It is accepted only
    // if the certificate has a holder for it, and the checks below require that holder to carry
    // this setup's unwrap key.
    std::optional<Json> holder = useCertificateHolder(certificate, seededMachineID);
    require(holder.has_value(), activationBindingRefused);
    require(same(*holder, "key_fingerprint", state, "key_fingerprint"), activationBindingRefused);
    require(same(*holder, "key_id", state, "key_id"), activationBindingRefused);
    require(useInt(*holder, "key_version") == 1, activationBindingRefused);
    require(useText(memberOrNull(*holder, "key_algorithm")) == corvaneRequesterUnwrapRecipientAlgorithm,
            activationBindingRefused);
    // Ties the wrap to the certificate: the holder entry names the hash of the wrap's canonical
    // form, so a wrap meant for another holder or altered on the way does not match.
    require(useText(memberOrNull(*holder, "wrapped_vault_key_sha256")) == useSHA256(useCanonical(wrap)),
            activationBindingRefused);
    return epoch;
}

// Pins the certificate for its vault, refusing a roll-back of a pin already held, and keeps the wrap.
Json pinCertificate(Json state, const Json& certificate, std::int64_t epoch, const Json& wrap) {
    const Json& signer = memberOrNull(certificate, "signer");
    std::string vaultID = useText(memberOrNull(certificate, "vault_id"));
    // A sequence or minimum epoch that is missing is recorded as 0, and the roll-back comparison
    // below sees that 0.
    Json pin{{"vault_id", vaultID},
             {"certificate_sequence", useInt(certificate, "certificate_sequence").value_or(0)},
             {"vault_key_epoch", epoch},
             {"minimum_accepted_epoch", useInt(certificate, "minimum_accepted_epoch").value_or(0)},
             {"certificate_hash", vaultKeyCertificateHash(certificate)},
             {"signer_key_fingerprint", useText(memberOrNull(signer, "key_fingerprint"))}};
    // Starts from the pins already held, which preparation carries over from an earlier state, so
    // pins of other vaults survive this activation.
    Json pins = vaultPinsOf(state);
    auto pinned = pins.find(vaultID);
    // The first pin for a vault has nothing to roll back. The end test must stay on the left,
    // because the end iterator may not be dereferenced.
    require(pinned == pins.end() || !vaultPinRollsBack(*pinned, pin), vaultKeyPinRefused);
    pins[vaultID] = pin;
    state["vault_pins"] = pins;
    // The pins have to be in `state` before this line, which moves it away; the returned state is
    // the one to keep.
    return useStoreVaultKeyWrap(std::move(state), vaultID, epoch, wrap);
}

Json activate(const Json& request) {
    checkRequestShape(request);
    std::optional<Json> loaded = loadUseState();
    // A missing state and one that is vacant or already active are refused alike, with the request
    // code.
    require(loaded && useText(memberOrNull(*loaded, "state")) == "pending", activationRequestRefused);
    Json state = *loaded;
    const Json& received = memberOrNull(request, "requester_enrollment_authorization");
    require(received.is_object(), activationRequestRefused);
    // A copy, because the signature has to come out for hashing while the request stays const. The
    // text is read before the erase removes it.
    Json authorization = received;
    std::string signatureText = useText(memberOrNull(authorization, "signature"));
    authorization.erase("signature");

    // The order decides the error: an authorization for another setup is refused as a binding
    // failure even when its signature is bad too. `machineIdentity`, `certificate` and `wrap`
    // refer into `authorization`, so it must not change from here on.
    checkAuthorizationBinding(authorization, state);
    const Json& machineIdentity = checkedMachineIdentity(authorization);
    checkSecretUnwrap(authorization, state);
    checkSignature(authorization, signatureText, state);
    std::string seededMachineID = useText(memberOrNull(request, "seeded_machine_id"));
    const Json& certificate = memberOrNull(authorization, "vault_key_certificate");
    const Json& wrap = memberOrNull(authorization, "initial_wrapped_vault_key");
    std::int64_t epoch = checkCertificateHolder(certificate, wrap, state, seededMachineID);

    // Edits only the local copy; a refused pin further down still throws before anything is saved.
    state["state"] = "active";
    state["seeded_machine_id"] = seededMachineID;
    state["machine_identity_public_key"] = memberOrNull(machineIdentity, "public_key");
    state["machine_identity_key_fingerprint"] = memberOrNull(machineIdentity, "key_fingerprint");
    // Hashes the same canonical form that the signature covers, without the `signature` member.
    state["activation_authorization_sha256"] = useSHA256(useCanonical(authorization));
    // `certificate` and `wrap` point into the authorization and not into `state`, so moving
    // `state` leaves them valid.
    state = pinCertificate(std::move(state), certificate, epoch, wrap);

    saveUseState(state);
    return Json{{"authorized", true}, {"activated", true}, {"key_fingerprint", state["key_fingerprint"]}};
}

}  // namespace

Json useActivate(const Json& request) {
    // The setup mutex comes before the state lock, as in usePrepare; taking them in the opposite
    // order in one place could deadlock the two.
    std::lock_guard setup(requesterSetupMutex());
    Json reply;
    withExactUseStateLocked([&] { reply = activate(request); });
    // Reached after the state is saved and its lock released, but with the setup mutex still held.
    // A setup cut off here is already active although its caller got no reply.
    setupStepFaultPoint("activate");
    return reply;
}

}  // namespace corvane
