#pragma once

#include <string>
#include <vector>

#include "actuator/browser_channel/delivery_job_retries.hpp"
#include "actuator/core_channel/caller_chain.hpp"
#include "actuator/core_channel/peer_identity.hpp"
#include "actuator/foundation/lifecycle_store.hpp"
#include "tests/actuator/core_channel/delivery_job_fixture.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/process_chain.hpp"

namespace corvane::testing {

// The delivery-job path of one controller connection: an agent host (the in-app agent's stand-in or
// an unsigned one) runs the system's controller, which is the peer; the lifecycle record approves
// "profile-1"/"actor-1" for exactly that caller.
class DeliveryJobPollers : public DeliveryJobCore {
protected:
    explicit DeliveryJobPollers(bool inAppAgent = false)
        : agentHost(inAppAgent ? cast.placeInAppAgentHost() : cast.agent()),
          chain({CallerChainCast::link(agentHost, {"--serve"}), CallerChainCast::link(cast.controller())}) {
        peer = requesterRuntimePeerIdentity(kRequesterPeerTransportAuthenticatedXPC, chain.peer());
        approve({approvedProfile()});
    }

    // "profile-1"/"actor-1", active, guarded by the caller observed now.
    Json approvedProfile() const {
        return Json{{"status", "active"},
                    {"client_profile_id", "profile-1"},
                    {"local_channel_actor_id", "actor-1"},
                    {"caller_guard", observedCallerGuard(peer, "profile-1").value_or(Json::object())}};
    }
    void approve(const std::vector<Json>& profiles) {
        Json changed = record;
        changed["approved_profiles"] = Json::array();
        for (const Json& profile : profiles) changed["approved_profiles"].push_back(profile);
        storeRequesterLifecycleRecordAtomically(changed);
        record = changed;
    }

    // The core's bookkeeping of delivery jobs.
    Json jobs() { return core.control("GET", "/_dev/delivery-jobs"); }
    Json acknowledgements() { return jobs()["acknowledgements"]; }
    // What became of the jobs, for failure messages.
    std::string outcomes() {
        const Json all = jobs();
        return Json{{"acknowledgements", all["acknowledgements"]}, {"writebacks", all["writebacks"]},
                    {"refusals", all["refusals"]}}
            .dump();
    }
    // The job the core served for the next request of this kind, taken here so tests can queue
    // changed copies of it.
    Json takeJob(const char* kind) {
        const Json job = send(Json{{"capability", std::string(kind) == "native-action" ? "native_action_actuator"
                                                                                       : "codex_browser_actuator"},
                                   {"method", "GET"},
                                   {"path", std::string("/v1/machine-seed/delivery-jobs/") + kind + "/next"},
                                   {"query", {{"timeout_ms", 0}}}})["result"]["delivery_job"];
        EXPECT_TRUE(job.is_object()) << outcomes();
        return job;
    }
    void queue(const char* kind, const Json& payload, const std::string& jobID, const Json& expiresAt) {
        core.control("POST", "/_dev/delivery-jobs",
                     Json{{"capability", kind}, {"payload", payload}, {"job_id", jobID}, {"expires_at_epoch_ms", expiresAt}});
    }
    // How many next-job requests of this kind the core has seen.
    std::size_t nextRequests(const char* kind) {
        return received(std::string("/v1/machine-seed/delivery-jobs/") + kind + "/next").size();
    }

    CallerChainCast cast;
    std::string agentHost;
    ProcessChain chain;
    // The acknowledgement retries, run a round at a time by the test.
    DeliveryJobAcknowledgementRetries retries{configPath};
};

}  // namespace corvane::testing
