#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock/clock.hpp"
#include "platform/json/json.hpp"

namespace corvane {

// The delivery jobs one browser channel handed to its worker, kept until they are acknowledged or
// expire, each with the writeback body built for it. A job is live while the wall clock in
// milliseconds is strictly before its `expires_at_epoch_ms`; a job without one is expired. A
// writeback is accepted only for a live job, and its body is built once however often the worker
// sends it. Nothing is kept on disk.
//
// Every put drops the expired jobs and their bodies first, so jobs the worker never acknowledged
// do not pile up for the life of a connection.
//
// Thread contract: every operation may be called from any thread. One lock guards both maps and
// is held only for the map work (and, in get, the clock reading); no other lock is taken under it.
class RequesterBrowserClaimCache {
public:
    // `clock` gives the wall time; without one the cache reads the process's installed clock.
    explicit RequesterBrowserClaimCache(std::shared_ptr<const Clock> clock = nullptr);

    // Stores a live job under its trimmed `job_id`, replacing any job stored there; a job with a
    // blank id or already expired is not stored.
    void put(const Json& job);
    // The live job stored under the id. A job found expired, or no job, drops the id's job and
    // writeback body and gives none.
    std::optional<Json> get(std::string_view jobID);
    // Whether get would give a job, with the same dropping, without copying the job.
    bool holdsLive(std::string_view jobID);
    // Drops the job and the writeback body stored under the id.
    void remove(std::string_view jobID);
    // The writeback body stored under the id, whether or not its job is still live.
    std::optional<Json> writebackBody(std::string_view jobID);
    // Stores the body under the id, replacing any; the caller has found the job live with get.
    void putWritebackBody(const Json& body, std::string_view jobID);

private:
    std::int64_t nowMilliseconds() const;
    static bool isLive(const Json& job, std::int64_t now);
    // The live job under the id; drops an expired one and its body. Under lock_.
    const Json* liveJobLocked(std::string_view jobID);

    const std::shared_ptr<const Clock> clock_;
    std::mutex lock_;
    std::map<std::string, Json, std::less<>> jobs_;
    std::map<std::string, Json, std::less<>> writebackBodies_;
};

}  // namespace corvane
