#include <set>
#include <vector>

#include "platform/corvane_error.hpp"
#include "platform/json/json.hpp"

namespace corvane {

namespace {

struct Refused {};

// Builds the value through the parser's callback: each open object keeps the keys seen so far, so
// a repeated key refuses the whole text, and the depth is checked as containers open.
class StrictCallback {
public:
    bool operator()(int depth, Json::parse_event_t event, Json& parsed) {
        switch (event) {
            case Json::parse_event_t::object_start:
            case Json::parse_event_t::array_start:
                if (depth >= kJsonMaximumDepth) throw Refused{};
                keys_.emplace_back();
                break;
            case Json::parse_event_t::object_end:
            case Json::parse_event_t::array_end:
                keys_.pop_back();
                break;
            case Json::parse_event_t::key:
                if (!keys_.back().insert(parsed.get<std::string>()).second) throw Refused{};
                break;
            case Json::parse_event_t::value:
                break;
        }
        return true;
    }

private:
    std::vector<std::set<std::string>> keys_;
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
