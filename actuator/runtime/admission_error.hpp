#pragma once

#include <string_view>

#include "platform/corvane_error.hpp"

namespace corvane {

inline constexpr const char* kBrowserExtensionAdmissionErrorDomain = "CorvaneBrowserExtensionAdmission";
// The one code of the "CorvaneBrowserExtensionAdmission" domain.
enum class BrowserExtensionAdmissionErrorCode : std::int64_t { notAdmitted = 1 };

// The one error of every refused browser or extension admission check, and of the stable file
// and path checks they are built on. The reason code goes only to the log (stage
// "browser_not_admitted"); callers see domain and code 1 and nothing else, so a refusal cannot be
// probed for which check failed.
CorvaneError requesterBrowserAdmissionError(std::string_view reasonCode);

}  // namespace corvane
