#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/bytes.hpp"
#include "platform/crypto/p256.hpp"
#include "platform/json/json.hpp"

namespace corvane {

inline constexpr const char* kRequesterEnrollmentErrorDomain = "CorvaneRequesterEnrollment";
// The codes of the "CorvaneRequesterEnrollment" domain: the step of the bootstrap check that failed.
enum class RequesterEnrollmentErrorCode : std::int64_t {
    envelope = 1,    // the artifact, its base64 or its envelope
    invitation = 2,  // the invitation's shape, fields, times or keys
    signature = 3,   // the signer's signature, or the invitation key pair
};
inline constexpr std::string_view kEnrollmentBootstrapType = "corvane.requester_enrollment_bootstrap.v1";
inline constexpr std::string_view kEnrollmentInvitationType = "corvane.requester_enrollment_invitation.v1";
// Decoded bootstraps above this size are refused before they are read as JSON.
inline constexpr std::size_t kEnrollmentBootstrapMaximumBytes = 1048576;

// A verified enrollment bootstrap. Only the parser makes one, after every check has passed.
struct CorvaneRequesterEnrollmentBootstrap {
    Json invitation;        // the invitation without `signature`: exactly its 16 keys
    Json signedInvitation;  // the invitation as received
    crypto::P256PrivateKey invitationPrivateKey;
    Bytes invitationPublicKey;  // X9.63
};

// Verifies the setup artifact completely, in a fixed order; the first failing step decides the
// error: RequesterEnrollmentErrorCode, or the reader's, key decoder's or writer's own error. Reads no clock and logs nothing.
CorvaneRequesterEnrollmentBootstrap corvaneParseRequesterEnrollmentBootstrap(std::string_view artifact,
                                                                              std::int64_t nowEpochMs,
                                                                              std::int64_t maxClockSkewMs,
                                                                              std::int64_t maxLifetimeMs);

// The setup artifact digest: the digest text of the canonical JSON of the decoded envelope. The
// signature covers only the invitation, so the envelope's spelling (white space, key order,
// escapes) is free; digesting one form of it gives every spelling of one artifact one digest, and
// an artifact written canonically, as the core writes it, keeps the digest of its bytes. None when
// the artifact does not decode to JSON.
std::optional<std::string> corvaneEnrollmentArtifactDigest(std::string_view artifact);

}  // namespace corvane
