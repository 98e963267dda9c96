#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>

#include "actuator/runtime/admission_error.hpp"
#include "tests/support/log_capture.hpp"

namespace corvane::testing {

// Runs the call and answers with the reason code of the admission refusal it threw: the check
// logged at stage "browser_not_admitted", less the file it names. "" when it did not throw;
// "other: …" for any other error or for an admission error that was not logged exactly once.
inline std::string admissionRefusal(const std::function<void()>& call) {
    LogCapture capture;
    try {
        call();
    } catch (const CorvaneError& error) {
        if (!error.is(kBrowserExtensionAdmissionErrorDomain, 1)) return "other: " + std::string(error.what());
        auto lines = capture.lines();
        const std::string prefix = "stage=browser_not_admitted check=";
        if (lines.size() != 1 || !lines[0].starts_with(prefix)) return "other: unlogged admission error";
        const std::string check = lines[0].substr(prefix.size());
        return check.substr(0, check.find(" file="));
    } catch (const std::exception& error) {
        return "other: " + std::string(error.what());
    }
    return "";
}

inline constexpr std::int64_t kNoCutoff = std::numeric_limits<std::int64_t>::max();

inline std::uint32_t currentOwner() { return static_cast<std::uint32_t>(geteuid()); }
inline bool runningAsRoot() { return geteuid() == 0; }
// An id no test file is owned by, used where a test needs a file of "another user" (as root).
inline constexpr uid_t kOtherUser = 65534;

inline void makeDirectory(const std::string& path, mode_t mode = 0700) {
    mkdir(path.c_str(), 0700);
    chmod(path.c_str(), mode);  // the umask must not decide the mode a test relies on
}

}  // namespace corvane::testing
