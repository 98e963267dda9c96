/*
 * Lays out the JSON records of an item revision. The order of building is a chain of digests: the
 * package reference hashes the sealed package, the payload carries that reference, and the
 * unsigned proof hashes the payload. A change to an earlier record therefore calls for rebuilding
 * the later ones. The key sets name the members of the finished proof and of the payload's writer.
 */
#include "actuator/exact_use/revision_format.hpp"

#include "actuator/foundation/record_utilities.hpp"

namespace corvane {

const std::set<std::string>& revisionProofKeys() {
    static const std::set<std::string> keys{
        "type", "version", "trust_source", "item_id", "item_revision", "operation", "previous_revision_proof_hash",
        "writer_kind", "writer_id", "writer_key_id", "writer_key_fingerprint", "writer_key_algorithm",
        "payload_hash", "issued_at_epoch_ms", "nonce", "source_id", "signature"};
    return keys;
}

// These are the names inside the payload's writer object. The proof holds the same key values
// flat, with a prefix: key_id here is writer_key_id there.
const std::set<std::string>& revisionWriterKeys() {
    static const std::set<std::string> keys{"writer_kind", "writer_id", "key_id", "key_fingerprint",
                                            "key_algorithm"};
    return keys;
}

namespace {

// A member as received, null when absent.
Json asReceived(const Json& object, std::string_view key) { return memberOrNull(object, key); }

}  // namespace

Json revisionPackageReference(const Json& package, std::int64_t vaultKeyEpoch) {
    const Json& wrap = memberOrNull(package, "wrapped_item_key");
    // The package digest covers the whole package, wrapped key included, and the wrap gets a
    // second digest of its own. Both are taken over canonical JSON of the package as received, so
    // trimming the wrap's algorithm in the reference does not affect them. The epoch is the
    // caller's argument and is not read from the wrap here.
    return Json{{"package_hash", sha256Hex(canonicalJSONData(package))},
                {"package_id", asReceived(package, "package_id")},
                {"custody_mode", asReceived(package, "custody_mode")},
                {"algorithm", asReceived(package, "algorithm")},
                {"wrapped_item_key",
                 Json{{"vault_key_epoch", vaultKeyEpoch},
                      {"wrap_sha256", sha256Hex(canonicalJSONData(wrap))},
                      {"algorithm", trimText(memberOrNull(wrap, "algorithm"))}}}};
}

Json revisionPayload(const ProtectedItemRevision& revision) {
    // The field name is used twice and must agree: "password" gives the list ["password"] and a
    // package map whose single key is "password".
    return Json{{"type", kRevisionPayloadType},
                {"version", kRevisionFormatVersion},
                {"vault_id", revision.vaultID},
                {"vault_key_epoch", revision.vaultKeyEpoch},
                {"item_id", revision.itemID},
                {"operation", revision.operation},
                {"revision", revision.revision},
                {"previous_revision_proof_hash", revision.previousRevisionProofHash},
                {"kind", revision.kind},
                {"title", revision.title},
                {"safe_metadata", revision.safeMetadata},
                {"protected_field_names", Json::array({revision.fieldName})},
                {"protected_packages", Json{{revision.fieldName, revision.packageReference}}},
                {"authority_field_commitments", Json::object()},
                {"writer",
                 Json{{"writer_kind", revision.writer.kind},
                      {"writer_id", revision.writer.id},
                      {"key_id", revision.writer.keyID},
                      {"key_fingerprint", revision.writer.keyFingerprint},
                      {"key_algorithm", revision.writer.keyAlgorithm}}},
                {"issued_at_epoch_ms", revision.issuedAtEpochMilliseconds},
                {"nonce", revision.nonce},
                {"source_id", revision.sourceID}};
}

Json unsignedRevisionProof(const ProtectedItemRevision& revision, const Json& payload) {
    // Vault id, key epoch, title and package reference are not repeated in the proof; a signature
    // over it reaches them only through payload_hash. The payload must therefore be final before
    // this call. The payload's "revision" is named "item_revision" here.
    return Json{{"type", kRevisionProofType},
                {"version", kRevisionFormatVersion},
                {"trust_source", revision.trustSource},
                {"item_id", revision.itemID},
                {"item_revision", revision.revision},
                {"operation", revision.operation},
                {"previous_revision_proof_hash", revision.previousRevisionProofHash},
                {"writer_kind", revision.writer.kind},
                {"writer_id", revision.writer.id},
                {"writer_key_id", revision.writer.keyID},
                {"writer_key_fingerprint", revision.writer.keyFingerprint},
                {"writer_key_algorithm", revision.writer.keyAlgorithm},
                {"payload_hash", sha256Hex(canonicalJSONData(payload))},
                {"issued_at_epoch_ms", revision.issuedAtEpochMilliseconds},
                {"nonce", revision.nonce},
                {"source_id", revision.sourceID}};
}

}  // namespace corvane
