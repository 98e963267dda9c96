#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "platform/json/json.hpp"

namespace corvane {

// The requests that ask the core for a secret action; their signed proofs become pending grants.
inline constexpr std::array<std::string_view, 3> kExactUseSecretActionPaths{
    "/v1/vault/secret-actions/browser-password", "/v1/vault/secret-actions/browser-capture-secret",
    "/v1/vault/secret-actions/run-bundles"};

// {"path": the trimmed path, "body": json_body} of a core request (method, path, json_body) that
// asks for a secret action: method POST (any letter case), one of the paths above, an object body.
// None for every other request.
std::optional<Json> exactUseRequestBinding(const Json& request);

}  // namespace corvane
