#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json.hpp"

namespace corvane {

// What scanning one channel's browser contexts against a hint found.
struct RequesterBrowserObservationScan {
    // The contexts that fit the hint.
    std::vector<Json> matched;
    // How many contexts were scanned.
    std::int64_t observed = 0;
    // Why each of the others did not fit.
    std::set<std::string> exclusions;
};

RequesterBrowserObservationScan requesterBrowserScanObservations(const std::vector<Json>& observations,
                                                                 const Json& hint, bool requiresLoginCandidate,
                                                                 std::string_view requestedAction);

// One browser channel as destination resolution sees it: the end of one connected browser
// worker, with the browser contexts its worker reported. The browser actuator service is one.
class RequesterBrowserChannel {
public:
    virtual ~RequesterBrowserChannel() = default;

    // A copy of the channel's browser contexts. Takes only the channel's own lock, and only while
    // copying: the registry calls it with no lock held and scans the copy outside every lock.
    virtual std::vector<Json> browserContextsSnapshot() const = 0;

    RequesterBrowserObservationScan scanObservations(const Json& hint, bool requiresLoginCandidate = false,
                                                     std::string_view requestedAction = {}) const;
};

// Where a browser action can go.
struct RequesterBrowserDestinationOutcome {
    enum class Kind {
        // Exactly one form fits: `channel` and its signed `destination`.
        matched,
        // No form fits; `exclusion` is the primary exclusion, possibly empty.
        notMatched,
        // No browser channel is registered.
        noChannel,
        // More than one form fits.
        ambiguous,
    };
    Kind kind = Kind::noChannel;
    std::shared_ptr<RequesterBrowserChannel> channel;
    Json destination;
    std::string exclusion;
};

// The process-wide list of the browser channels that may receive a protected browser action: a
// channel enters when its hello is acknowledged and leaves when its connection goes. The registry
// keeps each registered channel alive.
//
// Thread contract: every operation may be called from any thread. One lock guards the list and is
// held only to change it or take a snapshot: resolution scans the channels after releasing it, so
// no channel lock is ever taken under it, and several resolutions may run at once.
class RequesterBrowserChannelRegistry {
public:
    // The one registry of the process, made on first use.
    static RequesterBrowserChannelRegistry& shared();

    // Enters the channel under its identity; registering it again keeps one entry.
    void registerChannel(std::shared_ptr<RequesterBrowserChannel> channel);
    // Removes the channel's entry, if any.
    void unregisterChannel(const RequesterBrowserChannel* channel);
    // The registered channels, in no particular order.
    std::vector<std::shared_ptr<RequesterBrowserChannel>> live() const;

    // The one form among every registered channel's contexts that fits the hint. Among several
    // fits, a single top-level frame (frame id 0) is preferred. Logs its reasons at stage
    // "browser_action_not_delivered"; a fit whose binding fields are incomplete is no candidate.
    RequesterBrowserDestinationOutcome resolveDestination(const Json& hint, bool requiresLoginCandidate = false,
                                                          std::string_view requestedAction = {}) const;

private:
    mutable std::mutex lock_;
    std::map<const RequesterBrowserChannel*, std::shared_ptr<RequesterBrowserChannel>> channels_;
};

}  // namespace corvane
