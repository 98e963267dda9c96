/*
 * Recognises a core request for a secret action and cuts it down to path and body, giving none as
 * soon as method, path or body does not fit.
 */
#include "actuator/exact_use/request_binding.hpp"

#include <algorithm>

#include "actuator/foundation/record_utilities.hpp"

namespace corvane {

std::optional<Json> exactUseRequestBinding(const Json& request) {
    if (!request.is_object()) return std::nullopt;
    std::string method = textField(request, "method");
    // The unsigned char parameter matters: std::toupper is undefined for negative values, which a
    // plain char above 0x7f can have.
    std::transform(method.begin(), method.end(), method.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    if (method != "POST") return std::nullopt;
    const std::string path = textField(request, "path");
    if (std::find(kExactUseSecretActionPaths.begin(), kExactUseSecretActionPaths.end(), path) ==
        kExactUseSecretActionPaths.end()) {
        return std::nullopt;
    }
    const Json& body = memberOrNull(request, "json_body");
    if (!body.is_object()) return std::nullopt;
    return Json{{"path", path}, {"body", body}};
}

}  // namespace corvane
