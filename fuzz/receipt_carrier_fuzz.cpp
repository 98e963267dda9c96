// The runtime receipt carrier: a universal file of two bundle images whose receipt section the
// actuator reads back from the distribution.
#include <cstddef>
#include <cstdint>

#include "actuator/runtime/receipt_carrier.hpp"
#include "platform/corvane_error.hpp"
#include "fuzz/fuzz_support.hpp"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Bytes carrier = fuzzing::bytesOf(data, size);
    try {
        Bytes resource = RequesterReceiptCarrierVerifier::receiptResource(carrier);
        if (resource.size() > carrier.size()) fuzzing::finding("a receipt larger than its carrier");
    } catch (const CorvaneError& error) {
        if (!RequesterReceiptCarrierVerifier::isInvalid(error)) fuzzing::finding("the carrier parser failed otherwise than invalid");
    }
    return 0;
}
