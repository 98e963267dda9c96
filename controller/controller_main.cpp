#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "common/lifecycle_client_arguments.hpp"
#include "common/program_start.hpp"
#include "controller/actuator_connection.hpp"
#include "controller/lifecycle_client.hpp"
#include "controller/stdio_bridge.hpp"

namespace {

constexpr std::string_view kStdioBridgeArgument = "--requester-controller-stdio";

}  // namespace

// The controller stays dumpable: the actuator recognises it by reading its /proc entries, which a
// process that is not dumpable closes to it. It writes no log, so no intent or reply is ever kept.
int main(int argc, char** argv) {
    corvane::prepareProcessAtStart();
    std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);

    if (arguments.size() == 1 && arguments[0] == kStdioBridgeArgument) {
        corvane::controller::ActuatorConnection actuator;
        return corvane::controller::runStdioBridge(
            STDIN_FILENO, STDOUT_FILENO, [&actuator](const corvane::Json& request) { return actuator.send(request); });
    }
    if (std::optional<int> requestFD = corvane::lifecycleClientRequestDescriptor(arguments)) {
        return corvane::controller::runLifecycleClient(*requestFD, STDOUT_FILENO, STDERR_FILENO);
    }
    // Any other command line: nothing is read and nothing is written.
    return 2;
}
