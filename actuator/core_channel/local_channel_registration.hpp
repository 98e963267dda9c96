#pragma once

#include <array>
#include <string_view>

#include "actuator/core_channel/peer_identity.hpp"
#include "actuator/core_channel/route_allow_list.hpp"
#include "platform/json/json.hpp"

namespace corvane {

// The connect body of a requester-app enrollment ("POST /v1/machine-seed/requester-apps/connect"):
// what the app asks for, who it is as the actuator observed it (the caller guard), and a local
// channel registration signed with the machine identity key. The app's own claims about its
// identity are never used. Runs on the caller's thread and holds no lock of its own: reading the
// machine key takes the lifecycle lock inside the store, and observing the caller reads /proc.


inline constexpr std::string_view kLocalChannelRegistrationType = "corvane.local_channel_registration.v1";
inline constexpr std::string_view kMachineIdentitySignatureAlgorithm = "ml_dsa_65_secure_enclave";

// The payload keys a connect intent may carry.
inline constexpr std::array<std::string_view, 6> kConnectIntentPayloadKeys{
    "requested_display_name", "requested_note", "requested_profile", "requested_tags", "requested_metadata",
    "requested_app_identifier"};

// The signed part of a registration, the twelve keys its signature covers.
inline constexpr std::array<std::string_view, 12> kLocalChannelRegistrationKeys{
    "type", "version", "seeded_machine_id", "machine_key_fingerprint", "local_channel_actor_profile_id",
    "requested_display_name", "requested_app_identifier", "requested_platform", "requested_executable_path",
    "requested_code_signing_identity", "issued_at_epoch_ms", "nonce"};

// The fifteen keys of a connect body.
inline constexpr std::array<std::string_view, 15> kRequesterConnectBodyKeys{
    "client_profile_id", "requested_display_name", "requested_note", "requested_profile", "requested_tags",
    "requested_metadata", "requested_app_identifier", "requested_platform", "requested_executable_path",
    "requested_code_signing_identity", "client_public_key", "key_algorithm", "key_id", "request_enrollment",
    "display_metadata_refresh_only"};

// The lowercase hexadecimal SHA-256 of the lifecycle record's machine identity public key (the
// digest of no bytes when the key text is empty or not standard base64).
std::string machineKeyFingerprint(const Json& lifecycle);

// Builds the connect body for the intent ({client_profile_id, payload}, no local channel actor)
// of the peer, from the active lifecycle record the caller read, signing the registration with
// the machine identity key. Every refusal of the intent or the caller is the generic lifecycle
// error; errors of the key, canonical JSON and signing pass through.
Json requesterProfileEnrollmentBody(const Json& intent, const PeerIdentity& peer, const Json& lifecycle);

}  // namespace corvane
