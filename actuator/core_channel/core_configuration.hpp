#pragma once

// The actuator configuration file that names the core, bound to the active lifecycle record before
// any machine-authenticated request. The file is read, parsed and compared with the record afresh
// for every core request, so an edit takes effect at the next one, however it was written.
//
// Thread contract: a free function without state (a counter in test builds); callable from any
// thread.

#include <cstdint>
#include <string>

#include "actuator/core_channel/http_json.hpp"
#include "platform/json/json.hpp"

namespace corvane {

inline constexpr std::string_view kTenantHeader = "X-Corvane-Tenant-ID";

struct RequesterRuntimeCoreConfiguration {
    std::string baseURL;          // the file's base_url
    std::string seededMachineId;  // exactly as written in the file
    HTTPHeaders tenantHeaders;    // empty, or the tenant header with hosted_tenant_id as written
};

// Reads the file normalizedConfigPath(configPath) names and binds it to the lifecycle record. Throws
// the file system's error ("NSCocoaErrorDomain") or the JSON reader's error unchanged, and
// "CorvaneRequesterRuntime" 65 for anything that does not bind.
RequesterRuntimeCoreConfiguration requesterRuntimeCoreConfiguration(const std::string& configPath,
                                                                    const Json& lifecycle);

#ifdef CORVANE_TESTING
// Test builds: how many times a configuration file's content was read so far in this process.
std::uint64_t configurationFileReadingsForTesting();
#endif

}  // namespace corvane
