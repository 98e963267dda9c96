/*
 * Finds the one form a browser action may go to among the connected browser channels. Resolution
 * copies the channel list under the registry's lock, has each channel test a copy of its contexts
 * against the hint, turns the fits into signed destinations and then counts them: one is a match,
 * none or several end without a destination and with logged reasons. No result is kept between
 * calls, so the same hint can resolve differently once channels or their contexts change.
 */
#include "actuator/browser_channel/channel_registry.hpp"

#include <utility>

#include "actuator/browser_channel/destination_binding.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "actuator/foundation/refusals.hpp"

namespace corvane {

namespace {

constexpr CorvaneFailureStage kResolutionStage = CorvaneFailureStage::browserActionNotDelivered;

// Keeps a destination with the channel whose snapshot gave it, so the outcome returns the two as a
// pair.
struct Candidate {
    std::shared_ptr<RequesterBrowserChannel> channel;
    Json destination;
};

}  // namespace

RequesterBrowserObservationScan requesterBrowserScanObservations(const std::vector<Json>& observations,
                                                                 const Json& hint, bool requiresLoginCandidate,
                                                                 std::string_view requestedAction) {
    RequesterBrowserObservationScan scan;
    scan.observed = static_cast<std::int64_t>(observations.size());
    for (const Json& observation : observations) {
        // A returned reason means the context does not fit. The set holds each reason once: two
        // contexts failing for the same reason give an observed count of 2 but a single exclusion.
        if (std::optional<std::string> exclusion =
                requesterBrowserHintExclusion(observation, hint, requiresLoginCandidate, requestedAction)) {
            scan.exclusions.insert(std::move(*exclusion));
        } else {
            scan.matched.push_back(observation);
        }
    }
    return scan;
}

RequesterBrowserObservationScan RequesterBrowserChannel::scanObservations(const Json& hint,
                                                                          bool requiresLoginCandidate,
                                                                          std::string_view requestedAction) const {
    return requesterBrowserScanObservations(browserContextsSnapshot(), hint, requiresLoginCandidate, requestedAction);
}

RequesterBrowserChannelRegistry& RequesterBrowserChannelRegistry::shared() {
    // Never destroyed: a connection may still unregister its channel while the process exits.
    static RequesterBrowserChannelRegistry* registry = new RequesterBrowserChannelRegistry();
    return *registry;
}

void RequesterBrowserChannelRegistry::registerChannel(std::shared_ptr<RequesterBrowserChannel> channel) {
    if (!channel) return;
    std::lock_guard<std::mutex> guard(lock_);
    // The address can serve as the key because the entry's shared pointer keeps the object alive:
    // no other channel can take that address while it is listed.
    const RequesterBrowserChannel* identity = channel.get();
    channels_.insert_or_assign(identity, std::move(channel));
}

void RequesterBrowserChannelRegistry::unregisterChannel(const RequesterBrowserChannel* channel) {
    // Declared before the guard's block so that it is destroyed after the guard. A channel
    // destructor that called back into the registry would otherwise lock this non-recursive mutex
    // a second time.
    std::shared_ptr<RequesterBrowserChannel> released;
    {
        std::lock_guard<std::mutex> guard(lock_);
        auto entry = channels_.find(channel);
        if (entry == channels_.end()) return;
        // The channel may be destroyed with this last reference: not under the lock.
        released = std::move(entry->second);
        channels_.erase(entry);
    }
}

std::vector<std::shared_ptr<RequesterBrowserChannel>> RequesterBrowserChannelRegistry::live() const {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<std::shared_ptr<RequesterBrowserChannel>> snapshot;
    snapshot.reserve(channels_.size());
    for (const auto& [identity, channel] : channels_) snapshot.push_back(channel);
    return snapshot;
}

RequesterBrowserDestinationOutcome RequesterBrowserChannelRegistry::resolveDestination(
    const Json& hint, bool requiresLoginCandidate, std::string_view requestedAction) const {
    using Kind = RequesterBrowserDestinationOutcome::Kind;
    // These shared pointers keep every channel valid through the scan, even one unregistered
    // meanwhile; the outcome can therefore name a channel that has just left the list.
    std::vector<std::shared_ptr<RequesterBrowserChannel>> channels = live();
    if (channels.empty()) {
        corvaneDiagnostic(kResolutionStage, "channel_not_enrolled");
        return {Kind::noChannel, nullptr, Json(), ""};
    }

    std::vector<Candidate> candidates;
    std::int64_t observed = 0;
    std::set<std::string> exclusions;
    for (const std::shared_ptr<RequesterBrowserChannel>& channel : channels) {
        RequesterBrowserObservationScan scan = channel->scanObservations(hint, requiresLoginCandidate, requestedAction);
        observed += scan.observed;
        exclusions.merge(scan.exclusions);
        for (const Json& observation : scan.matched) {
            if (std::optional<Json> destination = requesterBrowserSignedDestination(observation)) {
                candidates.push_back({channel, std::move(*destination)});
            } else {
                exclusions.insert("destination_fields_incomplete");
            }
        }
    }

    // Candidates with frame ids 0, 4 and 7 reduce to the first one. With 0, 0 and 4 two are
    // top-level, so all three stay and the result is ambiguous. A destination without a frame id
    // does not count as top-level.
    if (candidates.size() >= 2) {
        std::vector<Candidate> topLevel;
        // Copies the candidates, since the full list is still needed when there is not exactly one
        // top-level frame.
        for (const Candidate& candidate : candidates) {
            if (intField(candidate.destination, "frame_id") == 0) topLevel.push_back(candidate);
        }
        if (topLevel.size() == 1) {
            corvaneDiagnostic(kResolutionStage, "destination_top_level_frame_preferred",
                              static_cast<std::int64_t>(candidates.size()));
            candidates = std::move(topLevel);
        }
    }
    if (candidates.size() == 1) {
        return {Kind::matched, std::move(candidates.front().channel), std::move(candidates.front().destination), ""};
    }

    if (candidates.empty()) {
        // Logs the total over all channels, which tells contexts that did not fit (channels with 3
        // and 2 give 5) from channels that reported none (0).
        corvaneDiagnostic(kResolutionStage, "destination_not_in_registry", observed);
    } else {
        corvaneDiagnostic(kResolutionStage, "destination_ambiguous", static_cast<std::int64_t>(candidates.size()));
    }
    for (const std::string& exclusion : exclusions) corvaneDiagnostic(kResolutionStage, exclusion);
    if (candidates.empty()) return {Kind::notMatched, nullptr, Json(), requesterBrowserPrimaryExclusion(exclusions, hint)};
    return {Kind::ambiguous, nullptr, Json(), ""};
}

}  // namespace corvane
