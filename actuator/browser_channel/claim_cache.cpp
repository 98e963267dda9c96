/*
 * Holds the jobs handed to a browser worker and their writeback bodies in two maps that share the
 * job id as key and one lock. Expiry needs no timer: storing a job sweeps both maps, and looking
 * one up drops that id if it is no longer live. The two body functions check no expiry themselves.
 */
#include "actuator/browser_channel/claim_cache.hpp"

#include "actuator/foundation/record_utilities.hpp"

namespace corvane {

RequesterBrowserClaimCache::RequesterBrowserClaimCache(std::shared_ptr<const Clock> clock) : clock_(std::move(clock)) {}

std::int64_t RequesterBrowserClaimCache::nowMilliseconds() const {
    return clock_ ? clock_->wallMilliseconds() : currentClock().wallMilliseconds();
}

bool RequesterBrowserClaimCache::isLive(const Json& job, std::int64_t now) {
    // With an expiry of 1000 a job is live at 999 and expired at 1000.
    return now < intField(job, "expires_at_epoch_ms").value_or(0);
}

void RequesterBrowserClaimCache::put(const Json& job) {
    // Only the stored id is trimmed. The other methods use the id as given, so one with
    // surrounding blanks finds nothing.
    std::string id = trimText(memberOrNull(job, "job_id"));
    std::int64_t now = nowMilliseconds();
    std::lock_guard<std::mutex> guard(lock_);
    for (auto entry = jobs_.begin(); entry != jobs_.end();) {
        if (isLive(entry->second, now)) {
            ++entry;
            continue;
        }
        // The body goes first because its key is read from the job entry, which the next line
        // destroys.
        writebackBodies_.erase(entry->first);
        entry = jobs_.erase(entry);
    }
    // A body whose job is gone can never be asked for again.
    std::erase_if(writebackBodies_, [this](const auto& body) { return !jobs_.contains(body.first); });
    // Checked after the sweep, so even a job that is not stored clears out the expired ones.
    if (id.empty() || !isLive(job, now)) return;
    jobs_.insert_or_assign(std::move(id), job);
}

// The pointer leads into the map and holds only while the caller keeps the lock, which is why get
// copies the job before returning.
const Json* RequesterBrowserClaimCache::liveJobLocked(std::string_view jobID) {
    auto entry = jobs_.find(jobID);
    if (entry != jobs_.end() && isLive(entry->second, nowMilliseconds())) return &entry->second;
    if (entry != jobs_.end()) jobs_.erase(entry);
    if (auto body = writebackBodies_.find(jobID); body != writebackBodies_.end()) writebackBodies_.erase(body);
    return nullptr;
}

std::optional<Json> RequesterBrowserClaimCache::get(std::string_view jobID) {
    std::lock_guard<std::mutex> guard(lock_);
    if (const Json* job = liveJobLocked(jobID)) return *job;
    return std::nullopt;
}

bool RequesterBrowserClaimCache::holdsLive(std::string_view jobID) {
    std::lock_guard<std::mutex> guard(lock_);
    return liveJobLocked(jobID) != nullptr;
}

void RequesterBrowserClaimCache::remove(std::string_view jobID) {
    std::lock_guard<std::mutex> guard(lock_);
    if (auto entry = jobs_.find(jobID); entry != jobs_.end()) jobs_.erase(entry);
    if (auto body = writebackBodies_.find(jobID); body != writebackBodies_.end()) writebackBodies_.erase(body);
}

std::optional<Json> RequesterBrowserClaimCache::writebackBody(std::string_view jobID) {
    std::lock_guard<std::mutex> guard(lock_);
    auto body = writebackBodies_.find(jobID);
    if (body == writebackBodies_.end()) return std::nullopt;
    return body->second;
}

void RequesterBrowserClaimCache::putWritebackBody(const Json& body, std::string_view jobID) {
    std::lock_guard<std::mutex> guard(lock_);
    writebackBodies_.insert_or_assign(std::string(jobID), body);
}

}  // namespace corvane
