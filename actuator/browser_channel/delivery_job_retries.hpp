#pragma once

// The acknowledgements of pending delivery-job records (delivery_job_records.hpp), sent again on a
// schedule of their own: the records an earlier run left, from the service's start on, and those
// whose acknowledgement failed, each when its doubling pause is over, whether or not an agent is
// connected. The pollers never wait for them: a poller takes its next job as usual while records
// wait, and a core that does not answer an acknowledgement holds up only these retries. The
// actuator sends them under its own identity, with a machine session of their own.
//
// Thread contract: one instance for the service, started once; wake() may come from any thread (a
// poller whose acknowledgement just failed). One thread of its own sends every retry, one record
// after another: it is the only reader of the machine session. lock_ guards the wake-up flag and is
// held only to set or take it, and by the wait for the next record due, never across a request.
// Bounded: one thread; each round sends each due record once, each request bounded by the core
// channel's time-out. Nothing the thread meets ends it (or the service): a round that fails is
// tried again after a pause.

#include <condition_variable>
#include <mutex>
#include <string>

#include "actuator/core_channel/core_channel_services.hpp"
#include "actuator/core_channel/core_request.hpp"

namespace corvane {

class DeliveryJobAcknowledgementRetries {
public:
    explicit DeliveryJobAcknowledgementRetries(const std::string& configPath);
    DeliveryJobAcknowledgementRetries(const DeliveryJobAcknowledgementRetries&) = delete;
    DeliveryJobAcknowledgementRetries& operator=(const DeliveryJobAcknowledgementRetries&) = delete;

    // Starts the thread, which sends a round at once and then whenever a record is due or it is
    // woken, never before a least pause after the round before; the instance must then live as
    // long as the process.
    void start();
    // A record just became pending: the thread looks again now.
    void wake();
    // One round on the calling thread: every record due now is acknowledged (or set aside).
    void acknowledgeDue();

private:
    [[noreturn]] void run();

    const std::string configPath_;
    const RequesterCoreChannelServices coreChannel_ = requesterProcessCoreChannelServices();
    RequesterMachineSession session_;  // the sending thread's alone

    std::mutex lock_;
    std::condition_variable wakeUp_;
    bool woken_ = false;  // lock_
};

// Starts the service's instance (once; later calls do nothing).
void startDeliveryJobAcknowledgementRetries(const std::string& configPath);
// Wakes the service's instance, when there is one.
void wakeDeliveryJobAcknowledgementRetries();

}  // namespace corvane
