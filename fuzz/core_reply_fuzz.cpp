// The core's HTTP replies: a status and a body become the reply object or an error. Two bytes pick
// the status, the rest is the body. A 2xx gives an object or fails; any other status fails with the
// status as its code; the error of a failed status never carries the request's credentials. Each
// outcome is checked against what the body is: a 2xx object is the reply, a 2xx array an unusable
// reply, any other 2xx body the JSON reader's refusal; a 4xx keeps exactly the core's non-blank
// "error" text unless it echoes a credential, every other status no text.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "actuator/core_channel/http_json_reply.hpp"
#include "actuator/foundation/process_constants.hpp"
#include "platform/corvane_error.hpp"
#include "common/requester_runtime_error.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "fuzz/fuzz_support.hpp"
#include "platform/json/json.hpp"

using namespace corvane;

namespace {

// Statuses range over 0 to 599: every class the mapping tells apart, and a few beyond.
constexpr long kStatusRange = 600;

constexpr const char* kBearerToken = "kit-bearer-token";
constexpr const char* kRequestProof = "kit-request-proof";

}  // namespace

namespace {

bool carriesCredential(const std::string& text) {
    return text.find(kBearerToken) != std::string::npos || text.find(kRequestProof) != std::string::npos;
}

// The description a failed status must carry: the core's non-blank "error" text of a 4xx reply that
// is a JSON object, unless it echoes a credential; nothing otherwise.
std::string expectedDescription(long status, const std::string& body) {
    if (status < 400 || status > 499) return "";
    std::optional<Json> reply = readJSON(body);
    if (!reply || !reply->is_object() || !reply->contains("error") || !(*reply)["error"].is_string()) return "";
    const std::string text = (*reply)["error"].get<std::string>();
    if (trimText(Json(text)).empty()) return "";
    return carriesCredential(text) ? "" : text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const long status = ((static_cast<long>(data[0]) << 8) | data[1]) % kStatusRange;
    const std::string body(fuzzing::textOf(data + 2, size - 2));
    const HTTPHeaders headers{{"authorization", std::string("Bearer ") + kBearerToken},
                              {std::string(nativeMachineProofHeader), kRequestProof}};
    const bool success = status >= 200 && status <= 299;
    // What a 2xx body is: an object is the reply; anything else is an answer lost, for the core took
    // the request.
    const std::optional<Json> read = readJSON(body);
    try {
        Json reply = requesterRuntimeHTTPReply(status, body, headers);
        if (!success) fuzzing::finding("a reply outside 2xx was accepted");
        if (!read || !read->is_object() || reply != *read) fuzzing::finding("a 2xx reply other than its object was accepted");
    } catch (const CorvaneError& error) {
        if (success) {
            if (read && read->is_object()) fuzzing::finding("a 2xx object reply was refused");
            if (!error.is(kRequesterRuntimeErrorDomain, static_cast<std::int64_t>(RequesterRuntimeErrorCode::answerLost))) {
                fuzzing::finding("a 2xx reply that is no object did not fail as an answer lost");
            }
            return 0;
        }
        if (error.domain() != kRequesterRuntimeErrorDomain || error.code() != status) {
            fuzzing::finding("a failed status did not become its own error code");
        }
        if (carriesCredential(error.description())) fuzzing::finding("an error text carries a credential");
        if (error.description() != expectedDescription(status, body)) {
            fuzzing::finding("a failed status's text is not the core's error text");
        }
    }
    return 0;
}
