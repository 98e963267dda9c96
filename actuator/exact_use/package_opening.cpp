/*
 * Turns an authorized request into a secret value or, for actions that open nothing, into a bare
 * permission. Both entry points verify the exact-use proof and hold the request against the
 * payload before they spend the grant. Decryption comes last and follows a chain of keys: the
 * wrapped vault key yields the vault key, that opens the item key, and the item key opens the
 * value.
 */
#include "actuator/exact_use/package_opening.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "actuator/custody/vault_key_wraps.hpp"
#include "actuator/exact_use/exact_use_proof_verification.hpp"
#include "actuator/exact_use/grant_consumption.hpp"
#include "actuator/exact_use/key_wipe.hpp"
#include "actuator/exact_use/ledgers.hpp"
#include "actuator/exact_use/open_requests.hpp"
#include "actuator/exact_use/process_ledgers.hpp"
#include "actuator/foundation/exact_use_error.hpp"
#include "actuator/foundation/process_constants.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "platform/crypto/chacha20_poly1305.hpp"
#include "platform/text/unicode_text.hpp"

namespace corvane {

namespace {

using enum CorvaneExactUseError;

const std::set<std::string> kAuthorizeRequestKeys{"job_id", "payload", "observed_browser_context"};

std::string fieldText(const Json& object, std::string_view key) { return useText(memberOrNull(object, key)); }

void require(bool holds, CorvaneExactUseError code) {
    if (!holds) throw exactUseError(code);
}

// Spends the grant of a verified proof and arms the writeback of its action; neither is undone
// when a later step fails.
void releaseGrant(const Json& proof, const Json& payload, std::string_view jobID,
                  const std::optional<Json>& observedBrowserContext) {
    // The grant goes first: if it is already spent this throws, and the repeated attempt registers
    // no writeback authorization.
    useConsumePendingGrant(requesterExactUseGrantLedger(), proof);
    useWritebackAuthorizationLedger().registerAuthorization(proof, payload, jobID, observedBrowserContext);
}

}  // namespace

// These fields are authenticated with the wrapped item key, so another key name, or another
// default than 0 for an absent item_revision, would stop wraps sealed with the present form from
// opening.
Json useItemKeyAAD(const Json& packageAAD, std::int64_t vaultKeyEpoch) {
    return Json{{"vault_id", fieldText(packageAAD, "vault_id")},
                {"vault_key_epoch", vaultKeyEpoch},
                {"package_id", fieldText(packageAAD, "package_id")},
                {"item_id", fieldText(packageAAD, "item_id")},
                {"field_name", fieldText(packageAAD, "field_name")},
                {"item_revision", useInt(packageAAD, "item_revision").value_or(0)},
                {"custody_mode", fieldText(packageAAD, "custody_mode")}};
}

Json useOpenPackage(const Json& request, const Json& executionPayload,
                    const std::optional<Json>& observedBrowserContext) {
    const Json& requestProof = memberOrNull(request, "exact_use_proof");
    require(requestProof.is_object(), packageRefused);
    // The job ID from the request's proof is only an input to the verification; the grant is
    // released below with the job ID of the proof that comes back.
    Json proof = useVerifyExactUseProof(executionPayload, fieldText(requestProof, "job_id"), observedBrowserContext);
    UseVerifiedPackage verified = useVerifyPackage(request);

    // Only a package the proof names opens: a secret-free action has no open requests at all.
    Json approved = useExactPackageUse(request);
    std::vector<std::reference_wrapper<const Json>> authorized = useExactOpenRequests(executionPayload);
    // A malformed candidate makes useExactPackageUse throw, so one bad entry ahead of the match
    // refuses the whole opening.
    bool listed = std::any_of(authorized.begin(), authorized.end(),
                              [&](const Json& candidate) { return useExactPackageUse(candidate) == approved; });
    require(listed, packageRefused);

    // This has to precede the decryption, or a second call with the same proof could decrypt the
    // value before the spent grant stopped it.
    releaseGrant(proof, executionPayload, fieldText(proof, "job_id"), observedBrowserContext);
    return useDecryptPackage(verified);
}

Json useAuthorizeBrowserAction(const Json& request) {
    require(keysOf(request) == kAuthorizeRequestKeys, writebackNotAuthorized);
    const Json& payload = request["payload"];
    const Json& observed = request["observed_browser_context"];
    require(payload.is_object(), writebackNotAuthorized);
    require(observed.is_object(), writebackNotAuthorized);
    std::string action = fieldText(payload, "browser_action");
    // The fill actions are turned away here because they have to go through useOpenPackage, which
    // ties the grant to a listed package.
    require(action == "generate_password" || action == "capture_secret", writebackNotAuthorized);

    std::string jobID = fieldText(request, "job_id");
    Json proof = useVerifyExactUseProof(payload, jobID, observed);
    // The list depends on delivery_action as well as on browser_action: a payload marked
    // "run_bundle" with one valid binding gives a list of one and is refused here, although its
    // browser_action passed above.
    require(useExactOpenRequests(payload).empty(), writebackNotAuthorized);
    releaseGrant(proof, payload, jobID, observed);
    return Json{{"authorized", true}};
}

Json useDecryptPackage(const UseVerifiedPackage& verified) {
    SecretBytes vaultKey = useOpenWrappedVaultKey(verified.wrappedVaultKey, verified.state,
                                                  fieldText(verified.state, "vault_id"), verified.vaultKeyEpoch);
    UseKeyWipe vaultKeyWipe(vaultKey, kUseVaultKeyRole);
    SecretText value = useOpenValueUnderVaultKey(verified.package, verified.packageAAD, vaultKey);
    // The hash is echoed from the request; useVerifyPackage has already matched it against the
    // package itself.
    return Json{{"authorized", true},
                {"secretValue", value.text()},
                {"package_sha256", memberOrNull(verified.request, "package_sha256")}};
}

std::size_t useOpenedValueBound(const UseVerifiedPackage& verified) {
    const std::optional<Bytes> box = useDecode(fieldText(verified.package, "ciphertext"));
    // The box is the ciphertext followed by a 16-byte Poly1305 tag, so 48 bytes bound the value at
    // 32. A box no longer than the tag gives 0 instead of wrapping the unsigned subtraction
    // around.
    return box && box->size() > crypto::kChaChaPolyTagBytes ? box->size() - crypto::kChaChaPolyTagBytes : 0;
}

SecretText useOpenValueUnderVaultKey(const Json& package, const Json& packageAAD, const SecretBytes& vaultKey) {
    const Json& wrap = memberOrNull(package, "wrapped_item_key");
    require(wrap.is_object(), valueNotOpened);
    require(fieldText(wrap, "algorithm") == useWrappedItemKeyAlgorithm, valueNotOpened);
    require(fieldText(wrap, "vault_id") == fieldText(packageAAD, "vault_id"), valueNotOpened);
    std::optional<std::int64_t> epoch = useInt(wrap, "vault_key_epoch");
    require(epoch.has_value(), valueNotOpened);

    // The associated data is rebuilt from the package's own AAD and the epoch the wrap names. A
    // wrap moved to another item, field or revision, or relabelled with another epoch, therefore
    // fails authentication and yields no item key.
    SecretBytes itemKey =
        useOpenBox(fieldText(wrap, "nonce"), fieldText(wrap, "wrapped_data_key"), useItemKeyAAD(packageAAD, *epoch), vaultKey);
    UseKeyWipe itemKeyWipe(itemKey, kUseItemKeyRole);
    SecretBytes value = useOpenBox(fieldText(package, "nonce"), fieldText(package, "ciphertext"), packageAAD, itemKey);
    SecretText opened(value.data(), value.size());
    // Authenticated decryption shows that the bytes are intact, not that they are text, and the
    // value goes into a JSON string.
    require(text::isValidUtf8(opened.text()), valueNotText);
    return opened;
}

}  // namespace corvane
