// Placed into a generated build as its actuator, it runs the start-up self-check on itself and
// prints the measured record (its byte string as hexadecimal) or the error as "domain#code".
#include <iostream>

#include "actuator/foundation/record_utilities.hpp"
#include "actuator/runtime/runtime_pins.hpp"
#include "platform/corvane_error.hpp"

int main() {
    try {
        corvane::Json record = corvane::requesterRuntimeMeasuredBrowserToolchain();
        record["extension_manifest_data"] = corvane::hexEncode(corvane::Bytes(record["extension_manifest_data"].get_binary()));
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
