#pragma once

// How the worker reads the fields of messages, replies and jobs.

#include <optional>
#include <string>
#include <string_view>

#include "platform/json/json.hpp"

namespace corvane::browser_worker {

// A string with white space and newlines (the Unicode set) trimmed from both ends; the empty text
// for anything else.
std::string text(const Json& value);
// The member `key` of an object read through text(); the empty text when missing or no object.
std::string text(const Json& object, std::string_view key);

// The value itself when it is a string of 1 to 64 characters, each a lowercase ASCII letter, a
// numeric character of any script or "_"; otherwise none. Text from the extension or a reason code
// from the actuator becomes part of a log check only through this.
std::optional<std::string> corvaneAllowlistedCheck(const Json& value);

// The member `key` of an object, or null when missing (and when `object` is no object).
Json member(const Json& object, std::string_view key);

}  // namespace corvane::browser_worker
