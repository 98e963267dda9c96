#include "actuator/browser_channel/interrupted_delivery_jobs.hpp"

#include "actuator/browser_channel/delivery_job_records.hpp"
#include "actuator/browser_channel/delivery_job_retries.hpp"

namespace corvane {

void requesterAcknowledgeInterruptedDeliveryJobs(const std::string& configPath) {
    try {
        RequesterDeliveryJobRecords::removeLeftoverTemporaryFiles();
        startDeliveryJobAcknowledgementRetries(configPath);
    } catch (...) {
        // Without a thread to send them, the records stay for the next start.
    }
}

}  // namespace corvane
