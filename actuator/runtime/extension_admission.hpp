#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "platform/json/json.hpp"

namespace corvane {

inline constexpr const char* kRequesterBrowserExtensionAdmissionType = "corvane.browser_extension_admission.v1";

// Who the admitted browser is, which extension tree it runs and on what authority. Immutable;
// built afresh by every admission run.
struct RequesterBrowserExtensionAdmission {
    std::int32_t browserPID = 0;
    std::string browserIdentifier;
    std::string browserTeamIdentifier;
    std::string browserExecutableRealPath;
    std::string browserExecutableSHA256;
    std::int64_t browserStartEpochNanoseconds = 0;
    std::string extensionID;
    std::string extensionRoot;
    std::string extensionTreeSHA256;
    std::string extensionManifestSHA256;
    std::string receiptChannel;
    std::string authorityKind;
    std::optional<std::string> explicitUserDataDirectory;
    std::optional<std::string> explicitProfileDirectory;

    std::string browserName() const;
    // The browser installation and extension tree, without the process: what peer records and
    // approved profiles carry.
    Json authorizationScope() const;
    // The part of the scope that survives browser updates, restarts and extension updates.
    Json stableApprovalScope() const;
    // Ties a one-time grant to this very browser process: the scope plus process id and start time,
    // with the digest of their canonical JSON. Throws "CorvaneJSON" code 1 only for a text that is
    // not UTF-8, which no admitted browser or extension path is.
    Json exactUseBinding() const;

    static const std::set<std::string>& identityScopeKeys();
    static const std::set<std::string>& controllerIdentityScopeKeys();
    // A controller scope keeps both key sets, any other scope (one without "authority_kind"
    // included) the identity keys alone; missing members stay missing.
    static Json stableScope(const Json& scope);
};

using RequesterBrowserAdmissionCheck = std::function<std::optional<RequesterBrowserExtensionAdmission>()>;

// Re-runs the whole admission of one browser connection on demand. Holds no lock: every call runs
// the check on the caller's thread. A check that throws counts as a browser not admitted.
class RequesterBrowserExtensionAdmissionGate {
public:
    explicit RequesterBrowserExtensionAdmissionGate(RequesterBrowserAdmissionCheck verify)
        : verify_(std::move(verify)) {}
    // When the connection is accepted.
    std::optional<RequesterBrowserExtensionAdmission> authorizeConnection() const;
    // Before every protected use (browser hello, delivering a browser action).
    std::optional<RequesterBrowserExtensionAdmission> authorizeProtectedUse() const;

private:
    const RequesterBrowserAdmissionCheck verify_;
};

// Carried by a pending grant: the binding of the admission it was made for, and a way to admit the
// browser again at the moment the grant is used.
class RequesterBrowserAdmissionRequirement {
public:
    RequesterBrowserAdmissionRequirement(const RequesterBrowserExtensionAdmission& admission,
                                         RequesterBrowserAdmissionCheck verify)
        : expectedBinding_(admission.exactUseBinding()), verify_(std::move(verify)) {}

    const Json& expectedBinding() const { return expectedBinding_; }
    // True only when the browser is admitted now, the presented binding is the expected one, and
    // the admission of now has that same binding (same process, executable, tree and manifest).
    bool verifyCurrent(const Json& binding) const;

private:
    const Json expectedBinding_;
    const RequesterBrowserAdmissionCheck verify_;
};

}  // namespace corvane
