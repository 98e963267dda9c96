/*
 * Builds the refusal object around its own copy of the text.
 */
#include "controller/controller_error.hpp"

#include <string>

namespace corvane::controller {

Json controllerError(std::string_view text) { return Json{{"authorized", false}, {"error", std::string(text)}}; }

}  // namespace corvane::controller
