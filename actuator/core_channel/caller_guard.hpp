#pragma once

#include <cstdint>
#include <optional>

#include "platform/json/json.hpp"

namespace corvane {

// The caller guard: the recorded identity of a local caller's executable (path, resolved path,
// device and inode, content digest, static signing identity, enclosing application's identity,
// argument digest),
// pinned to the local user account and one requester profile. A bridge identity record names an
// intermediate process of the system with five of those keys. This header compares records; the
// walk that observes them is in caller_chain.hpp. Pure functions, no state, no lock: callable from
// any thread. None of them throws or logs; every failed condition answers false or none.

// A stored number as Linux's unsigned 64-bit device or inode value. A JSON integer must be zero or
// positive; a JSON floating-point value must be finite, integral and inside the unsigned range
// (a fraction is never a device or inode, so it is refused, not truncated); a text must be
// decimal digits only that fit. Anything else is none: nothing is converted by wrapping.
std::optional<std::uint64_t> numberValue(const Json* value);
inline std::optional<std::uint64_t> numberValue(const Json& value) { return numberValue(&value); }

// Every anchor set in `expected` ("identifier", the team under "team_identifier" or "team_id", the
// designated requirement under "designated_requirement" or "designated_requirement_text",
// "authority_leaf") equals the observed one, and at least one matched anchor is not the identifier.
// An anchor is set when its trimmed text is non-empty and is not "not set".
bool signingIdentityMatches(const Json& expected, const Json& observed);

// An identifier, a team and a designated requirement or authority leaf are all set: such an
// identity still names the same maker's program after an update replaces the file.
bool signingAnchorIsUpdateStable(const Json& identity);

// The same executable: the expected resolved path, resolved again now, is the observed one; then
// either both signing identities are update-stable and match, or device and inode are equal and
// the executable's content digest ("stable_executable_sha256") is the expected one (an expected
// record without a digest admits only where a signing identity covers the bytes); and a signing
// identity on either side needs a matching one on the other.
bool strongExecutableGuardMatches(const Json& expected, const Json& observed);

// Whether an observed guard satisfies an expected (stored or authorized) one, field by field,
// ending in the strong executable comparison. Only the kind "executable" is ever admitted.
bool callerGuardAdmits(const Json& expected, const Json& observed);

// The payload's "trusted_corvane_bridge_identities" when it is a list of objects only, else empty.
Json trustedBridgeIdentities(const Json& guardPayload);

}  // namespace corvane
