#pragma once

// What the actuator does at its start for the delivery jobs an earlier run of it took and the core
// never took the acknowledgement of (delivery_job_records.hpp): each is acknowledged with the
// outcome its record kept, or as failed with its outcome unknown when it was cut off before, so
// that the agent waiting for it gets an answer; a record of another custody is set aside. The
// pollers go on for their kind before they take a new job, for any record this start could not
// report, within its retry window.

#include <string>

namespace corvane {

// Reports the interrupted jobs of both kinds as the actuator itself; blocks while it talks to the
// core. Never throws; a record the core could not be told of stays for the pollers.
void requesterAcknowledgeInterruptedDeliveryJobs(const std::string& configPath);

}  // namespace corvane
