#pragma once

// The HTTP JSON client of the core: one synchronous request, a JSON object in and a JSON object
// out, every failure a thrown error ("CorvaneRequesterRuntime", or the HTTP status as code).
//
// Thread contract: any number of calls may run at once on different threads. They share one
// process-wide connection cache (connections, DNS answers and TLS sessions to the core are reused),
// guarded inside libcurl by one lock per kind of shared data; a call holds none of them while it
// waits on the network. Each thread keeps one transfer handle of its own for its requests, one
// request at a time.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "platform/json/json.hpp"

namespace corvane {

// The longest a request may take, the connection phase included: the platform session's request
// time-out. It also bounds the caller's wait, which is therefore never longer than this.
inline constexpr std::int64_t kRequesterRuntimeTransferLimitMillis = 35000;
// The largest reply body accepted: far above any reply of the core, far below what would strain
// the actuator's memory.
inline constexpr std::size_t kRequesterRuntimeMaximumReplyBytes = 16 * 1024 * 1024;

using HTTPHeaders = std::map<std::string, std::string>;

// Ends every exchange with the core that the constructing thread starts while the object lives by
// a steady-clock deadline, `milliseconds` from its construction: each gets what is left of that
// time (at most its transfer limit), and one started with nothing left fails before it is sent.
// An agent's request is carried under one, so the actuator answers the agent before its
// controller stops waiting. Scopes nest; the innermost one counts. Thread contract: touches only
// the constructing thread's own state, and must end on that thread.
class RequesterCoreExchangeDeadline {
public:
    explicit RequesterCoreExchangeDeadline(std::int64_t milliseconds);
    ~RequesterCoreExchangeDeadline();
    RequesterCoreExchangeDeadline(const RequesterCoreExchangeDeadline&) = delete;
    RequesterCoreExchangeDeadline& operator=(const RequesterCoreExchangeDeadline&) = delete;

private:
    std::int64_t previous_;
};

// Sends method to baseURL + path with the canonical query of `query` and, when given, `body`
// (sorted keys, "/" escaped); returns the reply object. Plain http only to 127.0.0.1 or localhost;
// redirects are never followed (a 3xx is a status error); the path is sent exactly as written,
// each character outside the path characters percent-encoded. A header value holding a control
// character is refused before anything is sent. Every request is sent at most once: only GET and
// HEAD may use a cached connection, and one that dies under them is a failure, never a second
// sending; every other request goes on a fresh connection. A request that went out (its bytes were
// being sent) and got no usable answer, for a dropped connection, the time running out or a 2xx
// whose body is no JSON object, throws 'answer lost': the core may have taken it. One that never
// went out throws 'transport failed'.
Json requesterRuntimeHTTPJSON(const std::string& baseURL, const std::string& method, const std::string& path,
                              const Json& query, const std::optional<Json>& body, const HTTPHeaders& headers);

#ifdef CORVANE_TESTING
// Test builds: a shorter transfer limit (none: the constant again) and the one certificate
// authority that https peers are verified against (none: the system's trust store).
void setRequesterRuntimeTransferLimitForTesting(std::optional<std::int64_t> milliseconds);
void setRequesterRuntimeTrustAnchorForTesting(std::optional<std::string> caCertificatePath);
#endif

}  // namespace corvane
