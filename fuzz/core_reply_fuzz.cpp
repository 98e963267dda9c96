// The core's HTTP replies: a status and a body become the reply object or an error. Two bytes pick
// the status, the rest is the body. A 2xx gives an object or fails; any other status fails with the
// status as its code; the error of a failed status never carries the request's credentials.
#include <cstddef>
#include <cstdint>
#include <string>

#include "actuator/core_channel/http_json_reply.hpp"
#include "actuator/foundation/process_constants.hpp"
#include "platform/corvane_error.hpp"
#include "common/requester_runtime_error.hpp"
#include "fuzz/fuzz_support.hpp"

using namespace corvane;

namespace {

// Statuses range over 0 to 599: every class the mapping tells apart, and a few beyond.
constexpr long kStatusRange = 600;

constexpr const char* kBearerToken = "kit-bearer-token";
constexpr const char* kRequestProof = "kit-request-proof";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const long status = ((static_cast<long>(data[0]) << 8) | data[1]) % kStatusRange;
    const std::string body(fuzzing::textOf(data + 2, size - 2));
    const HTTPHeaders headers{{"authorization", std::string("Bearer ") + kBearerToken},
                              {std::string(nativeMachineProofHeader), kRequestProof}};
    try {
        Json reply = requesterRuntimeHTTPReply(status, body, headers);
        if (status < 200 || status > 299) fuzzing::finding("a reply outside 2xx was accepted");
        if (!reply.is_object()) fuzzing::finding("a reply that is not an object was accepted");
    } catch (const CorvaneError& error) {
        const bool success = status >= 200 && status <= 299;
        if (!success && (error.domain() != kRequesterRuntimeErrorDomain || error.code() != status)) {
            fuzzing::finding("a failed status did not become its own error code");
        }
        if (!success && (error.description().find(kBearerToken) != std::string::npos ||
                         error.description().find(kRequestProof) != std::string::npos)) {
            fuzzing::finding("an error text carries a credential");
        }
    }
    return 0;
}
