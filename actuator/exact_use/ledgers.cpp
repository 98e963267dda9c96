#include "actuator/exact_use/ledgers.hpp"

#include "actuator/foundation/record_utilities.hpp"

namespace corvane {

namespace {

inline constexpr std::string_view kRunBundlePath = "/v1/vault/secret-actions/run-bundles";

// Neither comparison exists yet; refusing is the only safe answer until they do.
bool runBundlePayloadMatches(const Json&, const Json&) { return false; }
bool browserPayloadMatches(const Json&, const Json&) { return false; }

}  // namespace

bool exactUsePayloadMatchesRequest(const Json& binding, const Json& payload) {
    if (!binding.is_object()) return false;
    auto body = binding.find("body");
    if (body == binding.end() || !body->is_object()) return false;
    if (textField(binding, "path") == kRunBundlePath) return runBundlePayloadMatches(binding, payload);
    return browserPayloadMatches(binding, payload);
}

}  // namespace corvane
