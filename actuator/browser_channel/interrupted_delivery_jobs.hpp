#pragma once

// What the actuator does at its start for the delivery jobs an earlier run of it took and never
// acknowledged (delivery_job_records.hpp): each is acknowledged to the core as failed with an
// unknown outcome, so that the agent waiting for it gets an answer. The pollers do the same for
// their kind before they take a new job, for any record this start could not report.

#include <string>

namespace corvane {

// Reports the interrupted jobs of both kinds as the actuator itself; blocks while it talks to the
// core. Never throws; a record the core could not be told of stays for the pollers.
void requesterAcknowledgeInterruptedDeliveryJobs(const std::string& configPath);

}  // namespace corvane
