// Placed into a generated build as its actuator, it runs the start-up self-check on itself and
// prints what the tests compare of the measurement or the error as "domain#code".
#include <iostream>

#include "actuator/foundation/record_utilities.hpp"
#include "actuator/runtime/runtime_pins.hpp"
#include "platform/corvane_error.hpp"

int main() {
    try {
        const corvane::RequesterMeasuredRuntime measured = corvane::requesterRuntimeMeasuredBrowserToolchain();
        const corvane::Json record{{"runtime_digest", measured.runtimeDigest},
                                   {"channel", measured.channel},
                                   {"controller_path", measured.controllerPath}};
        std::cout << corvane::sortedKeysJSONText(record) << "\n";
        return 0;
    } catch (const corvane::CorvaneError& error) {
        std::cout << "error " << error.domain() << "#" << error.code() << "\n";
        return 78;
    } catch (const std::exception& error) {
        std::cout << "error foreign " << error.what() << "\n";
        return 70;
    }
}
