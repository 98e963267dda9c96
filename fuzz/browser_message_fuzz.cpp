// What the browser worker reads from the extension without the actuator: the origin the browser
// starts it with (first byte even) and the fields of a message (first byte odd). The origin check
// agrees with the URL reader; trimmed texts are trimmed for good; a check taken into a log is the
// value itself; the context found for a destination is one of the contexts offered; and a result
// counts as a success only when its status says so, whatever stage the extension claims.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "browser_worker/action_completion.hpp"
#include "browser_worker/browser_worker_loop.hpp"
#include "browser_worker/field_readers.hpp"
#include "browser_worker/parked_action.hpp"
#include "platform/corvane_error.hpp"
#include "fuzz/fuzz_support.hpp"
#include "platform/url/url_reference.hpp"

using namespace corvane;
using namespace corvane::browser_worker;

namespace {

void checkOrigin(const std::string& origin) {
    if (!validatedOrigin(origin)) return;
    std::optional<UrlReference> url = parseUrlReference(origin);
    if (!url || url->scheme != "chrome-extension" || !url->host || url->host->empty() || url->port ||
        url->userInformation || url->path != "/" || url->query || url->fragment) {
        fuzzing::finding("an origin the worker accepts is no extension origin");
    }
}

void checkText(const Json& message, const char* key) {
    const std::string trimmed = text(message, key);
    if (text(Json(trimmed)) != trimmed) fuzzing::finding("a trimmed text trims further");
}

void checkMessage(const Json& message) {
    for (const char* key : {"type", "browser_channel_id", "action_id", "status", "reason_code"}) checkText(message, key);
    if (message.is_object()) {
        for (const auto& [key, value] : message.items()) {
            std::optional<std::string> check = corvaneAllowlistedCheck(value);
            if (check && (check->empty() || Json(*check) != value)) fuzzing::finding("a log check differs from its value");
        }
    }

    const Json contexts = member(message, "contexts");
    if (std::optional<Json> observed = observedContextForDestination(contexts, member(message, "destination"))) {
        if (std::find(contexts.begin(), contexts.end(), *observed) == contexts.end()) {
            fuzzing::finding("the context found is none of the contexts offered");
        }
    }

    const std::string status = text(message, "status");
    const std::string stage = browserResultStage(text(message, "browser_action"), status, member(message, "reason_code"));
    if ((stage == "completed" || stage == "delivered") && status != "completed" && status != "filled") {
        fuzzing::finding("a result counts as a success on the extension's word alone");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string rest(fuzzing::textOf(data + 1, size - 1));
    if (data[0] % 2 == 0) {
        checkOrigin(rest);
        return 0;
    }
    std::optional<Json> message = readJSON(rest);
    if (message) checkMessage(*message);
    return 0;
}
