#pragma once

#include <optional>

#include "actuator/exact_use/package_verification.hpp"
#include "platform/bytes.hpp"
#include "platform/json/json.hpp"

namespace corvane {

// What the browser worker obtains for a protected browser action, and the decryption that turns a
// verified package into its value. Every operation runs on its caller's thread and keeps nothing;
// the process-wide grant and writeback ledgers serialize their own updates. The vault key and the
// item key are wiped before an operation returns, on success and on failure; no value or key
// reaches an error or a log line.

// For a fill ("login", "change_password"): verifies the payload's exact-use proof and the package,
// requires the request to be one of the payload's authorized open requests, spends the grant
// (40 once spent), registers the writeback authorization and returns {"authorized": true,
// "secretValue", "package_sha256"}. Its own refusal is "CorvaneExactUse" 12; the errors of the
// operations it calls pass through. Once the grant is spent a later failure leaves it spent.
Json useOpenPackage(const Json& request, const Json& executionPayload,
                    const std::optional<Json>& observedBrowserContext);

// For an action that opens nothing ("generate_password", "capture_secret"): the request is exactly
// {"job_id", "payload", "observed_browser_context"}; verifies the proof, spends the grant,
// registers the writeback authorization and returns {"authorized": true}. Its own refusals are
// "CorvaneExactUse" 41.
Json useAuthorizeBrowserAction(const Json& request);

// Unwraps the vault key with this Mac's enclave key and opens the package's value under it; the open
// reply. The errors of the unwrap and of useOpenValueUnderVaultKey pass through.
Json useDecryptPackage(const UseVerifiedPackage& verified);

// Opens the item's data key under the vault key and the value under the data key. "CorvaneExactUse"
// 14 for a wrapped item key that is missing or does not name the package's vault, its algorithm or
// epoch; 15 for a value that is not UTF-8; the box's errors pass through.
SecretText useOpenValueUnderVaultKey(const Json& package, const Json& packageAAD, const SecretBytes& vaultKey);

// The most bytes the value of a verified package can hold once opened, read from the length of its
// sealed box alone (no key is used, nothing is opened): for the checks a job makes on its secrets'
// sizes before its grant is spent. 0 when the box cannot be decoded (opening it then fails).
std::size_t useOpenedValueBound(const UseVerifiedPackage& verified);

// The associated data of a package's wrapped data key, built alike by the sealer and the opener.
Json useItemKeyAAD(const Json& packageAAD, std::int64_t vaultKeyEpoch);

}  // namespace corvane
