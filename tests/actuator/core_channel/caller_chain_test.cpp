#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include <gtest/gtest.h>

#include "actuator/core_channel/caller_chain.hpp"
#include "actuator/core_channel/caller_guard.hpp"
#include "actuator/core_channel/peer_identity.hpp"
#include "actuator/foundation/process_identity.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "actuator/foundation/signing_identity.hpp"
#include "platform/process/process_info.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/exec_on_demand.hpp"
#include "tests/support/process_chain.hpp"
#include "tests/support/remembered_digests.hpp"
#include "tests/support/shared_mapping_writer.hpp"
#include "tests/support/skip_when_root.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/test_pki.hpp"

namespace corvane {
namespace {

using testing::ChainLink;
using testing::ProcessChain;
using testing::TestPki;

constexpr const char* kBridgeIdentifier = testing::CallerChainCast::kBridgeIdentifier;
// e_ident[EI_PAD] of an ELF file: a byte the loader never reads, so the changed program still runs.
constexpr std::size_t kElfPadding = 9;

// The cast of a caller's ancestry (tests/support/process_chain.hpp), started as real chains.
class CallerChain : public ::testing::Test {
protected:
    std::string place(const std::string& name, const char* identifier = nullptr) const {
        return cast_.place(name, identifier);
    }
    static ChainLink link(const std::string& path, std::vector<std::string> arguments = {}) {
        return testing::CallerChainCast::link(path, std::move(arguments));
    }

    static PeerIdentity peerOf(pid_t pid) { return requesterRuntimePeerIdentity(kRequesterPeerTransportAuthenticatedXPC, pid); }
    static process::PinnedProcess pinned(pid_t pid) { return process::PinnedProcess::pin(pid).value(); }

    static std::string caller(const std::optional<Json>& guard) {
        return guard ? textField(*guard, "stable_executable_realpath") : "no guard";
    }

    static Json trusting(const std::vector<Json>& bridges) {
        Json list = Json::array();
        for (const Json& bridge : bridges) list.push_back(bridge);
        return Json{{"trusted_corvane_bridge_identities", list}};
    }

