#pragma once

// What the actuator does at its start for the delivery jobs an earlier run of it took and the core
// never took the acknowledgement of (delivery_job_records.hpp): the temporary files a crash left
// among the records are removed, the processes such a job left behind are ended
// (leftover_job_processes.hpp), then the acknowledgement retries start (delivery_job_retries.hpp),
// whose first round reports each interrupted job with the outcome its record kept, as not run when
// its command never started, or as failed with its outcome unknown, so that the agent waiting for
// it gets an answer; a record of another custody is set aside.

#include <string>

namespace corvane {

// Runs before the listener starts, so that no record is being written while the leftovers go;
// returns at once (the retries run on their own thread). Never throws.
void requesterAcknowledgeInterruptedDeliveryJobs(const std::string& configPath);

}  // namespace corvane
