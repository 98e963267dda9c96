#pragma once

#include <string>
#include <string_view>

namespace corvane::process {

// The service's log lines about the processes and cgroups it ends: subsystem and categories.
inline constexpr const char* kProcessLogSubsystem = "app.corvane.requester.process";
inline constexpr const char* kJobCgroupLogCategory = "job-cgroups";
inline constexpr const char* kStoppedSweepLogCategory = "stopped-sweep";

// Writes one such line; a line that cannot be made is dropped (what it tells goes on either way).
void sayProcessLine(const char* category, const std::string& line);

}  // namespace corvane::process
