#include <vector>

#include "platform/corvane_error.hpp"
#include "platform/json/json.hpp"

namespace corvane {

namespace {

struct Refused {};

// Builds the value through the parser's callback. The depth is checked as containers open. A
// repeated key refuses the whole text: the parser keeps one member per key, so an object that ends
// with fewer members than the keys it was given had a key twice. Counting instead of keeping each
// key's text spares two allocations for every member of every message.
class StrictCallback {
public:
    bool operator()(int depth, Json::parse_event_t event, Json& parsed) {
        switch (event) {
            case Json::parse_event_t::object_start:
                if (depth >= kJsonMaximumDepth) throw Refused{};
                keyCounts_.push_back(0);
                break;
            case Json::parse_event_t::array_start:
                if (depth >= kJsonMaximumDepth) throw Refused{};
                break;
            case Json::parse_event_t::object_end:
                if (parsed.size() != keyCounts_.back()) throw Refused{};
                keyCounts_.pop_back();
                break;
            case Json::parse_event_t::key:
                ++keyCounts_.back();
                break;
            case Json::parse_event_t::array_end:
            case Json::parse_event_t::value:
                break;
        }
        return true;
    }

private:
    std::vector<std::size_t> keyCounts_;
};

}  // namespace

std::optional<Json> readJSON(std::string_view bytes) {
    try {
        StrictCallback callback;
        Json value = Json::parse(bytes.begin(), bytes.end(),
                                 [&callback](int depth, Json::parse_event_t event, Json& parsed) {
                                     return callback(depth, event, parsed);
                                 },
                                 /*allow_exceptions=*/true, /*ignore_comments=*/false);
        if (value.is_discarded()) return std::nullopt;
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
