#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "actuator/core_channel/peer_identity.hpp"
#include "actuator/foundation/process_identity.hpp"
#include "platform/process/process_info.hpp"
#include "tests/support/process_chain.hpp"
#include "tests/support/temp_home.hpp"

namespace corvane {
namespace {

TEST(PeerIdentity, ByDefaultTheRecordDescribesTheActuatorItself) {
    const Json record = requesterRuntimePeerIdentity("authenticated_xpc");
    const std::string path = processPath(static_cast<std::int32_t>(getpid()));
    ASSERT_FALSE(path.empty());
    const process::FileIdentity executable = process::executableIdentity(getpid()).value();
    EXPECT_EQ(record, (Json{{"transport", "authenticated_xpc"},
                            {"helper_observed", true},
                            {"pid", getpid()},
                            {"uid", geteuid()},
                            {"gid", getegid()},
                            {"executable_path", path},
                            {"executable_basename", "corvane_actuator_core_channel_tests"},
                            {"process_start_time_ns", process::readProcessStat(getpid())->startTimeNanoseconds},
                            {"executable_device", executable.device},
                            {"executable_inode", executable.inode}}));
    EXPECT_EQ(requesterPeerProcessPin(record), process::PinnedProcess::pin(getpid())->pinValue());
}

TEST(PeerIdentity, AnEndedProcessHasNoExecutableKeys) {
    testing::TemporaryDirectory directory;
    const std::string link = directory.file("Ending-Link");
    testing::placeChainLink(link);
    testing::ProcessChain chain({testing::ChainLink{link, {link}, false, true}});
    chain.awaitPeerExit();
    const Json record = requesterRuntimePeerIdentity("authenticated_xpc", chain.peer());
    EXPECT_EQ(record.at("pid"), chain.peer());
    EXPECT_EQ(record.at("uid"), geteuid());
    EXPECT_EQ(record.at("gid"), getegid());
    EXPECT_FALSE(record.contains("executable_path"));
    EXPECT_FALSE(record.contains("executable_basename"));
    EXPECT_EQ(requesterPeerProcessPin(record), std::nullopt);
}

TEST(PeerIdentity, AnAcceptedPeerKeepsItsPathWhileItIsTheSameProcess) {
    int sockets[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets), 0);
    std::optional<xpc::PeerProcess> peer = xpc::PeerProcess::ofSocket(sockets[0]);
    ASSERT_TRUE(peer);
    const Json record = requesterRuntimePeerIdentity(kRequesterPeerTransportAuthenticatedXPC, *peer);
    EXPECT_EQ(record.at("pid"), getpid());
    EXPECT_EQ(record.at("executable_path"), processPath(static_cast<std::int32_t>(getpid())));
    EXPECT_EQ(record.at("executable_basename"), "corvane_actuator_core_channel_tests");
    EXPECT_EQ(requesterPeerProcessPin(record), peer->process()->pinValue());
    close(sockets[0]);
    close(sockets[1]);
}

}  // namespace
}  // namespace corvane
