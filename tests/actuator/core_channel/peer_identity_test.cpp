/*
 * Checks the identity record made for a process and its way to JSON and back. The record is built
 * for the running test itself, for a child that has ended and for the peer of a socket, and is
 * compared with what the process helpers report on their own. Beside the visible keys it holds a
 * pin made of start time, device and inode, which ties a pid to one particular process.
 */
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <utility>

#include "actuator/core_channel/peer_identity.hpp"
#include "actuator/foundation/process_identity.hpp"
#include "platform/process/process_info.hpp"
#include "tests/support/process_chain.hpp"
#include "tests/support/temp_home.hpp"

namespace corvane {
namespace {

TEST(PeerIdentity, ByDefaultTheRecordDescribesTheActuatorItself) {
    const PeerIdentity peer = requesterRuntimePeerIdentity("authenticated_xpc");
    const Json record = peer.toJson();
    const std::string path = processPath(static_cast<std::int32_t>(getpid()));
    ASSERT_FALSE(path.empty());
    const process::FileIdentity executable = process::executableIdentity(getpid()).value();
    // Compares the whole object, so an additional key fails the test as much as a missing one. The
    // basename is the name of this test binary and must follow if the target is renamed.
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
    EXPECT_EQ(peer.pin, process::PinnedProcess::pin(getpid())->pinValue());
    EXPECT_EQ(PeerIdentity::fromJson(record), peer);
}

TEST(PeerIdentity, AnEndedProcessHasNoExecutableKeys) {
    testing::TemporaryDirectory directory;
    const std::string link = directory.file("Ending-Link");
    testing::placeChainLink(link);
    testing::ProcessChain chain({testing::ChainLink{link, {link}, false, true}});
    // Without this wait the child could still be running, and its path and pin could still be
    // read.
    chain.awaitPeerExit();
    const PeerIdentity peer = requesterRuntimePeerIdentity("authenticated_xpc", chain.peer());
    const Json record = peer.toJson();
    EXPECT_EQ(record.at("pid"), chain.peer());
    // User and group are still given after the end of the process; what depends on its executable
    // is left out.
    EXPECT_EQ(record.at("uid"), geteuid());
    EXPECT_EQ(record.at("gid"), getegid());
    EXPECT_FALSE(record.contains("executable_path"));
    EXPECT_FALSE(record.contains("executable_basename"));
    EXPECT_EQ(peer.pin, std::nullopt);
}

TEST(PeerIdentity, AnAcceptedPeerKeepsItsPathWhileItIsTheSameProcess) {
    int sockets[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets), 0);
    // Both ends of the socket pair belong to this process, so the peer seen on the first end is
    // the test itself.
    std::optional<xpc::PeerProcess> peer = xpc::PeerProcess::ofSocket(sockets[0]);
    ASSERT_TRUE(peer);
    const PeerIdentity identity = requesterRuntimePeerIdentity(kRequesterPeerTransportAuthenticatedXPC, *peer);
    const Json record = identity.toJson();
    EXPECT_EQ(record.at("pid"), getpid());
    EXPECT_EQ(record.at("executable_path"), processPath(static_cast<std::int32_t>(getpid())));
    EXPECT_EQ(record.at("executable_basename"), "corvane_actuator_core_channel_tests");
    EXPECT_EQ(identity.pin, peer->process()->pinValue());
    close(sockets[0]);
    close(sockets[1]);
}

TEST(PeerIdentity, ARecordReadsBackAsTheIdentityItShows) {
    PeerIdentity admitted = requesterRuntimePeerIdentity(kRequesterPeerTransportAuthenticatedXPC);
    admitted.browserOrigin = "chrome-extension://abcdefghijklmnopabcdefghijklmnop/";
    admitted.browserAdmission = Json{{"extension_id", "abcdefghijklmnopabcdefghijklmnop"}};
    EXPECT_EQ(PeerIdentity::fromJson(admitted.toJson()), admitted);

    const Json record = admitted.toJson();
    // The value 1 << 32 is 4294967296, whose low 32 bits are 0; it has to be refused and not cut
    // down to fit.
    const std::pair<const char*, std::function<void(Json&)>> unreadable[] = {
        {"no pid", [](Json& r) { r.erase("pid"); }},
        {"pid 0", [](Json& r) { r["pid"] = 0; }},
        {"pid beyond 32 bits", [](Json& r) { r["pid"] = std::int64_t{1} << 32; }},
        {"no uid", [](Json& r) { r.erase("uid"); }},
        {"negative gid", [](Json& r) { r["gid"] = -1; }},
    };
    for (const auto& [name, change] : unreadable) {
        Json changed = record;
        change(changed);
        EXPECT_EQ(PeerIdentity::fromJson(changed), std::nullopt) << name;
    }
    // A pin that is not whole, or an admission that is not an object, is not carried.
    for (const char* key : {"process_start_time_ns", "executable_device", "executable_inode"}) {
        Json partial = record;
        partial.erase(key);
        // The pin needs all three values. Losing one drops the pin, but the rest of the record
        // stays readable, unlike the cases above where nothing is returned.
        EXPECT_EQ(PeerIdentity::fromJson(partial)->pin, std::nullopt) << key;
    }
    Json listedAdmission = record;
    listedAdmission["browser_admission"] = Json::array();
    EXPECT_EQ(PeerIdentity::fromJson(listedAdmission)->browserAdmission, std::nullopt);
}

}  // namespace
}  // namespace corvane
