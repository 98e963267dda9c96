/*
 * Decides whether a request, given as capability, method and path, is on the list of what that
 * capability may ask of the core. The entry check first refuses methods and path shapes that no
 * capability may use, then applies one rule per capability: a path prefix, one exact route, a poll
 * route plus job completion paths, or the agent tables. The agent rule looks for a whole-path
 * match first and then compares segment by segment. An unknown capability is refused. The tables
 * are constant, so an answer depends on the arguments alone.
 */
#include "actuator/core_channel/route_allow_list.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "actuator/core_channel/local_channel_registration.hpp"
#include "platform/text/unicode_text.hpp"

namespace corvane {

namespace {

// Ends in a hyphen, not a slash, so it covers a third segment that merely starts with "browser-",
// with whatever follows it.
constexpr std::string_view kBrowserRoutePrefix = "/v1/machine-seed/browser-";

struct FixedRoute {
    std::string_view method;
    std::string_view path;
};

// The declared size must follow the rows: a size larger than the list would leave entries with an
// empty method and path.
constexpr std::array<FixedRoute, 16> kMCPFixedRoutes{{
    {"GET", "/v1/services"},
    {"GET", "/v1/tools"},
    {"GET", "/v1/tools/search"},
    {"GET", "/v1/vault/protected-items"},
    {"GET", "/v1/vault/delivery-targets"},
    {"GET", "/v1/vault/secret-delivery-capabilities"},
    {"GET", "/v1/vault/record-categories"},
    {"POST", "/v1/vault/protected-items/discover"},
    {"POST", "/v1/vault/secret-actions/run-bundles"},
    {"POST", "/v1/vault/secret-access-grants/request"},
    {"POST", "/v1/requester/password-health/list"},
    {"POST", "/v1/vault/secret-actions/browser-password"},
    {"POST", "/v1/vault/secret-actions/browser-capture-secret"},
    {"POST", "/v1/vault/protected-items"},
    {"POST", "/v1/vault/protected-items/new-id"},
    {"POST", "/v1/vault/records/search"},
}};

// A patterned route: literal segments, with an empty entry where one identifier stands.
struct PatternedRoute {
    std::vector<std::string_view> segments;
    std::vector<std::string_view> methods;
};

// No two rows fit the same path, which the lookup relies on. A further method for an existing
// shape belongs in that row's method list, because a second row of the same shape would not be
// reached.
const std::vector<PatternedRoute>& mcpPatternedRoutes() {
    static const std::vector<PatternedRoute> routes{
        {{"v1", "tools", ""}, {"GET"}},
        {{"v1", "vault", "protected-items", ""}, {"GET", "PATCH"}},
        {{"v1", "vault", "protected-items", "", "inject"}, {"POST"}},
        {{"v1", "vault", "protected-items", "", "trash"}, {"POST"}},
        {{"v1", "vault", "records", "", "read"}, {"POST"}},
        {{"v1", "requests", ""}, {"GET"}},
        {{"v1", "requests", "", "wait"}, {"GET"}},
        {{"v1", "tasks", ""}, {"GET"}},
    };
    return routes;
}

// The pieces of text between its slashes, empty ones included.
std::vector<std::string_view> split(std::string_view text) {
    // The pieces are views into the caller's text and must not outlive it. "a//b" gives "a", ""
    // and "b", a trailing slash gives an empty last piece, and empty text gives one empty piece.
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = text.find('/', start);
        const std::string_view piece = text.substr(start, slash == std::string_view::npos ? slash : slash - start);
        pieces.push_back(piece);
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return pieces;
}

// Also true for empty text, so the caller tests for that separately.
bool madeOfDotsOnly(std::string_view segment) { return segment.find_first_not_of('.') == std::string_view::npos; }

}  // namespace

bool validJobIdentifier(std::string_view segment) {
    return !segment.empty() && text::consistsOfLettersNumbersOr(segment, "_-");
}

bool validIdentifier(std::string_view segment) {
    return !segment.empty() && !madeOfDotsOnly(segment) && text::consistsOfLettersNumbersOr(segment, "_-.");
}

bool exactDeliveryJobCompletionPath(std::string_view path, bool allowWriteback) {
    if (!path.starts_with(kDeliveryJobsPrefix)) return false;
    // "job_1/ack" splits into exactly two pieces; "job_1/ack/" gives three and is refused, and
    // "/ack" fails on its empty id.
    const std::vector<std::string_view> pieces = split(path.substr(kDeliveryJobsPrefix.size()));
    if (pieces.size() != 2 || !validJobIdentifier(pieces[0])) return false;
    return pieces[1] == "ack" || (allowWriteback && pieces[1] == "writeback");
}

bool requesterMCPRouteAllows(std::string_view method, std::string_view path) {
    for (const FixedRoute& route : kMCPFixedRoutes) {
        if (route.method == method && route.path == path) return true;
    }
    // An empty segment is no route: dropping it would read "/v1/requests//wait", a wait with its
    // request id missing, as the request named "wait".
    if (!path.starts_with('/')) return false;
    const std::vector<std::string_view> segments = split(path.substr(1));
    if (std::find(segments.begin(), segments.end(), std::string_view()) != segments.end()) return false;
    for (const PatternedRoute& route : mcpPatternedRoutes()) {
        if (route.segments.size() != segments.size()) continue;
        bool fits = true;
        for (std::size_t i = 0; i < segments.size() && fits; ++i) {
            // For "/v1/requests/r1/wait" the literals must be equal, while "r1" stands at the
            // empty entry and only has to be a valid identifier.
            fits = route.segments[i].empty() ? validIdentifier(segments[i]) : route.segments[i] == segments[i];
        }
        if (!fits) continue;
        for (std::string_view allowed : route.methods) {
            if (allowed == method) return true;
        }
        // The path's only fitting row does not list the method, so no later row could allow it.
        return false;
    }
    return false;
}

bool requesterRuntimeCapabilityAllows(std::string_view capability, std::string_view method, std::string_view path) {
    if (method != "GET" && method != "POST" && method != "PATCH" && method != "DELETE") return false;
    if (!path.starts_with("/v1/")) return false;
    // The browser rule looks only at the start of the path, so a step upwards or a query has to be
    // refused before it. This is stricter than the identifier rule: "a..b" is a valid identifier
    // but is refused here.
    if (path.find("..") != std::string_view::npos || path.find('?') != std::string_view::npos) return false;
    if (capability == kCapabilityBrowser) return path.starts_with(kBrowserRoutePrefix);
    if (capability == kCapabilityPairing) return method == "POST" && path == kRequesterAppConnectPath;
    if (capability == kCapabilityCodexBrowserActuator) {
        return (method == "GET" && path == kCodexNextJobPath) ||
               (method == "POST" && exactDeliveryJobCompletionPath(path, true));
    }
    if (capability == kCapabilityNativeActionActuator) {
        return (method == "GET" && path == kNativeNextJobPath) ||
               (method == "POST" && exactDeliveryJobCompletionPath(path, false));
    }
    if (capability == kCapabilityMCP) return requesterMCPRouteAllows(method, path);
    return false;
}

}  // namespace corvane
