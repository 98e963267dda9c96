#pragma once

// How a delivery-job poller reads the core's reply to its next-job request: the one place that
// decides whether a reply holds a job the poller takes now. Internal to the pollers; the fuzz target
// of the next-job replies calls it as the poller does.

#include <optional>
#include <string>

#include "actuator/browser_channel/delivery_job_poller.hpp"
#include "platform/json/json.hpp"

namespace corvane {

// The job a tick took: its trimmed id and the payload as the core delivered it.
struct TakenDeliveryJob {
    std::string jobID;
    Json payload;
};

// The job of the reply ({"result": {"delivery_job": …}}) when it is one a poller of `kind` takes
// now: an envelope of the native exact-package kind whose payload names the kind's delivery action
// and destination, an expiry that is a JSON integer later than the current time, and an id made
// only of letters, numbers, "_" and "-". None ends the tick with nothing executed and nothing
// posted. Reads the injected clock; never throws.
std::optional<TakenDeliveryJob> takenDeliveryJob(const Json& reply, const DeliveryJobKind& kind);

}  // namespace corvane
