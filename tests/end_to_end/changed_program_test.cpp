#include <sys/stat.h>

#include <memory>
#include <string>

#include "tests/end_to_end/main_job_fixture.hpp"
#include "tests/support/file_times.hpp"
#include "tests/support/shared_mapping_writer.hpp"

namespace corvane {
namespace {

using testing::MainJob;

// e_ident[EI_PAD] of an ELF file: a byte the loader never reads, so the changed program still runs.
constexpr std::size_t kElfPadding = 9;

using testing::nanoseconds;

// Another process of the service's user holds one of the distribution's programs mapped shared
// and writable, its page already dirty, while the service measures the build (the program cannot
// be started while the mapping stands, so nothing runs it then). The mapping then changes a byte
// of the program and goes: device, inode, size and both times stay as they were, the bytes do not.
class ChangedThroughAMapping {
public:
    explicit ChangedThroughAMapping(const std::string& path) : path_(path) {
        writer_ = std::make_unique<testing::SharedMappingWriter>(path);
        testing::waitUntilASecondPastTheLastChange(path);
        EXPECT_EQ(::stat(path.c_str(), &before_), 0);
    }

    // Changes the byte and drops the mapping; the program can be started again.
    void change() {
        writer_->write(kElfPadding, "X");
        writer_.reset();
        struct stat after {};
        ASSERT_EQ(::stat(path_.c_str(), &after), 0);
        ASSERT_EQ(after.st_ino, before_.st_ino);
        ASSERT_EQ(after.st_size, before_.st_size);
        ASSERT_EQ(nanoseconds(after.st_ctim), nanoseconds(before_.st_ctim));
        ASSERT_EQ(nanoseconds(after.st_mtim), nanoseconds(before_.st_mtim));
    }

private:
    std::string path_;
    std::unique_ptr<testing::SharedMappingWriter> writer_;
    struct stat before_ {};
};

// The vault's owner approves the browser profile a browser's greeting enrolls.
void approveBrowsers(testing::EndToEndMachine& machine) {
    machine.core().control("POST", "/_dev/browser/approval", Json{{"approve", true}});
}

// The controller is changed after a browser's admission measured the build with the mapping in
// place. Started now, it is refused: the service reads the controller afresh, and its diagnostic
// line names the file that no longer matches.
TEST_F(MainJob, AControllerChangedThroughAMappingInPlaceWhenTheBuildWasMeasuredIsRefused) {
    enrolled();
    approvingAgents();
    approveBrowsers(*machine);
    ChangedThroughAMapping controller(machine->component("corvane-requester-controller"));
    {
        const std::unique_ptr<testing::NativeMessagingHarness> browser = machine->startBrowser();
        browser->send(Json{{"type", "hello"}, {"browser_channel_id", "channel-1"}, {"extension_version", "1.0.0"}});
        ASSERT_EQ(browser->nextFrame().value_or(Json())["type"], "hello_ack") << machine->serviceJournal();
    }
    controller.change();

    const std::unique_ptr<testing::AgentSession> agent = machine->agentSession();
    Json connected = readJSONOrThrow(agent->ask(connectRequest()));
    EXPECT_NE(connected["result"]["status"], "completed") << connected;
    EXPECT_NE(connected["authorized"], true) << connected;
    agent->finish();
    EXPECT_NE(machine->serviceJournal().find("file=corvane-requester-controller"), std::string::npos)
        << machine->serviceJournal();
}

// The browser worker (which relays fill values) is changed after a controller's admission measured
// the build with the mapping in place. Started by the browser now, it is not admitted, and the
// diagnostic line names the worker.
TEST_F(MainJob, ABrowserWorkerChangedThroughAMappingInPlaceWhenTheBuildWasMeasuredIsRefused) {
    enrolled();
    approvingAgents();
    ChangedThroughAMapping worker(machine->component("corvane-requester-browser-worker"));
    {
        const std::unique_ptr<testing::AgentSession> agent = machine->agentSession();
        ASSERT_EQ(readJSONOrThrow(agent->ask(connectRequest()))["result"]["status"], "completed");
        EXPECT_EQ(agent->finish(), 0);
    }
    worker.change();

    approveBrowsers(*machine);
    const std::unique_ptr<testing::NativeMessagingHarness> browser = machine->startBrowser();
    browser->send(Json{{"type", "hello"}, {"browser_channel_id", "channel-1"}, {"extension_version", "1.0.0"}});
    EXPECT_NE(browser->nextFrame().value_or(Json())["type"], "hello_ack");
    EXPECT_NE(machine->serviceJournal().find("file=corvane-requester-browser-worker"), std::string::npos)
        << machine->serviceJournal();
}

}  // namespace
}  // namespace corvane
