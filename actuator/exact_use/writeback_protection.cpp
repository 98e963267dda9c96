/*
 * Turns a plaintext value into an encrypted package bound to a planned item and field. A request
 * passes the checks that need no key, then spends its ledger authorization, and only after that is
 * the vault key opened and the value sealed. The first stage hands its results on in a
 * CheckedWriteback, so sealing uses the custody state, vault id, revision and epoch that were
 * checked. The same stage can be run alone beforehand, which changes nothing in the ledger.
 */
#include "actuator/exact_use/process_ledgers.hpp"
#include "actuator/exact_use/writeback_protection.hpp"

#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "actuator/custody/exact_use_state.hpp"
#include "actuator/custody/vault_key_certificates.hpp"
#include "actuator/custody/vault_key_wraps.hpp"
#include "actuator/exact_use/key_wipe.hpp"
#include "actuator/exact_use/ledgers.hpp"
#include "actuator/exact_use/package_opening.hpp"
#include "actuator/foundation/exact_use_error.hpp"
#include "actuator/foundation/process_constants.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "platform/clock/clock.hpp"
#include "platform/crypto/chacha20_poly1305.hpp"

namespace corvane {

namespace {

using enum CorvaneExactUseError;

inline constexpr std::string_view kWritebackCustodyMode = "blind_value_release";
inline constexpr std::string_view kWritebackPackagePrefix = "macpkg_";
// A package id carries a random version-4 UUID: 16 bytes.
inline constexpr std::size_t kPackageUUIDBytes = 16;

const std::set<std::string> kRequestKeys{"plaintext", "plan", "job_id", "execution_payload",
                                         "observed_browser_context"};

void requireWriteback(bool holds, CorvaneExactUseError code) {
    if (!holds) throw exactUseError(code);
}

std::string writebackFieldText(const Json& object, std::string_view key) { return useText(memberOrNull(object, key)); }

// "macpkg_" and a new random UUID, lower-case hexadecimal without dashes.
std::string newPackageID() {
    Bytes uuid = useRandom(kPackageUUIDBytes);
    // Bytes 6 and 8 carry the UUID version and variant; the other bits stay random. For example
    // 0xab becomes 0x4b in byte 6, and 0xff becomes 0xbf in byte 8. The finished id has 7 + 32 =
    // 39 characters.
    uuid[6] = static_cast<std::uint8_t>((uuid[6] & 0x0f) | 0x40);
    uuid[8] = static_cast<std::uint8_t>((uuid[8] & 0x3f) | 0x80);
    return std::string(kWritebackPackagePrefix) + hexEncode(uuid);
}

// nonce ‖ ciphertext ‖ tag split into the two texts a package carries.
std::pair<std::string, std::string> sealedTexts(const Bytes& nonce, const Bytes& sealed) {
    // The sealed bytes must begin with this same nonce, which is skipped here. With a 12-byte
    // nonce and a 16-byte tag, a 10-byte value seals to 38 bytes, and the second text encodes the
    // last 26.
    return {useEncode(nonce), useEncode(Bytes(sealed.begin() + static_cast<std::ptrdiff_t>(nonce.size()), sealed.end()))};
}

// What the checks that need no secret settled, for the sealing that follows them.
struct CheckedWriteback {
    Json state;
    std::string vaultID;
    // Zero stands for a missing number here and in the epoch; both are above zero once
    // checkWithoutSecret returns.
    std::int64_t itemRevision = 0;
    std::int64_t epoch = 0;
};

CheckedWriteback checkWithoutSecret(const Json& plan, const Json& payload, const Json& observed) {
    CheckedWriteback checked;
    std::optional<Json> loaded = loadUseState();
    requireWriteback(loaded.has_value(), writebackRequestRefused);
    checked.state = std::move(*loaded);
    Json& state = checked.state;
    requireWriteback(writebackFieldText(state, "state") == "active", writebackRequestRefused);
    requireWriteback(plan.is_object(), writebackRequestRefused);
    requireWriteback(payload.is_object(), writebackRequestRefused);
    requireWriteback(memberOrNull(payload, "exact_use_proof").is_object(), writebackRequestRefused);
    requireWriteback(observed.is_object(), writebackRequestRefused);
    checked.itemRevision = useInt(plan, "item_revision").value_or(0);
    requireWriteback(checked.itemRevision > 0, writebackRequestRefused);
    // The plan must repeat the payload's plan in full, compared as canonical text, so a changed,
    // added or dropped member refuses. This ties the caller's plan to the payload whose digest the
    // ledger compares later.
    requireWriteback(useCanonical(useExpectedWritebackPlan(payload)) == useCanonical(plan), writebackRequestRefused);

    const Json& certificate = memberOrNull(plan, "vault_key_certificate");
    const Json& wrappedVaultKey = memberOrNull(plan, "wrapped_vault_key");
    checked.epoch = useInt(plan, "vault_key_epoch").value_or(0);
    requireWriteback(certificate.is_object() && wrappedVaultKey.is_object() && checked.epoch > 0, writebackRequestRefused);
    // The vault id comes from the local custody state; the plan's own id is only compared with it
    // below. Sealing then uses the local one.
    checked.vaultID = writebackFieldText(state, "vault_id");
    VerifiedVaultKeyChain verified = useVerifyVaultKeyCertificate(
        certificate, useVaultKeyCertificateChainOf(memberOrNull(plan, "vault_key_certificate_chain")), state);
    requireWriteback(writebackFieldText(plan, "vault_id") == checked.vaultID, writebackVaultMismatch);
    // The plan must name the epoch of the latest verified certificate: a plan at epoch 3 refuses
    // once the chain has reached 4. A certificate without an epoch reads as 0 and cannot match,
    // since the plan's epoch is already above zero.
    requireWriteback(useInt(verified.latest, "vault_key_epoch").value_or(0) == checked.epoch, writebackVaultMismatch);
    // Authenticates the wrap for this machine without opening it, so a bad wrap is found while the
    // authorization is still unspent.
    useAuthenticateVaultKeyWrap(verified.latest, verified.chain, writebackFieldText(state, "seeded_machine_id"), checked.epoch,
                                wrappedVaultKey, state);
    return checked;
}

// The value sealed under a fresh item key, and that key wrapped under the vault key: the texts a
// package carries.
struct SealedValue {
    std::string nonce;
    std::string ciphertext;
    std::string wrapNonce;
    std::string wrappedDataKey;
};

// Two layers: the value is sealed under a random key used for this package alone, and that key is
// sealed under the vault key. Each layer has its own nonce and its own associated data, and an
// opener must supply the same associated data or the tag check fails.
SealedValue sealValue(const std::string& value, const SecretBytes& vaultKey, const Json& aad, std::int64_t epoch) {
    SecretBytes itemKey(useRandom(crypto::kChaChaPolyKeyBytes));
    // Declared after the key, so it is destroyed first, while the key's bytes still exist, even
    // when a seal below throws.
    UseKeyWipe itemKeyWipe(itemKey, kUseItemKeyRole);
    Bytes valueNonce = useRandom(crypto::kChaChaPolyNonceBytes);
    SealedValue sealed;
    std::tie(sealed.nonce, sealed.ciphertext) = sealedTexts(
        valueNonce, crypto::chachaPolySeal(itemKey, valueNonce, reinterpret_cast<const std::uint8_t*>(value.data()),
                                           value.size(), useCanonical(aad)));
    Bytes wrapNonce = useRandom(crypto::kChaChaPolyNonceBytes);
    std::tie(sealed.wrapNonce, sealed.wrappedDataKey) = sealedTexts(
        wrapNonce, crypto::chachaPolySeal(vaultKey, wrapNonce, itemKey.data(), itemKey.size(),
                                          useCanonical(useItemKeyAAD(aad, epoch))));
    return sealed;
}

// A new blind package for the planned item and field holding `value`.
Json protectedPackage(const std::string& value, const SecretBytes& vaultKey, const Json& plan,
                      const CheckedWriteback& checked) {
    std::string packageID = newPackageID();
    // Sealed in as associated data and also carried in the package. Changing a member or its value
    // here changes the canonical text, and packages sealed with the earlier text no longer open
    // against the new one.
    Json aad{{"version", useBlindPackageVersion},
             {"vault_id", checked.vaultID},
             {"package_id", packageID},
             {"item_id", writebackFieldText(plan, "item_id")},
             {"field_name", writebackFieldText(plan, "field_name")},
             {"item_revision", checked.itemRevision},
             {"custody_mode", kWritebackCustodyMode}};
    SealedValue sealed = sealValue(value, vaultKey, aad, checked.epoch);
    // The members shared with the associated data are filled from the same values, so the readable
    // fields and the authenticated ones agree.
    return Json{{"version", useBlindPackageVersion},
                {"package_id", packageID},
                {"item_id", aad["item_id"]},
                {"field_name", aad["field_name"]},
                {"item_revision", checked.itemRevision},
                {"custody_mode", kWritebackCustodyMode},
                {"vault_id", checked.vaultID},
                {"algorithm", useBlindPackageAlgorithm},
                {"nonce", sealed.nonce},
                {"ciphertext", sealed.ciphertext},
                {"aad", aad},
                {"wrapped_item_key",
                 Json{{"vault_id", checked.vaultID},
                      {"vault_key_epoch", checked.epoch},
                      {"algorithm", useWrappedItemKeyAlgorithm},
                      {"nonce", sealed.wrapNonce},
                      {"wrapped_data_key", sealed.wrappedDataKey}}},
                {"created_at_epoch_ms", currentClock().wallMilliseconds()}};
}

}  // namespace

Json useExpectedWritebackPlan(const Json& payload) {
    const Json& planned = memberOrNull(payload, "writeback_plan");
    requireWriteback(planned.is_object(), writebackRequestRefused);
    Json plan = planned;
    // The payload's own field name wins: if its plan says "a" and the payload says "b", the
    // expected plan says "b". A null field name is copied as null, which differs from an absent
    // one, where the plan's name is removed.
    if (payload.contains("field_name")) {
        plan["field_name"] = payload["field_name"];
    } else {
        plan.erase("field_name");
    }
    return plan;
}

void useCheckWritebackWithoutSecret(const Json& plan, const Json& payload, const Json& observedContext) {
    // The result is dropped, so useProtectWriteback loads the state and checks everything again;
    // custody may have changed in between.
    checkWithoutSecret(plan, payload, observedContext);
}

Json useProtectWriteback(const Json& request) {
    // Missing and extra keys both refuse, so the lookups by key below find their members.
    requireWriteback(keysOf(request) == kRequestKeys, writebackRequestRefused);
    const Json& plaintext = request["plaintext"];
    // Only the empty string is refused; the text is sealed exactly as given, surrounding spaces
    // included.
    requireWriteback(plaintext.is_string() && !plaintext.get_ref<const std::string&>().empty(), writebackRequestRefused);
    const Json& plan = request["plan"];
    const Json& payload = request["execution_payload"];
    const Json& observed = request["observed_browser_context"];
    // Everything that needs no secret is settled before the authorization is spent.
    CheckedWriteback checked = checkWithoutSecret(plan, payload, observed);

    // Must stay between the checks and the unwrap: earlier, a malformed request would use up the
    // authorization; later, the vault key would be opened for a request the ledger may refuse. The
    // proof lookup relies on checkWithoutSecret having found an object there.
    useWritebackAuthorizationLedger().consume(payload["exact_use_proof"], payload, writebackFieldText(request, "job_id"),
                                              observed);

    SecretBytes vaultKey = useOpenWrappedVaultKey(plan["wrapped_vault_key"], checked.state, checked.vaultID,
                                                  checked.epoch);
    // Guards the vault key while the package is built, including when sealing throws.
    UseKeyWipe vaultKeyWipe(vaultKey, kUseVaultKeyRole);
    Json package = protectedPackage(plaintext.get_ref<const std::string&>(), vaultKey, plan, checked);
    return Json{{"authorized", true}, {"protected_package", std::move(package)}};
}

}  // namespace corvane
