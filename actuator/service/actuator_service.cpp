#include "actuator/service/actuator_service.hpp"

#include <csignal>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <memory>
#include <optional>

#include "actuator/custody/exact_use_state.hpp"
#include "actuator/custody/interrupted_setup.hpp"
#include "actuator/foundation/custody_marker.hpp"
#include "actuator/foundation/lifecycle_store.hpp"
#include "actuator/foundation/process_constants.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "actuator/runtime/runtime_pins.hpp"
#include "actuator/service/listener_delegate.hpp"
#include "common/failure_stage.hpp"
#include "platform/corvane_error.hpp"
#include "platform/keychain/keychain.hpp"
#include "platform/paths/paths.hpp"
#include "platform/process/child_runner.hpp"
#include "platform/process/job_cgroups.hpp"
#include "platform/process/job_orphans.hpp"
#include "platform/process/stopped_sweep.hpp"
#include "platform/text/terminal_text.hpp"
#include "platform/xpc/listener.hpp"

namespace corvane {

namespace {

// The stage of the lines that say what a start mended of custody: custody's own stage, as for the
// setup a start rolls back; each check names the recovery.
constexpr CorvaneFailureStage kCustodyRecoveryStage = CorvaneFailureStage::machineSetupNotAuthorized;

// What a kill left of custody writes is settled before anything else runs: a lifecycle store it
// cut off (a setup's finalization, say) is finished (loads read through it already; this leaves
// the items as a whole store does, the custody marker included), a machine identity key no record
// names (a setup cut off before its first record) goes, and the temporary files of item writes it
// cut off go.
void settleCutOffCustodyWrites() {
    try {
        const bool useStatePresent = keychain::itemPresence(useStateQuery()) == keychain::errSecSuccess;
        const RequesterLifecycleStoreRecovery recovery = settleRequesterLifecycleStore(useStatePresent);
        if (recovery.cutOffStoreFinished) corvaneDiagnostic(kCustodyRecoveryStage, "custody_recovered_cut_off_store_finished");
        if (recovery.unnamedMachineKeyRemoved) {
            corvaneDiagnostic(kCustodyRecoveryStage, "custody_recovered_unnamed_machine_key_removed");
        }
        if (recovery.markerWritesRemoved > 0) {
            corvaneDiagnostic(kCustodyRecoveryStage, "custody_recovered_cut_off_marker_writes_removed");
        }
        if (recovery.markerRecorded) corvaneDiagnostic(kCustodyRecoveryStage, "custody_recovered_marker_recorded");
    } catch (const CorvaneError& error) {
        corvaneDiagnostic(kCustodyRecoveryStage,
                          "custody_recovery_failed_" + error.domain() + "#" + std::to_string(error.code()));
    }
    if (keychain::removeCutOffItemWrites() > 0) {
        corvaneDiagnostic(kCustodyRecoveryStage, "custody_recovered_cut_off_item_writes_removed");
    }
}

// The soft stack limit when it is below the least the service starts under; none when it is not
// (or cannot be read: nothing lower is known).
std::optional<std::size_t> stackLimitTooLow() {
    struct rlimit stack {};
    if (::getrlimit(RLIMIT_STACK, &stack) != 0 || stack.rlim_cur == RLIM_INFINITY) return std::nullopt;
    if (stack.rlim_cur >= kServiceLeastStackBytes) return std::nullopt;
    return static_cast<std::size_t>(stack.rlim_cur);
}

}  // namespace

std::optional<int> refusedForItsStack() {
    const std::optional<std::size_t> limit = stackLimitTooLow();
    if (!limit) return std::nullopt;
    writeFully(STDERR_FILENO, std::string(kStackLimitTooLowLine) + std::to_string(*limit) + " bytes, it needs " +
                                  std::to_string(kServiceLeastStackBytes) + "\n");
    return kStackLimitTooLowStatus;
}

int runRequesterActuatorXPC(const std::string& configPath) { return runRequesterActuatorXPC(configPath, {}); }

int runRequesterActuatorXPC(const std::string& configPath, const RequesterListenerFactories& factories,
                            const std::function<void()>& started) {
    // Before any work that might need the stack: a start that would die of it says why instead.
    if (const std::optional<int> refused = refusedForItsStack()) return *refused;
    // A locked custody is not a reason to stay down: the service starts and its parts answer with
    // custody_unavailable refusals.
    if (requesterCustodyLockedToPreviousBuild()) {
        writeFully(STDERR_FILENO, kCustodyLockedNotice);
    } else {
        settleCutOffCustodyWrites();
    }
    // Nor is a host on which no child can start: only its command and in-app browser jobs fail,
    // each before its grant is spent. Said once here, where whoever runs the service reads it.
    // What a job's keeper leaves when it dies before its job ended (killed by its own command) comes
    // to this process, which ends it, instead of going on under init with the job's secrets.
    try {
        process::becomeSubreaperOfJobs();
    } catch (...) {
        // Without it such a process goes to init: the keepers' own ending still covers the rest.
    }
    // Where the service was given a cgroup of its own, each job gets one beneath it, ended whole
    // when the job ends; what the jobs of a run killed meanwhile left there ends now, whatever its
    // name, with whatever else is in the service's cgroup. Never as root (the runtime refuses root
    // below): root may write any cgroup. First, what a run killed in the middle of a sweep left
    // stopped goes on, before this run's sweeps note their own stops.
    if (::geteuid() != 0) {
        try {
            process::keepStopRecord(paths::joinPath(paths::applicationSupportDirectory(), std::string(process::kStopRecordFileName)));
        } catch (...) {
            // No home to keep it in: this run's sweeps note nothing.
        }
        process::placeJobsInCgroups();
    }
    try {
        process::checkChildRunner();
    } catch (const CorvaneError& error) {
        writeFully(STDERR_FILENO, std::string(kCommandsCannotRunNotice) + text::terminalSafeText(error.description()) + "\n");
    }
    try {
        requesterRuntimeMeasuredBrowserToolchain();
    } catch (...) {
        writeFully(STDERR_FILENO, kRuntimeVerificationFailedLine);
        return kRuntimeVerificationFailedStatus;
    }
    // No lifecycle client of an earlier run can still be setting the machine up: a setup it left
    // that can no longer be finished stops holding the machine now.
    settleLapsedRequesterSetup();

    // The termination signals are taken by the main thread alone, which waits for them in place of
    // a run loop; every thread the listener starts inherits the blocked mask.
    sigset_t termination;
    sigemptyset(&termination);
    sigaddset(&termination, SIGTERM);
    sigaddset(&termination, SIGINT);
    pthread_sigmask(SIG_BLOCK, &termination, nullptr);
    // After the mask: a thread it starts must not take the termination signals either.
    if (started) started();

    auto delegate = std::make_shared<CorvaneRequesterActuatorListenerDelegate>(configPath, factories);
    std::unique_ptr<xpc::Listener> listener;
    try {
        listener = xpc::Listener::forService(std::string(requesterActuatorMachServiceName), delegate);
    } catch (const CorvaneError& error) {
        writeFully(STDERR_FILENO, "requester actuator could not listen: " + text::terminalSafeText(error.description()) + "\n");
        return 2;
    }
    listener->resume();

    int received = 0;
    while (sigwait(&termination, &received) != 0) {
    }
    listener->stop();
    return 0;
}

}  // namespace corvane
