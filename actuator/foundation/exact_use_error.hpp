#pragma once

#include <cstdint>

#include "platform/corvane_error.hpp"

namespace corvane {

inline constexpr const char* kExactUseErrorDomain = "CorvaneExactUse";

// Every code of the "CorvaneExactUse" domain, named once. The foundation, custody setup and the
// exact-use release all throw them, so they live at the lowest of those layers. The number is the
// error's code; none carries user information, and callers decide what a peer sees.
enum class CorvaneExactUseError : std::int64_t {
    // A "this_machine" setup without a verified Mac-admin ancestor of the asking process.
    setupAncestorMissing = 4,
    // The device owner did not pass (or dismissed) the setup prompt.
    deviceOwnerNotAuthenticated = 5,
    // A malformed prepare request, or custody state that another setup artifact holds for good.
    preparationRefused = 6,
    // An activation request of the wrong shape, or no pending custody state to activate.
    activationRequestRefused = 7,
    // The enrollment authorization does not bind to the pending state, or its certificate, holder
    // entry or wrap does not name this machine.
    activationBindingRefused = 8,
    // The enrollment authorization's signature does not verify under the signer device key.
    activationSignatureInvalid = 9,
    // A recipient public key text that does not decode.
    recipientKeyUndecodable = 10,
    // A box nonce or ciphertext text that does not decode.
    boxTextUndecodable = 11,
    // A package that cannot be used: no active custody, the package or one of its parts is not an
    // object, its digest differs, or no authorized open request names it.
    packageRefused = 12,
    // A key does not belong where it is presented: a wrap digest the certificate does not list for
    // this machine, or a package whose vault, epoch, algorithm or names differ from its authorization.
    keyBindingMismatch = 13,
    // A value that does not open under the vault key.
    valueNotOpened = 14,
    // An opened value that is not UTF-8 text.
    valueNotText = 15,
    // The secure random source failed.
    randomSourceFailed = 16,
    // A writeback protection request of the wrong shape or plan, or custody not active.
    writebackRequestRefused = 17,
    // A writeback plan that names another vault or vault-key epoch than custody holds.
    writebackVaultMismatch = 18,
    // The Node runtime is not executable, or a pinned toolchain file's digest differs.
    toolchainUnverified = 23,
    // An execution job of the wrong shape, or one whose expiry has been reached.
    executionJobRefused = 24,
    // A browser job whose action, driver or capability is not one the executor serves.
    browserJobRefused = 25,
    // A browser job that must open a package but carries no open request.
    browserJobWithoutPackage = 26,
    // The browser executor failed, or its output is too large or not a runner result.
    executorOutputRefused = 27,
    // An unknown delivery action, or a malformed run bundle.
    deliveryRefused = 28,
    // The command's executable is not the one its identity names.
    executableIdentityMismatch = 29,
    // A run binding repeats a name, has no open request, names a variable that is not a plain
    // environment name, or opens to a value holding NUL.
    runBindingRefused = 30,
    // A recipient key document that cannot be used.
    keyDocumentRefused = 31,
    // A vault-key certificate of the wrong shape, binding or chain.
    certificateRefused = 34,
    // A vault-key certificate whose signature does not verify.
    certificateSignatureInvalid = 35,
    // The pinned vault key does not accept this: the certificate would roll the pin back or change
    // the signer, or the latest certificate does not vouch for this machine's key at that epoch.
    vaultKeyPinRefused = 36,
    // An authorized open request or package use of the wrong shape.
    openRequestRefused = 37,
    // An exact-use proof that does not verify for this delivery.
    exactUseProofRefused = 38,
    // A revision payload or revision proof that does not bind to the package.
    revisionBindingRefused = 39,
    // The grant behind a verified proof was not consumed now.
    grantNotConsumed = 40,
    // No live writeback authorization for this job, payload and browser context, or one already
    // registered for the proof.
    writebackNotAuthorized = 41,
    // A wrapped vault key, its envelope, additional data or plaintext that does not check out.
    wrappedVaultKeyRefused = 42,
    // A run-bundle command still running at its time limit; it was stopped (the grant is spent).
    runBundleTimedOut = 43,
    // Custody that another setup artifact's pending state holds until that setup's invitation
    // expires (a setup in progress, or one cut off before it finished). The error's description is
    // that instant as UTC text (utcTimestampText).
    preparationHeldByPendingSetup = 44,
    // Custody that another setup holds after its activation, cut off before it was finalized: it
    // can be finished through the lifecycle client with its own invitation until that invitation
    // expires, and is rolled back from then on. The description is that instant as UTC text.
    preparationHeldByInterruptedSetup = 45,
};

inline CorvaneError exactUseError(CorvaneExactUseError code) {
    return CorvaneError(kExactUseErrorDomain, static_cast<std::int64_t>(code));
}

inline bool isExactUseError(const CorvaneError& error, CorvaneExactUseError code) {
    return error.is(kExactUseErrorDomain, static_cast<std::int64_t>(code));
}

inline constexpr const char* kExactUseDestinationErrorDomain = "CorvaneExactUseDestination";

// The one code of the "CorvaneExactUseDestination" domain: where an exact-use delivery runs.
enum class CorvaneExactUseDestinationError : std::int64_t {
    // A delivery of another driver or capability, or a DevTools port file that does not name a port
    // and a browser path.
    destinationRefused = 1,
};

inline CorvaneError exactUseDestinationError(CorvaneExactUseDestinationError code) {
    return CorvaneError(kExactUseDestinationErrorDomain, static_cast<std::int64_t>(code));
}

}  // namespace corvane
