#pragma once

// The protected item revision, as written and as read: the revision payload that describes one
// revision of a vault item (the packages it names, who wrote it, when), and the revision proof its
// writer signs over the payload's digest. The package reader (package_verification.cpp) checks
// what a vault or this Mac wrote; the writeback body builder writes this Mac's own revisions. Both
// take the names, key sets and record layouts from here, so the two sides cannot drift apart.

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "platform/json/json.hpp"

namespace corvane {

inline constexpr std::string_view kRevisionPayloadType = "corvane.protected_item_revision_payload.v1";
inline constexpr std::string_view kRevisionProofType = "corvane.protected_item_revision_proof.v1";
inline constexpr std::int64_t kRevisionFormatVersion = 1;

// A revision written by this Mac: its machine identity key (ML-DSA-65 in the enclave) signs.
inline constexpr std::string_view kRequesterMachineTrustSource = "local_requester";
inline constexpr std::string_view kRequesterMachineWriterKind = "requester_machine";
inline constexpr std::string_view kRequesterMachineKeyAlgorithm = "ml_dsa_65_secure_enclave";
// A revision written by the vault's authorizer device: its P-256 signer key signs.
inline constexpr std::string_view kAuthorizerDeviceTrustSource = "authorizer_device";
inline constexpr std::string_view kAuthorizerDeviceWriterKind = "authorizer_device";
inline constexpr std::string_view kAuthorizerDeviceKeyAlgorithm = "p256_ecdsa_sha256";

// A key id is the leading part of its key's fingerprint.
inline constexpr std::size_t kRevisionKeyIDLength = 16;
// The nonce of a revision this Mac writes: this prefix and a fresh random nonce.
inline constexpr std::string_view kRequesterRevisionNoncePrefix = "pirp_";

// The 16 signed keys of a revision proof and its "signature".
const std::set<std::string>& revisionProofKeys();
// The five keys of the payload's "writer".
const std::set<std::string>& revisionWriterKeys();

// Who wrote a revision, with the key that signs its proof.
struct RevisionWriter {
    std::string kind;
    std::string id;
    std::string keyID;
    std::string keyFingerprint;
    std::string keyAlgorithm;
};

// One revision of one protected field, as its writer states it. The members kept as JSON travel
// as received (null, or any value the vault gave them).
struct ProtectedItemRevision {
    std::string vaultID;
    std::int64_t vaultKeyEpoch = 0;
    std::string itemID;
    std::string operation;
    std::int64_t revision = 0;
    Json previousRevisionProofHash;
    Json kind;
    Json title;
    Json safeMetadata = Json::object();
    std::string fieldName;
    // The revisionPackageReference of the field's package.
    Json packageReference;
    std::string trustSource;
    RevisionWriter writer;
    std::int64_t issuedAtEpochMilliseconds = 0;
    std::string nonce;
    std::string sourceID;
};

// The description of one sealed package inside a revision payload: its digest, identity, custody
// mode and algorithm, and its wrapped item key (epoch, digest, trimmed algorithm).
Json revisionPackageReference(const Json& package, std::int64_t vaultKeyEpoch);

// The 18-key revision payload.
Json revisionPayload(const ProtectedItemRevision& revision);

// The 16 signed keys of the revision proof over `payload` (the revisionPayload of `revision`);
// the writer adds "signature".
Json unsignedRevisionProof(const ProtectedItemRevision& revision, const Json& payload);

}  // namespace corvane
