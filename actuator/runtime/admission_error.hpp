#pragma once

#include <string>
#include <string_view>

#include "common/failure_stage.hpp"
#include "platform/corvane_error.hpp"

namespace corvane {

inline constexpr const char* kBrowserExtensionAdmissionErrorDomain = "CorvaneBrowserExtensionAdmission";
// The one code of the "CorvaneBrowserExtensionAdmission" domain.
enum class BrowserExtensionAdmissionErrorCode : std::int64_t { notAdmitted = 1 };

// The one error of every refused browser or extension admission check, and of the stable file
// and path checks they are built on. The reason code goes only to the log (stage
// "browser_not_admitted", or the stage a scope below set on this thread); callers see domain and
// code 1 and nothing else, so a refusal cannot be probed for which check failed.
CorvaneError requesterBrowserAdmissionError(std::string_view reasonCode);
// The same for a check of one file or directory, which the line names: "check=<reason> file=<path>"
// (the path last, as it stands, made safe for a terminal by the log).
CorvaneError requesterBrowserAdmissionError(std::string_view reasonCode, const std::string& path);

// While it lives, the admission errors made on this thread are logged at `stage` instead: a
// measurement of a build reads its files through the same checks, and its refusals are no
// browser's. Scopes nest; each restores the stage it found.
class RequesterAdmissionStageScope {
public:
    explicit RequesterAdmissionStageScope(CorvaneFailureStage stage);
    ~RequesterAdmissionStageScope();
    RequesterAdmissionStageScope(const RequesterAdmissionStageScope&) = delete;
    RequesterAdmissionStageScope& operator=(const RequesterAdmissionStageScope&) = delete;

private:
    CorvaneFailureStage previous_;
};

}  // namespace corvane
