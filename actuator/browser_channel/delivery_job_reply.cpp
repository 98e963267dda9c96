/*
 * Walks the reply from the outside in, each step reached only through the one before it, and gives
 * up at the first member that is absent or differs; the clock is read only once envelope, action
 * and destination match.
 */
#include "actuator/browser_channel/delivery_job_reply_internal.hpp"

#include <cstdint>

#include "actuator/core_channel/route_allow_list.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "platform/clock/clock.hpp"

namespace corvane {

std::optional<TakenDeliveryJob> takenDeliveryJob(const Json& reply, const DeliveryJobKind& kind) {
    const Json* result = objectMemberIfPresent(reply, "result");
    const Json* job = result != nullptr ? objectMemberIfPresent(*result, "delivery_job") : nullptr;
    const Json* envelope = job != nullptr ? objectMemberIfPresent(*job, "envelope") : nullptr;
    if (envelope == nullptr || textField(*envelope, "kind") != kDeliveryJobEnvelopeKind) return std::nullopt;
    const Json* payload = objectMemberIfPresent(*envelope, "payload");
    if (payload == nullptr || textField(*payload, "delivery_action") != kind.deliveryAction) return std::nullopt;
    const Json* destination = objectMemberIfPresent(*payload, "destination_context");
    if (destination == nullptr || textField(*destination, kind.destinationKey) != kind.destinationValue) {
        return std::nullopt;
    }
    const std::optional<std::int64_t> expiresAt = integerField(*job, "expires_at_epoch_ms");
    // The expiry itself is already too late: with an expiry of 5000, a clock at 4999 goes on to
    // the id check and one at 5000 ends with no job.
    if (!expiresAt || currentClock().wallMilliseconds() >= *expiresAt) return std::nullopt;
    std::string jobID = textField(*job, "job_id");
    if (!validJobIdentifier(jobID)) return std::nullopt;
    return TakenDeliveryJob{std::move(jobID), *payload};
}

}  // namespace corvane
