/*
 * Checks vault key certificates against the signer and the vault pin kept in a record, and moves
 * that pin forward. One set of private helpers serves both record families; the family passed
 * along selects the error and decides whether old wraps are pruned. The ratchet verifies each
 * signature, then each link between neighbours, then the newest certificate's numbers, then its
 * relation to the pin, and only then changes the caller's record. The remaining functions look up
 * holders, keep wraps by vault and epoch, and build pins. Nothing here saves a record.
 */
#include "actuator/custody/vault_key_certificates.hpp"

#include <algorithm>
#include <set>

#include "actuator/foundation/exact_use_error.hpp"
#include "actuator/foundation/lifecycle_records.hpp"
#include "actuator/foundation/process_constants.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "actuator/foundation/refusals.hpp"
#include "platform/corvane_error.hpp"
#include "platform/crypto/p256.hpp"

namespace corvane {

// One element that is not an object discards the whole list. An empty array yields an empty chain,
// which the ratchet treats like no chain at all.
std::optional<std::vector<Json>> useVaultKeyCertificateChainOf(const Json& chain) {
    if (!chain.is_array() ||
        !std::all_of(chain.begin(), chain.end(), [](const Json& link) { return link.is_object(); })) {
        return std::nullopt;
    }
    return chain.get<std::vector<Json>>();
}

namespace {

using enum CorvaneExactUseError;

// The exact-use code is dropped for the lifecycle family, so its callers cannot distinguish a bad
// signature from a pin conflict.
[[noreturn]] void refuse(VaultKeyRecordFamily family, CorvaneExactUseError exactUseCode) {
    if (family == VaultKeyRecordFamily::lifecycle) throw requesterLifecycleAuthenticationError();
    throw exactUseError(exactUseCode);
}


// A missing integer counts as 0 wherever a number is compared.
std::int64_t number(const Json& object, std::string_view key) { return intField(object, key).value_or(0); }

// Matched as an exact set, so a signer with an additional member is refused too.
const std::set<std::string> kSignerKeys{"signer_kind", "signer_id", "key_id", "key_fingerprint", "key_algorithm"};

bool isArrayOfObjects(const Json* value) {
    if (value == nullptr || !value->is_array()) return false;
    for (const Json& element : *value) {
        if (!element.is_object()) return false;
    }
    return true;
}

// Iterating a JSON object this way visits its values, not its keys. An empty object qualifies, and
// a null pointer stands for an absent member.
bool isObjectOfObjects(const Json* value) {
    if (value == nullptr || !value->is_object()) return false;
    for (const Json& element : *value) {
        if (!element.is_object()) return false;
    }
    return true;
}

// The certificate's signer must name the device and key held in the record, and the verification
// then uses the record's public key. The certificate never supplies a key of its own. Everything
// up to the decoding of the signature refuses with the general certificate code.
void verifySignature(const Json& certificate, const Json& record, VaultKeyRecordFamily family) {
    if (textField(certificate, "type") != useVaultKeyCertificateType) refuse(family, certificateRefused);
    if (intField(certificate, "version") != 1) refuse(family, certificateRefused);
    const Json* signer = memberIfPresent(certificate, "signer");
    if (signer == nullptr || !signer->is_object()) refuse(family, certificateRefused);
    std::set<std::string> signerKeys;
    for (auto it = signer->begin(); it != signer->end(); ++it) signerKeys.insert(it.key());
    if (signerKeys != kSignerKeys) refuse(family, certificateRefused);
    std::string kind = textField(*signer, "signer_kind");
    if (kind != "authorizer_device" && kind != "trusted_device") refuse(family, certificateRefused);
    if (textField(*signer, "signer_id") != textField(record, "signer_device_id")) refuse(family, certificateRefused);
    if (textField(*signer, "key_id") != textField(record, "signer_key_id")) refuse(family, certificateRefused);
    if (textField(*signer, "key_fingerprint") != textField(record, "signer_key_fingerprint")) refuse(family, certificateRefused);
    if (textField(*signer, "key_algorithm") != "p256_ecdsa_sha256") refuse(family, certificateRefused);
    if (!isArrayOfObjects(memberIfPresent(certificate, "holders"))) refuse(family, certificateRefused);
    std::optional<Bytes> publicKey = standardBase64Decode(textField(record, "signer_public_key"));
    // Ties the stored public key to the stored fingerprint, which the certificate's signer has
    // just been matched against. Without this the certificate could name one key and be verified
    // with another.
    if (!publicKey || sha256Hex(*publicKey) != textField(record, "signer_key_fingerprint")) {
        refuse(family, certificateRefused);
    }
    Json unsignedCertificate = certificate;
    // The signature covers the canonical JSON without itself. Certificate hashes are different:
    // they are taken with the signature still in place.
    unsignedCertificate.erase("signature");
    std::optional<Bytes> signature = standardBase64Decode(textField(certificate, "signature"));
    if (!signature) refuse(family, certificateRefused);
    // Malformed keys and signatures leave through the decoders' own errors, in both families, and
    // not through `refuse`.
    crypto::p256CheckPublicKey(*publicKey);
    crypto::p256CheckDerSignature(*signature);
    Bytes signedBytes = canonicalJSONData(unsignedCertificate);
    if (!crypto::p256VerifyDer(*publicKey, signedBytes, *signature)) refuse(family, certificateSignatureInvalid);
}

// Wrapping the signer in an object lets an absent one be encoded as null and compared in the same
// way as one that is present.
Json signerValue(const Json& certificate) {
    const Json* signer = memberIfPresent(certificate, "signer");
    return Json{{"value", signer == nullptr ? Json(nullptr) : *signer}};
}

// Checks only the link between two neighbours. Their signatures have to be verified separately, as
// the ratchet does before it comes here.
void verifyTransition(const Json& previous, const Json& next, VaultKeyRecordFamily family) {
    if (textField(previous, "vault_id") != textField(next, "vault_id")) refuse(family, certificateRefused);
    std::int64_t successor = 0;
    // The next sequence must be exactly one higher: after 7 only 8 is accepted. The checked
    // addition refuses a successor to the largest 64-bit value, where plain signed addition would
    // be undefined.
    if (__builtin_add_overflow(number(previous, "certificate_sequence"), 1, &successor) ||
        number(next, "certificate_sequence") != successor) {
        refuse(family, certificateRefused);
    }
    if (textField(next, "previous_certificate_hash") != vaultKeyCertificateHash(previous)) {
        refuse(family, certificateRefused);
    }
    // Epoch and minimum may stay or rise, each on its own. The range test that follows catches a
    // minimum that overtakes the epoch: going from epoch 4, minimum 2 to epoch 5, minimum 6 passes
    // both comparisons and is refused there.
    if (number(next, "vault_key_epoch") < number(previous, "vault_key_epoch")) refuse(family, certificateRefused);
    if (number(next, "minimum_accepted_epoch") < number(previous, "minimum_accepted_epoch")) {
        refuse(family, certificateRefused);
    }
    if (number(next, "vault_key_epoch") < number(next, "minimum_accepted_epoch")) refuse(family, certificateRefused);
    // The entire signer is compared, its kind included, so a chain cannot pass from one signer to
    // another.
    if (canonicalJSONData(signerValue(previous)) != canonicalJSONData(signerValue(next))) {
        refuse(family, certificateRefused);
    }
}

std::optional<Json> holderOf(const Json& certificate, std::string_view keyHolderID) {
    const Json* holders = memberIfPresent(certificate, "holders");
    if (!isArrayOfObjects(holders)) return std::nullopt;
    // The first holder with the id wins; a later duplicate is not looked at.
    for (const Json& holder : *holders) {
        if (textField(holder, "key_holder_id") == keyHolderID) return holder;
    }
    return std::nullopt;
}

// Epoch keys are decimal 64-bit integers with an optional sign, nothing else.
std::optional<std::int64_t> decimalEpoch(const std::string& key) {
    // A leading sign moves the start to 1. Both an empty key and a lone sign then have no digits
    // left and are rejected by the next line.
    std::size_t start = key.empty() || (key[0] != '+' && key[0] != '-') ? 0 : 1;
    if (start == key.size()) return std::nullopt;
    std::int64_t value = 0;
    bool negative = key[0] == '-';
    for (std::size_t i = start; i < key.size(); ++i) {
        if (key[i] < '0' || key[i] > '9') return std::nullopt;
        int digit = key[i] - '0';
        // Negative values are built downwards, so the smallest 64-bit integer can be read although
        // its positive counterpart would overflow. For "-12" the value goes 0, -1, -12.
        if (__builtin_mul_overflow(value, 10, &value) ||
            (negative ? __builtin_sub_overflow(value, digit, &value) : __builtin_add_overflow(value, digit, &value))) {
            return std::nullopt;
        }
    }
    return value;
}

// Wraps of the wrong shape read as empty, so storing a wrap afterwards replaces them with a
// well-formed object.
Json wrapsOf(const Json& state) {
    const Json* wraps = memberIfPresent(state, "vault_key_wraps");
    return isObjectOfObjects(wraps) ? *wraps : Json::object();
}

}  // namespace

std::string vaultKeyCertificateHash(const Json& certificate) { return sha256Hex(canonicalJSONData(certificate)); }

Json vaultPinsOf(const Json& record) { return requesterVaultKeyPins(record)["vault_pins"]; }

VaultKeyPinRatchet ratchetVaultKeyPin(const Json& certificate, const std::optional<std::vector<Json>>& chain,
                                      Json& record, VaultKeyRecordFamily family) {
    // Either way the list has at least one element, which `back()` and `front()` below depend on.
    std::vector<Json> verified = chain && !chain->empty() ? *chain : std::vector<Json>{certificate};
    for (const Json& element : verified) verifySignature(element, record, family);
    for (std::size_t i = 1; i < verified.size(); ++i) verifyTransition(verified[i - 1], verified[i], family);
    const Json& latest = verified.back();

    std::string vaultID = textField(record, "vault_id");
    std::int64_t sequence = number(latest, "certificate_sequence");
    std::int64_t epoch = number(latest, "vault_key_epoch");
    std::int64_t minimum = number(latest, "minimum_accepted_epoch");
    const Json* signer = memberIfPresent(latest, "signer");
    std::string signerFingerprint = signer == nullptr ? std::string() : textField(*signer, "key_fingerprint");
    // Transitions keep the vault id constant, so testing the latest certificate covers the whole
    // chain. Missing numbers read as 0 and therefore fail the lower bounds.
    if (textField(latest, "vault_id") != vaultID || sequence < 1 || epoch < 1 || minimum < 1 || epoch < minimum) {
        refuse(family, certificateRefused);
    }
    std::string latestHash = vaultKeyCertificateHash(latest);
    Json pins = vaultPinsOf(record);
    std::vector<std::string> chainHashes;
    for (const Json& element : verified) chainHashes.push_back(vaultKeyCertificateHash(element));

    auto pin = pins.find(vaultID);
    if (pin != pins.end()) {
        std::int64_t pinnedSequence = number(*pin, "certificate_sequence");
        std::string pinnedHash = textField(*pin, "certificate_hash");
        // No number may fall below the pin and the signer must be the pinned one. This is the only
        // place that refuses with the pin code; a broken continuation below uses the certificate
        // code.
        if (!(pinnedSequence <= sequence && number(*pin, "vault_key_epoch") <= epoch &&
              number(*pin, "minimum_accepted_epoch") <= minimum &&
              signerFingerprint == textField(*pin, "signer_key_fingerprint"))) {
            refuse(family, vaultKeyPinRefused);
        }
        // A lone certificate must be the pinned one or its direct successor. With sequence 4
        // pinned, 4 needs the pinned hash and 5 must name that hash as its predecessor, while 6 is
        // refused and needs a chain.
        if (verified.size() == 1) {
            std::int64_t successor = 0;
            bool continues = sequence == pinnedSequence
                                 ? latestHash == pinnedHash
                                 : !__builtin_add_overflow(pinnedSequence, 1, &successor) && sequence == successor &&
                                       textField(latest, "previous_certificate_hash") == pinnedHash;
            if (!continues) refuse(family, certificateRefused);
        } else if (std::find(chainHashes.begin(), chainHashes.end(), pinnedHash) == chainHashes.end()) {
            // A longer chain has to contain the pinned certificate itself. With 4 pinned, a chain
            // of 3, 4, 5 can pass, but 5, 6 is refused even if 5 names 4 as its predecessor.
            refuse(family, certificateRefused);
        }
    } else if (number(verified.front(), "certificate_sequence") != 1 ||
               !textField(verified.front(), "previous_certificate_hash").empty()) {
        // Without a pin a vault is accepted only from its genesis certificate.
        refuse(family, certificateRefused);
    }

    VaultKeyPinRatchet result{{latest, verified}, false};
    // Every refusal comes before this first change to `record`, so a refused certificate leaves it
    // untouched. Presenting the pinned certificate again also changes nothing and leaves
    // `advanced` false.
    if (pin == pins.end() || number(*pin, "certificate_sequence") < sequence) {
        pins[vaultID] = Json{{"vault_id", vaultID},
                             {"certificate_sequence", sequence},
                             {"vault_key_epoch", epoch},
                             {"minimum_accepted_epoch", minimum},
                             {"certificate_hash", latestHash},
                             {"signer_key_fingerprint", signerFingerprint}};
        record["vault_pins"] = pins;
        // Wraps for epochs below the new minimum go in the same step as the pin, so the caller
        // never gets a record with the new pin and retired wraps.
        if (family == VaultKeyRecordFamily::exactUse) record = usePruneRetiredVaultKeyWraps(record, vaultID, minimum);
        result.advanced = true;
    }
    return result;
}

void useVerifyCertificateSignature(const Json& certificate, const Json& state) {
    verifySignature(certificate, state, VaultKeyRecordFamily::exactUse);
}

void useVerifyCertificateTransition(const Json& previous, const Json& next) {
    verifyTransition(previous, next, VaultKeyRecordFamily::exactUse);
}

std::optional<Json> useCertificateHolder(const Json& certificate, std::string_view keyHolderID) {
    return holderOf(certificate, keyHolderID);
}

// Works on its own copy, so callers must keep the returned state. Epoch 7 is stored under the key
// "7", and a second wrap for the same vault and epoch replaces the first.
Json useStoreVaultKeyWrap(Json state, std::string_view vaultID, std::int64_t epoch, const Json& wrap) {
    Json wraps = wrapsOf(state);
    std::string vault(vaultID);
    Json entry = wraps.contains(vault) ? wraps[vault] : Json::object();
    entry[std::to_string(epoch)] = wrap;
    wraps[vault] = entry;
    state["vault_key_wraps"] = wraps;
    return state;
}

Json usePruneRetiredVaultKeyWraps(Json state, std::string_view vaultID, std::int64_t floor) {
    Json wraps = wrapsOf(state);
    std::string vault(vaultID);
    if (!wraps.contains(vault)) return state;
    Json kept = Json::object();
    for (auto it = wraps[vault].begin(); it != wraps[vault].end(); ++it) {
        // Keys are compared as numbers, not as text: with a floor of 3, "2" is dropped while "3"
        // and "10" stay. A key that is not a decimal integer counts as 0 and is dropped by any
        // positive floor.
        if (decimalEpoch(it.key()).value_or(0) >= floor) kept[it.key()] = it.value();
    }
    wraps[vault] = kept;
    state["vault_key_wraps"] = wraps;
    return state;
}

// Both ends are included: minimum 2 and epoch 5 admit 2 to 5 and refuse 1 and 6. The test for a
// positive epoch still matters when the certificate has no minimum, which reads as 0.
bool useVaultKeyEpochInRange(const Json& certificate, std::int64_t epoch) {
    return epoch > 0 && number(certificate, "minimum_accepted_epoch") <= epoch &&
           epoch <= number(certificate, "vault_key_epoch");
}

void requesterVerifyCertificateSignature(const Json& certificate, const Json& lifecycle) {
    verifySignature(certificate, lifecycle, VaultKeyRecordFamily::lifecycle);
}

void requesterVerifyCertificateTransition(const Json& previous, const Json& next) {
    verifyTransition(previous, next, VaultKeyRecordFamily::lifecycle);
}

std::optional<Json> requesterCertificateHolder(const Json& certificate, std::string_view keyHolderID) {
    return holderOf(certificate, keyHolderID);
}

// Builds the same six fields that the ratchet writes but checks none of them. The certificate's
// signature must be verified beforehand, and the result compared with any existing pin before it
// replaces it.
Json requesterVaultKeyCertificatePin(const Json& certificate) {
    const Json* signer = memberIfPresent(certificate, "signer");
    return Json{{"vault_id", textField(certificate, "vault_id")},
                {"certificate_sequence", number(certificate, "certificate_sequence")},
                {"vault_key_epoch", number(certificate, "vault_key_epoch")},
                {"minimum_accepted_epoch", number(certificate, "minimum_accepted_epoch")},
                {"certificate_hash", vaultKeyCertificateHash(certificate)},
                {"signer_key_fingerprint", signer == nullptr ? std::string() : textField(*signer, "key_fingerprint")}};
}

}  // namespace corvane
