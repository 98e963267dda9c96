#include <string>
#include <utility>
#include <vector>

#include "platform/corvane_error.hpp"
#include "platform/json/json.hpp"

namespace corvane {

namespace {

struct Refused {};

// Builds the value straight from the parser's events, each string and key moved into place. The
// depth is checked as containers open (the root container is at depth 0). A repeated key refuses
// the whole text as soon as it is met, since a signed object must not mean two things.
class StrictBuilder {
public:
    explicit StrictBuilder(Json& root) : root_(root) {}

    bool null() { return addValue(Json(nullptr)); }
    bool boolean(bool value) { return addValue(Json(value)); }
    bool number_integer(Json::number_integer_t value) { return addValue(Json(value)); }
    bool number_unsigned(Json::number_unsigned_t value) { return addValue(Json(value)); }
    bool number_float(Json::number_float_t value, const Json::string_t&) { return addValue(Json(value)); }
    bool string(Json::string_t& value) { return addValue(Json(std::move(value))); }
    // JSON text never gives binary values; the parser's interface still names the event.
    bool binary(Json::binary_t&) { throw Refused{}; }

    bool start_object(std::size_t) { return open(Json::value_t::object); }
    bool key(Json::string_t& name) {
        auto [member, added] = open_.back()->get_ref<Json::object_t&>().emplace(std::move(name), nullptr);
        if (!added) throw Refused{};
        member_ = &member->second;
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(Json::value_t::array); }
    bool end_array() { return close(); }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

private:
    bool addValue(Json&& value) {
        place(std::move(value));
        return true;
    }

    // Where the value goes: the root, the end of the open array, or the member whose key came last.
    // Pointers to open containers stay valid: an array gains no element while one of its own is
    // open, and object members never move.
    Json* place(Json&& value) {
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
        if (open_.size() >= static_cast<std::size_t>(kJsonMaximumDepth)) throw Refused{};
        open_.push_back(place(Json(type)));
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

}  // namespace

std::optional<Json> readJSON(std::string_view bytes) {
    try {
        Json value;
        StrictBuilder builder(value);
        if (!Json::sax_parse(bytes.begin(), bytes.end(), &builder, Json::input_format_t::json, /*strict=*/true,
                             /*ignore_comments=*/false)) {
            return std::nullopt;
        }
        return value;
    } catch (const Refused&) {
        return std::nullopt;
    } catch (const Json::exception&) {
        return std::nullopt;
    }
}

Json readJSONOrThrow(std::string_view bytes, bool allowFragments) {
    std::optional<Json> value = readJSON(bytes);
    if (!value) throw CorvaneError(kJsonErrorDomain, static_cast<std::int64_t>(JsonErrorCode::notJSON), "the data is not valid JSON");
    if (!allowFragments && !value->is_object() && !value->is_array()) {
        throw CorvaneError(kJsonErrorDomain, static_cast<std::int64_t>(JsonErrorCode::notJSON), "the JSON text is not an object or an array");
    }
    return std::move(*value);
}

}  // namespace corvane
