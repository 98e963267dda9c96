// The grant ledger's matcher: a core request and the core's delivery payload for it, as the JSON
// array [request, payload]. Every reader here is documented never to fail: none of them may throw.
// The canonical comparison is symmetric, and a payload matches only the secret-action request that
// the binding reader accepted, and only when the job rules' model (fuzz/delivery_job_model.hpp)
// allows it: the delivery action the path calls for, the browser action the request asked for,
// and for a run bundle the target and command it named and as many bindings.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "actuator/exact_use/payload_matching.hpp"
#include "fuzz/delivery_job_model.hpp"
#include "fuzz/fuzz_support.hpp"
#include "platform/json/json.hpp"

using namespace corvane;

namespace {

// A payload the matcher took for the request on `path` with `body`, held against the model.
void checkMatchAgainstTheRules(const std::string& path, const Json& body, const Json& payload) {
    namespace model = fuzzing::model;
    if (model::text(payload, "delivery_action") != model::deliveryActionFor(path)) {
        fuzzing::finding("a payload of another delivery action matched");
    }
    if (path == kRunBundleActionPath) {
        for (const char* key : {"delivery_target_id", "command"}) {
            const std::string requested = model::text(body, key);
            if (requested.empty() || requested != model::text(payload, key)) {
                fuzzing::finding("a run bundle for another target or command matched");
            }
        }
        // One delivered binding for each requested one, and at least one.
        const Json& requested = body.contains("bindings") ? body["bindings"] : Json();
        const Json& delivered = payload.contains("env_bindings") ? payload["env_bindings"] : Json();
        if (!requested.is_array() || !delivered.is_array() || requested.empty() || requested.size() != delivered.size()) {
            fuzzing::finding("a run bundle with other bindings matched");
        }
        return;
    }
    const std::optional<std::string> action = model::requestedBrowserAction(path, body);
    if (!action || model::text(payload, "browser_action") != *action) {
        fuzzing::finding("a payload of another browser action matched");
    }
}

void check(const Json& request, const Json& payload) {
    std::optional<Json> binding = exactUseRequestBinding(request);
    if (binding) {
        const Json& body = binding->at("body");
        if (exactUsePayloadMatchesRequest(*binding, payload)) {
            checkMatchAgainstTheRules(binding->at("path").get<std::string>(), body, payload);
        }
        if (body.contains("bindings") && body["bindings"].is_array()) {
            for (const Json& element : body["bindings"]) (void)exactRunBinding(element);
        }
        // Whatever path the request named: the body read as the body of every path.
        (void)exactRunPayloadMatches(body, payload);
        for (std::string_view path : {kBrowserPasswordActionPath, kBrowserCaptureActionPath}) {
            (void)exactBrowserPayloadMatches(path, body, payload);
        }
    }
    if (exactCanonicalEqual(request, payload) != exactCanonicalEqual(payload, request)) {
        fuzzing::finding("the canonical comparison is not symmetric");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::optional<Json> input = readJSON(fuzzing::textOf(data, size));
    if (!input || !input->is_array() || input->size() != 2) return 0;
    try {
        check((*input)[0], (*input)[1]);
    } catch (const std::exception&) {
        fuzzing::finding("a matcher that never fails threw");
    }
    return 0;
}
