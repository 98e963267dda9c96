/*
 * Compares a recorded caller guard with one observed on a live process. The guard comparison first
 * checks the plain fields and then hands over to the executable comparison, which accepts either
 * matching signatures strong enough to survive an update or the very same file. The bridge walk
 * uses that executable comparison directly, on the identities read out of a guard payload here.
 * The functions keep no state, and the argument order matters: the expected side decides what has
 * to be compared.
 */
#include "actuator/core_channel/caller_guard.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <string>
#include <string_view>

#include "actuator/foundation/record_utilities.hpp"
#include "platform/text/unicode_text.hpp"

namespace corvane {

namespace {

// The most digits a decimal unsigned 64-bit value has (18446744073709551615).
constexpr std::size_t kMaximumUnsignedDigits = 20;
// 2^64 as a double: the first value above the unsigned range (every double below it converts).
constexpr double kUnsignedRangeEnd = 18446744073709551616.0;

// One member of a signing identity that can tie a program to its signer.
struct Anchor {
    std::string_view key;
    std::string_view partner;  // the other spelling an observed record may use; empty: none
};

// In the order they are compared.
constexpr std::array<Anchor, 6> kAnchors{{
    {"identifier", ""},
    {"team_identifier", "team_id"},
    {"team_id", "team_identifier"},
    {"designated_requirement", "designated_requirement_text"},
    {"designated_requirement_text", "designated_requirement"},
    {"authority_leaf", ""},
}};

// "not set" is the text codesign prints for a signature without a team. Counting it as a value
// would let two unrelated programs without a team agree on it.
bool anchorIsSet(const std::string& value) { return !value.empty() && value != "not set"; }

bool anyAnchorSet(const Json& identity, std::initializer_list<std::string_view> keys) {
    for (std::string_view key : keys) {
        if (anchorIsSet(textField(identity, key))) return true;
    }
    return false;
}

// A member that is there at all (a null counts as absent).
const Json* presentMember(const Json& object, std::string_view key) {
    const Json& member = memberOrNull(object, key);
    return member.is_null() ? nullptr : &member;
}

}  // namespace

// Reads the forms a record may hold a number in: 7, 7.0 and "7" all give 7, while -1, 7.5, "+7"
// and " 7" give none. None is also the answer for null, so callers must not treat it as zero.
std::optional<std::uint64_t> numberValue(const Json* value) {
    if (value == nullptr) return std::nullopt;
    switch (value->type()) {
        case Json::value_t::number_unsigned: return value->get<std::uint64_t>();
        case Json::value_t::number_integer: {
            std::int64_t signedValue = value->get<std::int64_t>();
            if (signedValue < 0) return std::nullopt;
            return static_cast<std::uint64_t>(signedValue);
        }
        case Json::value_t::number_float: {
            double number = value->get<double>();
            // These tests must come before the cast, because converting a double outside the
            // target range is undefined behaviour.
            if (!std::isfinite(number) || number < 0 || number >= kUnsignedRangeEnd || std::trunc(number) != number) {
                return std::nullopt;
            }
            return static_cast<std::uint64_t>(number);
        }
        case Json::value_t::string: {
            const std::string& text = value->get_ref<const std::string&>();
            if (text.empty() || text.size() > kMaximumUnsignedDigits) return std::nullopt;
            std::uint64_t parsed = 0;
            for (char c : text) {
                if (c < '0' || c > '9') return std::nullopt;
            }
            // Twenty digits can still be too large: 18446744073709551616 passes the length test
            // and is refused here by the range error. Leading zeros are accepted, so "007" gives
            // 7.
            auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
            if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
            return parsed;
        }
        default: return std::nullopt;
    }
}

// Each anchor set on the expected side must be equal on the observed side, and anchors it leaves
// unset are skipped. An identifier alone never suffices, since anyone can sign under a chosen
// identifier. Expected {identifier "a", team_id "T"} matches observed {identifier "a",
// team_identifier "T"}, but expected {identifier "a"} matches nothing. Passing one identity as
// both arguments asks whether it has an anchor besides its identifier.
bool signingIdentityMatches(const Json& expected, const Json& observed) {
    bool anchored = false;
    for (const Anchor& anchor : kAnchors) {
        std::string expectedValue = textField(expected, anchor.key);
        if (!anchorIsSet(expectedValue)) continue;
        std::string observedValue = textField(observed, anchor.key);
        // The other spelling is read only when the anchor's own is empty. A different value under
        // the own spelling is a mismatch, whatever the partner holds.
        if (observedValue.empty() && !anchor.partner.empty()) observedValue = textField(observed, anchor.partner);
        if (observedValue != expectedValue) return false;
        if (anchor.key != "identifier") anchored = true;
    }
    return anchored;
}

// Asks for an identifier, a team and a requirement or authority, because these stay the same when
// a signer ships a new build of a program.
bool signingAnchorIsUpdateStable(const Json& identity) {
    return anyAnchorSet(identity, {"identifier"}) && anyAnchorSet(identity, {"team_identifier", "team_id"}) &&
           anyAnchorSet(identity, {"designated_requirement", "designated_requirement_text", "authority_leaf"});
}

// The path must agree in either case. After an update that changes the inode from 42 to 57, a
// program is still admitted if its identities match and are update-stable. With only identifier
// and team recorded, the same change refuses it.
bool strongExecutableGuardMatches(const Json& expected, const Json& observed) {
    std::string expectedRealpath = textField(expected, "stable_executable_realpath");
    if (expectedRealpath.empty() ||
        resolvedFilePath(expectedRealpath) != textField(observed, "stable_executable_realpath")) {
        return false;
    }
    const Json* expectedIdentity = presentMember(expected, "stable_macos_signing_identity");
    const Json* observedIdentity = presentMember(observed, "stable_macos_signing_identity");
    const bool identitiesMatch =
        expectedIdentity && observedIdentity && signingIdentityMatches(*expectedIdentity, *observedIdentity);
    const bool updateStable = identitiesMatch && signingAnchorIsUpdateStable(*expectedIdentity) &&
                              signingAnchorIsUpdateStable(*observedIdentity);
    if (!updateStable) {
        // Without two update-stable identities only the very file counts.
        auto expectedDevice = numberValue(presentMember(expected, "stable_executable_device"));
        auto expectedInode = numberValue(presentMember(expected, "stable_executable_inode"));
        auto observedDevice = numberValue(presentMember(observed, "stable_executable_device"));
        auto observedInode = numberValue(presentMember(observed, "stable_executable_inode"));
        // A number missing on either side refuses, so two records that both lack an inode do not
        // count as the same file.
        if (!expectedDevice || !expectedInode || !observedDevice || !observedInode ||
            *expectedDevice != *observedDevice || *expectedInode != *observedInode) {
            return false;
        }
        // The very file also means the very bytes: a file rewritten in place keeps its device
        // and inode. A signature covers the bytes of a signed file; an unsigned one is held to the
        // digest recorded when it was approved, and one approved before digests were recorded
        // admits nothing until it is approved again, since its bytes were never pinned.
        const std::string expectedDigest = textField(expected, "stable_executable_sha256");
        // With a digest recorded, the observed one must equal it, signed or not. Without one, only
        // the case where neither side has a signature is refused here; if either side has one, the
        // signature decides below.
        if (expectedDigest.empty() ? !expectedIdentity && !observedIdentity
                                   : expectedDigest != textField(observed, "stable_executable_sha256")) {
            return false;
        }
    }
    // If only one side has a signature, `identitiesMatch` is false, so a signed program replaced
    // by an unsigned one is refused. The final return is reached only by unsigned files whose
    // device, inode and digest have already agreed.
    if (expectedIdentity || observedIdentity) return identitiesMatch;
    return true;
}

// Text fields the expected guard leaves empty are not compared, apart from the kind and the real
// path, which it must name to admit anything.
bool callerGuardAdmits(const Json& expected, const Json& observed) {
    if (auto expectedUid = numberValue(presentMember(expected, "local_uid"))) {
        if (auto observedUid = intField(observed, "local_uid")) {
            // The sign is tested before the cast, or an observed -1 would equal a recorded
            // 18446744073709551615.
            if (*observedUid < 0 || static_cast<std::uint64_t>(*observedUid) != *expectedUid) return false;
        }
    }
    for (std::string_view key : {"platform", "requester_profile_id", "stable_executable_kind"}) {
        std::string value = textField(expected, key);
        if (!value.empty() && value != textField(observed, key)) return false;
    }
    std::string kind = textField(expected, "stable_executable_kind");
    if (kind.empty()) return false;
    if (std::string basename = textField(expected, "stable_executable_basename"); !basename.empty()) {
        // Only the basename ignores case: "Tool" and "tool" agree here, while the identity below
        // must match exactly.
        if (text::lowercased(basename) != text::lowercased(textField(observed, "stable_executable_basename"))) {
            return false;
        }
    }
    if (std::string identity = textField(expected, "stable_executable_identity"); !identity.empty()) {
        if (identity != textField(observed, "stable_executable_identity")) return false;
    }
    if (std::string realpath = textField(expected, "stable_executable_realpath"); !realpath.empty()) {
        // The recorded path is resolved again at each comparison, so a link that has since moved
        // to another target no longer matches the observed file.
        if (resolvedFilePath(realpath) != textField(observed, "stable_executable_realpath")) return false;
    }
    if (kind != "executable") return false;
    return strongExecutableGuardMatches(expected, observed);
}

Json trustedBridgeIdentities(const Json& guardPayload) {
    const Json& list = memberOrNull(guardPayload, "trusted_corvane_bridge_identities");
    if (!list.is_array()) return Json::array();
    for (const Json& element : list) {
        // One malformed element empties the whole list, and with an empty list the walk passes
        // over no bridge on the payload's word.
        if (!element.is_object()) return Json::array();
    }
    return list;
}

}  // namespace corvane
