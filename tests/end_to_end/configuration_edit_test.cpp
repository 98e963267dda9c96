#include <sys/stat.h>

#include <string>

#include "tests/end_to_end/main_job_fixture.hpp"
#include "tests/support/file_times.hpp"
#include "tests/support/shared_mapping_writer.hpp"

namespace corvane {
namespace {

using testing::MainJob;

using testing::nanoseconds;

// Another process of the user edits the actuator's configuration through a shared mapping whose
// page is already dirty: the bytes change, and device, inode, size and both times stay as they
// were. The running service sees the edit at the very next request: the agent's request, served
// before it, is refused after it, as the configuration no longer names this machine.
TEST_F(MainJob, AConfigurationEditThroughASharedMappingTakesEffectAtTheNextRequest) {
    enrolled();
    approvingAgents();
    const std::string configuration = machine->configurationPath();
    testing::SharedMappingWriter writer(configuration);
    testing::waitUntilASecondPastTheLastChange(configuration);

    const std::unique_ptr<testing::AgentSession> agent = machine->agentSession();
    EXPECT_EQ(readJSONOrThrow(agent->ask(connectRequest()))["result"]["status"], "completed");
    const Json services = mcpRequest("GET", "/v1/services", nullptr);
    for (int request = 0; request < 2; ++request) {
        const Json served = readJSONOrThrow(agent->ask(services));
        EXPECT_EQ(served["authorized"], true) << served;
    }

    struct stat before {};
    ASSERT_EQ(::stat(configuration.c_str(), &before), 0);
    const std::string content = testing::readTextFile(configuration);
    const std::string seeded = textField(readJSONOrThrow(content), "seeded_machine_id");
    const std::size_t at = content.find("\"" + seeded + "\"");
    ASSERT_FALSE(seeded.empty());
    ASSERT_NE(at, std::string::npos);
    writer.write(at + 1, seeded[0] == 'X' ? "Y" : "X");
    struct stat after {};
    ASSERT_EQ(::stat(configuration.c_str(), &after), 0);
    ASSERT_EQ(nanoseconds(after.st_ctim), nanoseconds(before.st_ctim));
    ASSERT_EQ(nanoseconds(after.st_mtim), nanoseconds(before.st_mtim));

    const Json refused = readJSONOrThrow(agent->ask(services));
    EXPECT_EQ(refused["authorized"], false) << refused;
    EXPECT_EQ(agent->finish(), 0);
}

}  // namespace
}  // namespace corvane
