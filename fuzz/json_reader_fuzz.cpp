// The strict JSON reader, which every record, frame and reply passes through. What it accepts must
// survive the writer: written, read back and written again it is the same value and the same text,
// since signatures and digests cover written JSON.
#include <cstddef>
#include <cstdint>

#include "platform/corvane_error.hpp"
#include "fuzz/fuzz_support.hpp"
#include "platform/json/json.hpp"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::optional<Json> value = readJSON(fuzzing::textOf(data, size));
    try {
        Json thrown = readJSONOrThrow(fuzzing::textOf(data, size), true);
        if (!value || thrown != *value) fuzzing::finding("the throwing reader disagrees with the reader");
    } catch (const CorvaneError&) {
        if (value) fuzzing::finding("the throwing reader refuses what the reader accepts");
    }
    if (!value) return 0;

    std::string written;
    try {
        written = writeJSON(*value);
    } catch (const CorvaneError&) {
        return 0;  // a value JSON cannot carry (an overflowing number read as infinity)
    }
    std::optional<Json> again = readJSON(written);
    if (!again) fuzzing::finding("the reader refuses what the writer wrote");
    if (*again != *value) fuzzing::finding("a written value reads back as another value");
    if (writeJSON(*again) != written) fuzzing::finding("a written value is written differently the second time");
    return 0;
}
