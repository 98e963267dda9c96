// The strict JSON reader, which every record, frame and reply passes through.
//
// It must read exactly what the JSON library's own strict parser reads, less repeated keys and
// nesting past the cap, and build the same value: the library's parser, with a builder that refuses
// those two, is the reference here. The one exception is a NUL byte, which can stand nowhere in JSON
// text: the library's parser takes it for the end of the text and ignores what follows, the reader
// refuses every text that holds one. What it accepts must also survive the writer: written, read
// back and written again it is the same value and the same text, since signatures and digests cover
// written JSON.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/corvane_error.hpp"
#include "fuzz/fuzz_support.hpp"
#include "platform/json/json.hpp"

using namespace corvane;

namespace {

struct ReferenceRefused {};

// Builds the library parser's events into a value, refusing a repeated key and a container opened
// at kJsonMaximumDepth, as the reader does.
class ReferenceBuilder {
public:
    explicit ReferenceBuilder(Json& root) : root_(root) {}

    bool null() { return place(Json(nullptr)); }
    bool boolean(bool value) { return place(Json(value)); }
    bool number_integer(Json::number_integer_t value) { return place(Json(value)); }
    bool number_unsigned(Json::number_unsigned_t value) { return place(Json(value)); }
    bool number_float(Json::number_float_t value, const Json::string_t&) { return place(Json(value)); }
    bool string(Json::string_t& value) { return place(Json(std::move(value))); }
    bool binary(Json::binary_t&) { throw ReferenceRefused{}; }
    bool start_object(std::size_t) { return open(Json::value_t::object); }
    bool key(Json::string_t& name) {
        auto [member, added] = open_.back()->get_ref<Json::object_t&>().emplace(std::move(name), nullptr);
        if (!added) throw ReferenceRefused{};
        member_ = &member->second;
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(Json::value_t::array); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

private:
    bool place(Json&& value) {
        placed(std::move(value));
        return true;
    }
    Json* placed(Json&& value) {
        if (open_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        Json& parent = *open_.back();
        if (parent.is_array()) {
            Json::array_t& elements = parent.get_ref<Json::array_t&>();
            elements.push_back(std::move(value));
            return &elements.back();
        }
        *member_ = std::move(value);
        return member_;
    }
    bool open(Json::value_t type) {
        if (open_.size() >= static_cast<std::size_t>(kJsonMaximumDepth)) throw ReferenceRefused{};
        open_.push_back(placed(Json(type)));
        return true;
    }
    bool close() {
        open_.pop_back();
        return true;
    }

    Json& root_;
    std::vector<Json*> open_;
    Json* member_ = nullptr;
};

std::optional<Json> referenceReading(std::string_view text) {
    try {
        Json value;
        ReferenceBuilder builder(value);
        if (!Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json, /*strict=*/true,
                             /*ignore_comments=*/false)) {
            return std::nullopt;
        }
        return value;
    } catch (const ReferenceRefused&) {
        return std::nullopt;
    } catch (const Json::exception&) {
        return std::nullopt;
    }
}

// The same value and the same types all the way down (the library's equality calls an unsigned
// and a signed integer of one value equal).
bool sameValue(const Json& left, const Json& right) {
    if (left.type() != right.type()) return false;
    if (left.is_object()) {
        if (left.size() != right.size()) return false;
        auto other = right.begin();
        for (auto member = left.begin(); member != left.end(); ++member, ++other) {
            if (member.key() != other.key() || !sameValue(member.value(), other.value())) return false;
        }
        return true;
    }
    if (left.is_array()) {
        if (left.size() != right.size()) return false;
        for (std::size_t index = 0; index < left.size(); ++index) {
            if (!sameValue(left[index], right[index])) return false;
        }
        return true;
    }
    if (left.is_number_float()) {
        const double a = left.get<double>(), b = right.get<double>();
        return a == b && std::signbit(a) == std::signbit(b);
    }
    return left == right;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzzing::textOf(data, size);
    std::optional<Json> value = readJSON(text);
    const bool holdsNul = text.find('\0') != std::string_view::npos;
    if (holdsNul && value) fuzzing::finding("the reader accepts a text holding a NUL byte");
    const std::optional<Json> reference = holdsNul ? std::nullopt : referenceReading(text);
    if (value.has_value() != reference.has_value()) {
        fuzzing::finding(value ? "the reader accepts what the library's parser refuses"
                               : "the reader refuses what the library's parser accepts");
    }
    if (value && !sameValue(*value, *reference)) fuzzing::finding("the reader builds another value than the library's parser");
    try {
        Json thrown = readJSONOrThrow(text, true);
        if (!value || thrown != *value) fuzzing::finding("the throwing reader disagrees with the reader");
    } catch (const CorvaneError&) {
        if (value) fuzzing::finding("the throwing reader refuses what the reader accepts");
    }
    if (!value) return 0;

    std::string written;
    try {
        written = writeJSON(*value);
    } catch (const CorvaneError&) {
        return 0;  // a value JSON cannot carry
    }
    std::optional<Json> again = readJSON(written);
    if (!again) fuzzing::finding("the reader refuses what the writer wrote");
    if (*again != *value) fuzzing::finding("a written value reads back as another value");
    if (writeJSON(*again) != written) fuzzing::finding("a written value is written differently the second time");
    return 0;
}
