#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "actuator/foundation/process_constants.hpp"
#include "platform/keychain/keychain.hpp"
#include "platform/paths/paths.hpp"
#include "tests/end_to_end/main_job_fixture.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/planted_files.hpp"

namespace corvane {
namespace {

using testing::MainJob;
using testing::NonFile;

// How long a maintenance command may take to answer: it measures the distribution (seconds under
// the sanitizers on a loaded machine); reached only when it waits on something for good.
constexpr std::chrono::milliseconds kCommandLimit{60'000};

class CustodyFilesInPlace : public MainJob {
protected:
    // The pin status as the command prints it, or "no answer" when it did not end in time (it is
    // killed then).
    std::string pinStatus() {
        const std::unique_ptr<testing::RunningActuator> command = machine->startActuator({"--requester-runtime-pin-status"});
        if (!testing::eventually([&] { return command->ended(); }, kCommandLimit)) return "no answer";
        command->finish();
        // The captures are numbered in the order the programs started: this command's is the last.
        std::string printed;
        long last = -1;
        for (const std::string& file : machine->capturedFiles()) {
            const std::string name = std::filesystem::path(file).filename();
            if (!name.ends_with("-actuator.stdout")) continue;
            const long number = std::stol(name);
            if (number > last) {
                last = number;
                printed = testing::readTextFile(file);
            }
        }
        return printed;
    }
    // Every line the programs wrote so far.
    std::string lines() const {
        std::string all;
        for (const std::string& file : machine->capturedFiles()) {
            if (file.ends_with(".journal") || file.ends_with(".stderr")) all += testing::readTextFile(file);
        }
        return all;
    }
};

// Every file of the service's custody that another process of the user can replace: the keychain
// items (the lifecycle record, its high water, the machine identity key, the exact-use state), the
// keychain's device key, the custody marker and the configuration. A named pipe or a socket in the
// place of any of them is refused at once, never waited on: the pin status answers exactly what it
// answers for a directory there (damage of another kind), naming the file where it names that
// directory (the keychain's sealing key is named as the lifecycle record is), and the service
// started meanwhile listens and serves an agent just as it does with the directory there. (A device
// in their place needs root to make, and this suite runs as the user that owns them.)
TEST_F(CustodyFilesInPlace, APipeOrSocketInPlaceOfACustodyFileIsRefusedAsOtherDamageIs) {
    enrolled();
    approvingAgents();
    ASSERT_EQ(machine->stopService(), 0);
    const std::string keychain = keychain::keychainDirectory();
    const std::vector<std::string> places{
        keychain + "/" + testing::keychainItemFileName(keychainService, requesterLifecycleKeyReference),
        keychain + "/" + testing::keychainItemFileName(keychainService, requesterLifecycleHighWaterKeyReference),
        keychain + "/" + testing::keychainItemFileName(keychainService, requesterMachineIdentityKeyReference),
        keychain + "/" + testing::keychainItemFileName(exactUseKeychainService, exactUseStateAccount),
        keychain + "/.keychain-key",
        paths::joinPath(paths::applicationSupportDirectory(), std::string(requesterCustodyMarkerFileName)),
        machine->configurationPath(),
    };
    // What an agent's connect through the service running now is answered: whether it was
    // authorized, why not, and the connect's status.
    const auto serves = [&] {
        const testing::ProgramResult answer = machine->agent({connectRequest()});
        const std::optional<Json> line = readJSON(answer.standardOutput);
        if (!line) return "no answer: " + answer.standardError;
        return memberOrNull(*line, "authorized").dump() + " " + memberOrNull(*line, "error").dump() + " " +
               memberOrNull(memberOrNull(*line, "result"), "status").dump();
    };
    // Each place is damaged in the custody as enrollment left it: what a start makes of a damaged
    // place (a settled store, a marker written anew) does not carry over to the next.
    const std::string support = paths::applicationSupportDirectory();
    const std::string keptSupport = machine->home().path() + "/support-as-enrolled";
    const std::string keptConfiguration = machine->home().path() + "/configuration-as-enrolled";
    std::filesystem::copy(support, keptSupport, std::filesystem::copy_options::recursive);
    std::filesystem::copy_file(machine->configurationPath(), keptConfiguration);
    const auto restore = [&] {
        std::filesystem::remove_all(support);
        std::filesystem::copy(keptSupport, support, std::filesystem::copy_options::recursive);
        std::filesystem::remove(machine->configurationPath());
        std::filesystem::copy_file(keptConfiguration, machine->configurationPath());
    };
    ASSERT_EQ(readJSONOrThrow(pinStatus())["state"], "active");
    for (const std::string& place : places) {
        SCOPED_TRACE(place);
        ASSERT_TRUE(std::filesystem::exists(place));
        ASSERT_TRUE(std::filesystem::remove(place));
        ASSERT_EQ(::mkdir(place.c_str(), 0700), 0);
        const std::string damaged = pinStatus();
        ASSERT_NE(damaged, "no answer");
        const bool named = lines().find("file=" + place + " type=directory") != std::string::npos;
        // The keychain's sealing key is named as the record's items are.
        if (place == keychain + "/.keychain-key" || place == places[0]) {
            EXPECT_TRUE(named) << lines();
        }
        const bool listens = machine->startService();
        const std::string served = listens ? serves() : "";
        EXPECT_EQ(machine->stopService(), 0);
        ASSERT_EQ(::rmdir(place.c_str()), 0);

        for (const NonFile kind : {NonFile::fifo, NonFile::socket}) {
            SCOPED_TRACE(std::string(testing::nonFileWord(kind)));
            testing::plantNonFile(kind, place);
            EXPECT_EQ(pinStatus(), damaged);
            EXPECT_EQ(lines().find("file=" + place + " type=" + std::string(testing::nonFileWord(kind))) != std::string::npos,
                      named);
            // A socket cannot even be opened: only a pipe could hold the start up.
            if (kind == NonFile::fifo) {
                EXPECT_EQ(machine->startService(), listens) << machine->serviceErrors();
                if (listens) {
                    EXPECT_EQ(serves(), served);
                }
                // A service that hangs in its start ends with the kill it cannot refuse.
                if (!machine->serviceEnded()) ::kill(machine->servicePID(), SIGKILL);
                machine->stopService();
            }
            ASSERT_EQ(::unlink(place.c_str()), 0);
        }
        restore();
    }
    ASSERT_TRUE(machine->startService()) << machine->serviceErrors();
    EXPECT_EQ(readJSONOrThrow(pinStatus())["state"], "active");
}

}  // namespace
}  // namespace corvane
