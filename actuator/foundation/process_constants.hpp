#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace corvane {

// The actuator's process-wide constants, in the order they are set at start.
inline constexpr std::string_view corvaneRequesterUnwrapRecipientAlgorithm =
    "apple_secure_enclave_mlkem_768_hkdf_chacha20poly1305";
inline constexpr std::array<std::string_view, 24> corvaneExactUseDestinationKeys{
    "command", "working_directory", "command_descriptor", "browser_action", "expected_context",
    "destination_context", "delivery_target_id", "target_kind", "slot_id", "slot_label", "field_evidence",
    "target_metadata", "browser_controller_destination", "username_value", "title", "kind", "safe_metadata",
    "password_style", "field_name", "writeback_plan", "capture_selector", "show_selector",
    "copy_button_selector", "clear_selector"};
inline constexpr std::string_view requesterChromeExtensionManifest = "corvane-chrome-extension.json";
inline constexpr std::string_view exactUseKeychainService = "Corvane Requester Exact Use";
inline constexpr std::string_view exactUseStateAccount = "app.corvane.requester.exact-use.state.v1";
inline constexpr std::int64_t exactUseMaximumBytes = 1048576;
inline constexpr std::int64_t exactUseClockSkew = 5000;
inline constexpr std::int64_t exactUseMaximumLifetime = 120000;
inline constexpr std::string_view useVaultKeyWrapPurpose = "corvane-vault-key-wrap-v1";
inline constexpr std::string_view useVaultKeyCertificateType = "corvane.vault_key_certificate.v1";
inline constexpr std::string_view useWrappedItemKeyAlgorithm = "chacha20poly1305_vault_key_wrap_v1";
inline constexpr std::string_view useBlindPackageAlgorithm = "chacha20poly1305_data_key_vault_key_wrap_v1";
inline constexpr std::int64_t useBlindPackageVersion = 2;
inline constexpr std::int64_t useVaultKeyBytes = 32;
inline constexpr std::array<std::string_view, 9> useBrowserDestinationBindingFields{
    "browser_channel_id", "form_session_id", "frame_id", "frame_origin", "frame_url",
    "page_url", "tab_id", "top_level_origin", "window_id"};
inline constexpr std::string_view requesterActuatorXPCMode = "--requester-actuator-xpc";
inline constexpr std::string_view requesterActuatorMachServiceName = "app.corvane.requester.actuator";
inline constexpr std::int64_t processPathBufferSize = 4096;
inline constexpr std::int64_t requesterRuntimeMaxFrameBytes = 1048576;
inline constexpr std::string_view nativeMachineProofHeader = "X-Corvane-Native-Machine-Proof";
inline constexpr std::int64_t boundaryOperationMaxClockSkewMillis = 5000;
inline constexpr std::int64_t setupLifecyclePendingMaxAgeMillis = 600000;
inline constexpr std::int64_t workerSessionChallengeMaxAgeMillis = 120000;
inline constexpr std::int64_t exactUseMaximumLifetimeMillis = 120000;
inline constexpr std::int64_t requesterProfileAuthorizationMaxAgeMillis = 3600000;
// The team identifier and the three pinned runtime digests are fixed when the program is built
// (build_constants.cpp).
extern const std::string_view corvaneRequesterTeamIdentifier;
extern const std::string_view requesterRuntimeExpectedNodeSHA256;
extern const std::string_view requesterRuntimeExpectedBrowserExecutorSHA256;
extern const std::string_view requesterRuntimeExpectedControllerSHA256;
inline constexpr std::string_view requesterRuntimeReceiptSchema = "corvane.requester_distribution_receipt.v1";
inline constexpr std::string_view requesterRuntimeReceiptProduct = "corvane_requester";
inline constexpr std::string_view requesterRuntimeReceiptCarrierName = "runtime-receipt.carrier";
inline constexpr std::string_view keychainService = "Corvane Requester Secure Enclave Helper Keys";
inline constexpr std::string_view requesterLifecycleKeyReference = "app.corvane.requester.secure-enclave.lifecycle.v1";
inline constexpr std::string_view requesterLifecycleHighWaterKeyReference =
    "app.corvane.requester.secure-enclave.lifecycle-high-water.v1";
inline constexpr std::string_view requesterMachineIdentityKeyReference =
    "app.corvane.requester.secure-enclave.machine-identity.v1";
inline constexpr std::string_view requesterCustodyMarkerFileName = "requester-custody-marker.json";
inline constexpr std::string_view requesterSecureEnclaveRecoveryAllAbsent = "all_absent";
inline constexpr std::string_view requesterVaultKeyCertificateType = "corvane.vault_key_certificate.v1";
inline constexpr std::string_view requesterWrappedItemKeyAlgorithm = "chacha20poly1305_vault_key_wrap_v1";
inline constexpr std::string_view requesterBlindPackageAlgorithm = "chacha20poly1305_data_key_vault_key_wrap_v1";
inline constexpr std::string_view requesterCustodyMarkerType = "corvane.requester_custody_marker.v1";
inline constexpr std::array<std::string_view, 5> requesterRuntimePinFieldNames{
    "requester_runtime_digest", "requester_runtime_manifest_sha256", "requester_runtime_receipt_carrier_sha256",
    "requester_runtime_receipt_carrier_cdhash", "requester_runtime_receipt_resource_sha256"};
inline constexpr std::array<std::string_view, 2> requesterBrowserCheckpointPaths{
    "/v1/vault/secret-actions/browser-password", "/v1/vault/secret-actions/browser-capture-secret"};
inline constexpr std::array<std::string_view, 12> requesterBrowserActionStages{
    "delivered", "completed", "nothing_to_capture", "blocked", "browser_unavailable", "browser_reconnecting",
    "browser_busy", "page_changed", "page_refused", "destination_ambiguous", "writeback_failed",
    "deadline_exceeded"};
inline constexpr std::int64_t requesterBrowserObservationLimit = 128;
inline constexpr double observationWaitSeconds = 6.0;
inline constexpr std::array<std::string_view, 9> requesterBrowserDestinationBindingFields =
    useBrowserDestinationBindingFields;
inline constexpr std::array<std::string_view, 4> requesterChromeIdentifiers{
    "com.google.Chrome", "com.google.Chrome.beta", "com.google.Chrome.canary", "com.google.Chrome.forTesting"};

// Membership in the tables above that the rest of the system reads as sets.
template <std::size_t N>
bool setContains(const std::array<std::string_view, N>& set, std::string_view value) {
    return std::find(set.begin(), set.end(), value) != set.end();
}

// Sets the shared objects below (the lifecycle lock, then the helper session epoch). Every program
// mode calls it before it looks at its arguments; later calls do nothing, so each value is set
// exactly once. The process-wide ledgers live with the exact-use subsystem (process_ledgers.hpp).
void initializeRequesterProcessConstants();

std::mutex& requesterLifecycleLock();
const std::string& requesterHelperSessionEpoch();

// 16 random bytes by default as lowercase hexadecimal. When the random source fails, a fresh kernel
// UUID without dashes (32 digits, whatever the count asked for); when the kernel gives no
// randomness either, the process ends rather than hand out a guessable nonce.
std::string randomNonceHex(int byteCount = 16);

}  // namespace corvane
