// The base64 decoders of signed records and wire fields. The strict standard decoder gives one
// spelling per value: whatever it accepts is exactly what the encoder writes for the bytes. The
// lenient one reads back whatever its own encoder wrote.
#include <cstddef>
#include <cstdint>

#include "actuator/foundation/record_utilities.hpp"
#include "fuzz/fuzz_support.hpp"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text = fuzzing::textOf(data, size);
    if (std::optional<Bytes> strict = standardBase64Decode(text)) {
        if (standardBase64Encode(*strict) != text) fuzzing::finding("the strict decoder accepts a second spelling");
        std::optional<Bytes> lenient = urlsafeBase64Decode(text);
        if (!lenient || *lenient != *strict) fuzzing::finding("the lenient decoder reads strict text differently");
    }
    if (std::optional<Bytes> lenient = urlsafeBase64Decode(text)) {
        if (urlsafeBase64Decode(urlsafeBase64Encode(*lenient)) != lenient) {
            fuzzing::finding("the lenient decoder does not read its own encoding back");
        }
    }
    if (std::optional<Bytes> use = useDecode(text)) {
        if (useDecode(useEncode(*use)) != use) fuzzing::finding("the exact-use decoder does not read its own encoding back");
    }
    // The encoders, fed the raw bytes.
    Bytes raw = fuzzing::bytesOf(data, size);
    if (standardBase64Decode(standardBase64Encode(raw)) != raw) fuzzing::finding("standard encoding does not round-trip");
    if (urlsafeBase64Decode(urlsafeBase64Encode(raw)) != raw) fuzzing::finding("url-safe encoding does not round-trip");
    return 0;
}