    testing::CallerChainCast cast_;
    const std::string& root_ = cast_.root();
    const std::string& agent_ = cast_.agent();
    const std::string& controller_ = cast_.controller();
    const std::string& bridge_ = cast_.bridge();
    const std::string& upperBridge_ = cast_.upperBridge();
    const std::string& lookalike_ = cast_.lookalike();
    const std::string& untrustedController_ = cast_.untrustedController();
};

TEST_F(CallerChain, TheGuardDescribesTheCallerProcess) {
    ProcessChain chain({link(agent_, {"--serve", "stdio"}), link(controller_)});
    std::optional<Json> guard = observedCallerGuard(peerOf(chain.peer()), "profile-1");
    ASSERT_TRUE(guard);
    FileIdentity file = *fileIdentity(agent_);
    EXPECT_EQ(guard->at("local_uid"), static_cast<std::int64_t>(geteuid()));
    EXPECT_EQ(guard->at("platform"), "macos");
    EXPECT_EQ(guard->at("requester_profile_id"), "profile-1");
    EXPECT_EQ(guard->at("stable_executable_kind"), "executable");
    EXPECT_EQ(guard->at("stable_executable_path"), agent_);
    EXPECT_EQ(guard->at("stable_executable_identity"), agent_);
    EXPECT_EQ(guard->at("stable_executable_basename"), "agent-host");
    EXPECT_EQ(guard->at("command_sha256"), processArgumentDigest({agent_, "--serve", "stdio"}));
    EXPECT_EQ(guard->at("stable_executable_device").get<std::uint64_t>(), file.device);
    EXPECT_EQ(guard->at("stable_executable_inode").get<std::uint64_t>(), file.inode);
    EXPECT_EQ(guard->at("stable_executable_sha256"), sha256Hex(std::string_view(testing::readTextFile(agent_))));
    EXPECT_FALSE(guard->contains("stable_macos_signing_identity"));
    EXPECT_FALSE(guard->contains("trusted_corvane_bridge_identities"));
    EXPECT_TRUE(callerGuardAdmits(*guard, *guard));
}

TEST_F(CallerChain, OneObservationOfAControllerAndItsCallerReadsTheirStatsSixTimes) {
    // The controller's when it is pinned, when its parent is asked for, once after the parent is
    // pinned (one reading shows it is still the pinned process and still has that parent) and at
    // the walk's end; the caller's when it is pinned and at the walk's end. Reading the path and
    // arguments of a pinned process reads no stat.
    ProcessChain chain({link(agent_), link(controller_)});
    const PeerIdentity peer = peerOf(chain.peer());
    const std::uint64_t before = process::processStatReadingsForTesting();
    EXPECT_EQ(caller(observedCallerGuard(peer, "p")), agent_);
    EXPECT_LE(process::processStatReadingsForTesting() - before, 6u);
}

TEST_F(CallerChain, TheControllerIsPassedOverOnlyAsThePeerItself) {
    {
        ProcessChain chain({link(agent_), link(controller_)});
        EXPECT_EQ(caller(observedCallerGuard(peerOf(chain.peer()), "p")), agent_);
    }
    {
        // Above a verified bridge, the controller is the second process and is not passed over.
        ProcessChain chain({link(agent_), link(controller_), link(bridge_)});
        const Json payload = trusting({*exactBridgeIdentity(bridge_, pinned(chain.pid(2)))});
        EXPECT_EQ(caller(observedCallerGuard(peerOf(chain.peer()), "p", payload)), controller_);
    }
    {
        ProcessChain chain({link(agent_), link(untrustedController_)});
        EXPECT_EQ(caller(observedCallerGuard(peerOf(chain.peer()), "p")), untrustedController_);
    }
}

TEST_F(CallerChain, OneEnrollmentHopIsPassedOverAndRecorded) {
    ProcessChain chain({link(agent_), link(upperBridge_), link(bridge_), link(controller_)});
    const PeerIdentity peer = peerOf(chain.peer());
    const Json lowerIdentity = *exactBridgeIdentity(bridge_, pinned(chain.pid(2)));
    const Json upperIdentity = *exactBridgeIdentity(upperBridge_, pinned(chain.pid(1)));

    std::optional<Json> guard = observedCallerGuard(peer, "p", Json::object(), true);
    EXPECT_EQ(caller(guard), upperBridge_);
    ASSERT_TRUE(guard && guard->contains("trusted_corvane_bridge_identities"));
    EXPECT_EQ(guard->at("trusted_corvane_bridge_identities"), Json::array({lowerIdentity}));
    EXPECT_EQ(lowerIdentity.size(), 5u);
    EXPECT_EQ(lowerIdentity.at("stable_macos_signing_identity").at("identifier"), kBridgeIdentifier);

    // Without the enrollment hop a bridge is passed over only when the payload trusts it, and is
    // then not recorded.
    EXPECT_EQ(caller(observedCallerGuard(peer, "p")), bridge_);
    guard = observedCallerGuard(peer, "p", trusting({lowerIdentity, upperIdentity}));
    EXPECT_EQ(caller(guard), agent_);
    EXPECT_FALSE(guard->contains("trusted_corvane_bridge_identities"));
    // The trusted upper bridge is passed over after the recorded enrollment hop.
    guard = observedCallerGuard(peer, "p", trusting({upperIdentity}), true);
    EXPECT_EQ(caller(guard), agent_);
    EXPECT_EQ(guard->at("trusted_corvane_bridge_identities"), Json::array({lowerIdentity}));
}

TEST_F(CallerChain, AnUnsignedLookAlikeIsNeverPassedOver) {
    ProcessChain chain({link(agent_), link(lookalike_), link(controller_)});
    const PeerIdentity peer = peerOf(chain.peer());
    EXPECT_EQ(exactBridgeIdentity(lookalike_, pinned(chain.pid(1))), std::nullopt);
    // As the enrollment hop it has no identity to record: no guard at all.
    EXPECT_EQ(observedCallerGuard(peer, "p", Json::object(), true), std::nullopt);
    // A payload trusting the real bridge does not make the look-alike a hop: it is the caller.
    ProcessChain bridgeChain({link(agent_), link(bridge_)});
    const Json payload = trusting({*exactBridgeIdentity(bridge_, pinned(bridgeChain.peer()))});
    EXPECT_EQ(caller(observedCallerGuard(peer, "p", payload)), lookalike_);
}

TEST_F(CallerChain, ABridgeWhoseFileAndRunningCodeDisagreeIsNotPassedOver) {
    ProcessChain chain({link(agent_), link(bridge_), link(controller_)});
    const PeerIdentity peer = peerOf(chain.peer());
    const Json payload = trusting({*exactBridgeIdentity(bridge_, pinned(chain.pid(1)))});
    ASSERT_EQ(caller(observedCallerGuard(peer, "p", payload)), agent_);

    // Resigning replaces the file by rename: the running bridge's code is no longer the file at
    // its path.
    testing::signForTest(bridge_, "app.corvane.requester.other", &TestPki::shared().developerIdApplication());
    EXPECT_EQ(exactBridgeIdentity(bridge_, pinned(chain.pid(1))), std::nullopt);
    // The kernel names the running code's file as deleted: no file on disk is the one it runs, so
    // the walk describes no caller at all.
    EXPECT_EQ(observedCallerGuard(peer, "p", payload), std::nullopt);
    EXPECT_EQ(observedCallerGuard(peer, "p", Json::object(), true), std::nullopt);
}

TEST_F(CallerChain, AProcessWhoseExecutableCannotBeReadEndsTheWalk) {
    // An ended process that was not reaped yet has no executable to read, at any privilege.
    ProcessChain chain({link(agent_), ChainLink{controller_, {controller_}, false, true}});
    chain.awaitPeerExit();
    EXPECT_EQ(processPath(chain.peer()), "");
    EXPECT_EQ(observedCallerGuard(peerOf(chain.peer()), "p"), std::nullopt);
}

TEST_F(CallerChain, AHiddenProcessEndsTheWalkInsteadOfBeingPassedOver) {
    SKIP_WHEN_ROOT();
    ProcessChain chain({link(agent_), ChainLink{lookalike_, {lookalike_}, true}, link(controller_)});
    EXPECT_EQ(processPath(chain.pid(1)), "");
    EXPECT_EQ(observedCallerGuard(peerOf(chain.peer()), "p"), std::nullopt);
    EXPECT_EQ(observedCallerGuard(peerOf(chain.peer()), "p", Json::object(), true), std::nullopt);
}

TEST_F(CallerChain, ARevisitedPidGivesNoGuard) {
    // The kernel never shows a loop of parents at one instant, but a walk reads the table over
    // time, while pids are reused; the table here closes the loop over a real chain.
    ProcessChain chain({link(agent_), link(bridge_), link(controller_)});
    const Json payload = trusting({*exactBridgeIdentity(bridge_, pinned(chain.pid(1)))});
    CallerChainReader looping = CallerChainReader::system();
    const pid_t bridgePid = chain.pid(1);
    const pid_t controllerPid = chain.peer();
    looping.parent = [bridgePid, controllerPid](const process::PinnedProcess& child) {
        return child.pid() == bridgePid ? process::PinnedProcess::pin(controllerPid) : child.parent();
    };
    EXPECT_EQ(caller(observedCallerGuard(peerOf(controllerPid), "p", payload)), agent_);
    EXPECT_EQ(observedCallerGuard(peerOf(controllerPid), "p", payload, false, looping), std::nullopt);
}

TEST_F(CallerChain, APathRenamedOverAfterItWasReadDescribesNoCaller) {
    // An approved agent lives in a folder its user can write. That user moves it aside, starts a
    // program of its own at the agent's path and, the moment the walk has read that path from
    // /proc, moves the approved agent back over it.
    const std::string path = place("agent", "app.example.agent");
    const std::string aside = root_ + "/agent-aside";
    const Json approved = [&] {
        ProcessChain chain({link(path)});
        return *observedCallerGuard(peerOf(chain.peer()), "p");
    }();
    ASSERT_TRUE(approved.contains("stable_macos_signing_identity"));
    ASSERT_EQ(std::rename(path.c_str(), aside.c_str()), 0);
    testing::placeChainLink(path);
    ProcessChain chain({link(path)});
    const pid_t callerPid = chain.peer();
    ASSERT_FALSE(callerGuardAdmits(approved, *observedCallerGuard(peerOf(callerPid), "p")));

    CallerChainReader racing = CallerChainReader::system();
    racing.snapshot = [&](std::int32_t pid) {
        ProcessSnapshot snapshot = CallerChainReader::system().snapshot(pid);
        if (pid == callerPid) std::rename(aside.c_str(), path.c_str());
        return snapshot;
    };
    EXPECT_EQ(observedCallerGuard(peerOf(callerPid), "p", Json::object(), false, racing), std::nullopt);
}

TEST_F(CallerChain, APeerThatExecsAnotherProgramAfterItWasPinnedIsNoCaller) {
    testing::ExecOnDemand shell;
    const PeerIdentity peer = peerOf(shell.pid());
    ASSERT_EQ(caller(observedCallerGuard(peer, "p")), resolvedFilePath("/bin/sh"));
    ASSERT_TRUE(shell.exec());
    EXPECT_EQ(observedCallerGuard(peer, "p"), std::nullopt);
    // A record made now pins the program the process runs now.
    EXPECT_EQ(caller(observedCallerGuard(peerOf(shell.pid()), "p")), resolvedFilePath("/bin/cat"));
}

TEST_F(CallerChain, APeerRecordWithoutAUsablePidOrUidGivesNoGuard) {
    ProcessChain chain({link(agent_)});
    const Json record = peerOf(chain.peer()).toJson();
    // The record as it is read back: no identity, or one whose walk gives no guard.
    auto guardOf = [](const Json& changed) -> std::optional<Json> {
        std::optional<PeerIdentity> peer = PeerIdentity::fromJson(changed);
        return peer ? observedCallerGuard(*peer, "p") : std::nullopt;
    };
    EXPECT_TRUE(guardOf(record));
    for (const Json& pid : {Json(1), Json(0), Json(-5), Json(std::int64_t{1} << 31), Json("123"), Json(nullptr)}) {
        Json changed = record;
        changed["pid"] = pid;
        EXPECT_EQ(guardOf(changed), std::nullopt) << pid;
    }
    Json withoutUid = record;
    withoutUid.erase("uid");
    EXPECT_EQ(guardOf(withoutUid), std::nullopt);
    // The pin of the process: missing, or naming another start or another file.
    for (const char* key : {"process_start_time_ns", "executable_device", "executable_inode"}) {
        Json unpinned = record;
        unpinned.erase(key);
        EXPECT_EQ(guardOf(unpinned), std::nullopt) << key;
        Json moved = record;
        moved[key] = moved[key].get<std::int64_t>() + 1;
        EXPECT_EQ(guardOf(moved), std::nullopt) << key;
    }
}

TEST_F(CallerChain, AnUpdateStableExecutableReplacedAtItsPathIsStillAdmitted) {
    const std::string signedAgent = place("signed-agent", "app.example.agent");
    const std::string unsignedAgent = place("unsigned-agent");
    auto observe = [&](const std::string& path) {
        ProcessChain chain({link(path)});
        return *observedCallerGuard(peerOf(chain.peer()), "p");
    };
    const Json signedBefore = observe(signedAgent);
    const Json unsignedBefore = observe(unsignedAgent);
    ASSERT_TRUE(signingAnchorIsUpdateStable(signedBefore.at("stable_macos_signing_identity")));

    // An update: the same program signed again, moved over the old file (a new inode).
    testing::signForTest(signedAgent, "app.example.agent", &TestPki::shared().developerIdApplication());
    const std::string replacement = root_ + "/replacement";
    testing::placeChainLink(replacement);
    ASSERT_EQ(std::rename(replacement.c_str(), unsignedAgent.c_str()), 0);

    const Json signedAfter = observe(signedAgent);
    const Json unsignedAfter = observe(unsignedAgent);
    EXPECT_NE(signedAfter.at("stable_executable_inode"), signedBefore.at("stable_executable_inode"));
    EXPECT_NE(unsignedAfter.at("stable_executable_inode"), unsignedBefore.at("stable_executable_inode"));
    EXPECT_TRUE(callerGuardAdmits(signedBefore, signedAfter));
    EXPECT_FALSE(callerGuardAdmits(unsignedBefore, unsignedAfter));
}

TEST_F(CallerChain, AnUnsignedCallerRewrittenInPlaceIsRefused) {
    testing::RememberedDigests remembered;
    const std::string agent = place("rewritten-agent");
    auto observe = [&] {
        ProcessChain chain({link(agent)});
        return *observedCallerGuard(peerOf(chain.peer()), "p");
    };
    testing::RememberedDigests::letSettle(agent);
    const Json approved = observe();
    ASSERT_TRUE(callerGuardAdmits(approved, observe()));

    // Other bytes written into the same file (same device and inode); the program still runs.
    const std::string original = testing::readTextFile(agent);
    {
        const int fd = ::open(agent.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        const std::string rewritten = original + "rewritten";
        ASSERT_EQ(::write(fd, rewritten.data(), rewritten.size()), static_cast<ssize_t>(rewritten.size()));
        ::close(fd);
    }
    const Json rewritten = observe();
    EXPECT_EQ(rewritten.at("stable_executable_inode"), approved.at("stable_executable_inode"));
    EXPECT_EQ(rewritten.at("stable_executable_device"), approved.at("stable_executable_device"));
    EXPECT_NE(rewritten.at("stable_executable_sha256"), approved.at("stable_executable_sha256"));
    EXPECT_FALSE(callerGuardAdmits(approved, rewritten));

    // Approved before digests were recorded, the same caller is refused rewritten or not, until it
    // is approved again.
    Json approvedBeforeDigests = approved;
    approvedBeforeDigests.erase("stable_executable_sha256");
    EXPECT_FALSE(callerGuardAdmits(approvedBeforeDigests, rewritten));
    EXPECT_FALSE(callerGuardAdmits(approvedBeforeDigests, observe()));
    EXPECT_TRUE(callerGuardAdmits(observe(), observe()));
}

// An approved unsigned caller whose process ends between its pin and the reading of its file
// (which a walk cannot prevent: the service reads it by path once the pin matched). By then another
// process of the user holds the file mapped shared and writable, its page already dirty: that walk
// is refused at its end, and must leave no memory of the bytes it read. The mapping then changes the
// file and goes (device, inode, size and times as they were), and the caller started again is
// refused: its digest is read afresh, not taken from the ended process's reading.
TEST_F(CallerChain, AnUnsignedCallerChangedThroughAMappingMadeWhileItsProcessHadEndedIsRefused) {
    testing::RememberedDigests remembered;
    const std::string agent = place("mapped-agent");
    auto observe = [&] {
        ProcessChain chain({link(agent)});
        return observedCallerGuard(peerOf(chain.peer()), "p");
    };
    testing::RememberedDigests::letSettle(agent);
    const std::optional<Json> approved = observe();
    ASSERT_TRUE(approved);

    std::unique_ptr<testing::SharedMappingWriter> writer;
    {
        ProcessChain chain({link(agent)});
        const PeerIdentity peer = peerOf(chain.peer());
        CallerChainReader reader = CallerChainReader::system();
        const auto snapshot = reader.snapshot;
        reader.snapshot = [&](std::int32_t pid) {
            ProcessSnapshot read = snapshot(pid);
            if (pid != chain.peer() || writer) return read;
            ::kill(chain.peer(), SIGKILL);
            // Writers are refused (ETXTBSY) until the ended process has let its executable go:
            // that is when its memory is torn down, which ends after /proc stops naming the file.
            testing::eventually([&] {
                const int fd = ::open(agent.c_str(), O_WRONLY | O_CLOEXEC);
                if (fd >= 0) ::close(fd);
                return fd >= 0 || errno != ETXTBSY;
            });
            writer = std::make_unique<testing::SharedMappingWriter>(agent);
            testing::RememberedDigests::letSettle(agent);
            return read;
        };
        EXPECT_FALSE(observedCallerGuard(peer, "p", Json::object(), false, reader));
    }
    ASSERT_TRUE(writer);
    writer->write(kElfPadding, "X");
    writer.reset();

    const std::optional<Json> changed = observe();
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->at("stable_executable_inode"), approved->at("stable_executable_inode"));
    EXPECT_NE(changed->at("stable_executable_sha256"), approved->at("stable_executable_sha256"));
    EXPECT_FALSE(callerGuardAdmits(*approved, *changed));
}

TEST_F(CallerChain, AnExecutableInsideASignedApplicationRecordsItsEntryPoint) {
    const std::string executable = place("Agent.app/Contents/agent");
    testing::signForTest(root_ + "/Agent.app", "app.example.agent", &TestPki::shared().developerIdApplication());
    ProcessChain chain({link(executable)});
    std::optional<Json> guard = observedCallerGuard(peerOf(chain.peer()), "p");
    ASSERT_TRUE(guard);
    ASSERT_TRUE(guard->contains("stable_macos_entry_point_app_identity"));
    EXPECT_EQ(guard->at("stable_macos_entry_point_app_identity").at("identifier"), "app.example.agent");
}

}  // namespace
}  // namespace corvane
