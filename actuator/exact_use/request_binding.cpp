#include "actuator/exact_use/request_binding.hpp"

#include <algorithm>

#include "actuator/foundation/record_utilities.hpp"
#include "platform/text/unicode_text.hpp"

namespace corvane {

std::optional<Json> exactUseRequestBinding(const Json& request) {
    if (!request.is_object()) return std::nullopt;
    if (text::uppercased(textField(request, "method")) != "POST") return std::nullopt;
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
