#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>
#include <string>

#include "actuator/browser_channel/delivery_job_records.hpp"
#include "tests/support/actuator_service_program.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/runtime_build.hpp"
#include "tests/support/skip_when_root.hpp"
#include "tests/support/temp_home.hpp"

namespace corvane {
namespace {

// A name any process of the service's user can give a record: on a terminal that honours them,
// it sets the clipboard (OSC 52: root's next paste would be this text), the window title, returns
// to the start of the line to write over it, and paints what follows.
const std::string kHostileRecordName = std::string("\x1b]52;c;") + "ZWNobyBvd25lZA==" + "\x07" + "\x1b]0;owned\x07" +
                                       "\rstage=ok \x1b[31mred\x1b[0m\xc2\x9b" + "2J.json";

// Where no journal listens, the service's lines reach whoever started it (the run command copies
// them to root's terminal). A record it cannot read is named by its file name, which the user
// chose: the name arrives written out, and no byte of it can drive the terminal.
TEST(ActuatorLines, AnUnreadableRecordIsNamedOnStandardErrorWithItsNameEscaped) {
    SKIP_WHEN_ROOT();
    testing::TemporaryHome home;
    testing::RuntimeBuild running(testing::installedActuator(CORVANE_ACTUATOR_PATH));
    const std::string records = requesterDeliveryJobRecordsDirectory();
    for (const std::string& directory : {home.path() + "/.local", home.path() + "/.local/share", home.applicationSupport(), records}) {
        ::mkdir(directory.c_str(), 0700);
    }
    testing::writeTextFile(records + "/" + kHostileRecordName, "not a record\n");

    testing::ScopedEnvironment noTestLog("CORVANE_TEST_LOG_FILE", std::nullopt);
    testing::ScopedEnvironment noJournal("CORVANE_TEST_JOURNAL_SOCKET", home.path() + "/no-journal-here/socket");
    const std::string errorFile = home.path() + "/actuator.stderr";
    testing::ActuatorServiceProgram service(running.componentPath("corvane-requester-actuator"),
                                            home.path() + "/config.json", home.path() + "/actuator.stdout", errorFile);
    ASSERT_TRUE(service.listening()) << "the service ended before it listened";
    const std::string named = "check=delivery_job_record_unreadable file=\\x1b]52;c;ZWNobyBvd25lZA==\\x07\\x1b]0;owned\\x07"
                              "\\rstage=ok \\x1b[31mred\\x1b[0m\\u009b2J.json";
    EXPECT_TRUE(testing::eventually([&] { return testing::readTextFile(errorFile).find(named) != std::string::npos; }))
        << testing::readTextFile(errorFile);
    EXPECT_EQ(service.stop(), 0);

    const std::string written = testing::readTextFile(errorFile);
    for (const char control : {'\x1b', '\x07', '\r'}) {
        EXPECT_EQ(written.find(control), std::string::npos) << "a raw control byte reached standard error: " << written;
    }
    EXPECT_EQ(written.find("\xc2\x9b"), std::string::npos) << written;
}

}  // namespace
}  // namespace corvane
