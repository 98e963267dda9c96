#include "actuator/browser_channel/interrupted_delivery_jobs.hpp"

#include "actuator/browser_channel/delivery_job_records.hpp"
#include "actuator/browser_channel/delivery_job_retries.hpp"
#include "platform/process/leftover_job_processes.hpp"

namespace corvane {

void requesterAcknowledgeInterruptedDeliveryJobs(const std::string& configPath) {
    try {
        RequesterDeliveryJobRecords::removeLeftoverTemporaryFiles();
        // A job an earlier run was cut off in may have left processes with its secrets; they end
        // before its outcome is told.
        process::endLeftoverJobProcesses(RequesterDeliveryJobRecords::shared().recordedJobIDs());
        startDeliveryJobAcknowledgementRetries(configPath);
    } catch (...) {
        // Without a thread to send them, the records stay for the next start.
    }
}

}  // namespace corvane
