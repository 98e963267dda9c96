#pragma once

// What every test-only program of the independent checks shares: one JSON request on standard
// input naming its "operation", one JSON answer on standard output, exit status 1 with the reason
// on standard error when the request cannot be served.
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/corvane_error.hpp"
#include "platform/json/json.hpp"

namespace corvane::interop {

using Operation = std::function<Json(const Json& request)>;

// {"error": "domain#code"}, the form the checks compare refusals in.
inline Json errorAnswer(const CorvaneError& error) {
    return Json{{"error", error.domain() + "#" + std::to_string(error.code())}};
}

inline int runInteropTool(const char* name, const std::map<std::string, Operation>& operations) {
    try {
        std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
        std::optional<Json> request = readJSON(input);
        if (!request || !request->is_object()) throw std::runtime_error("request is not a JSON object");
        std::string operation = request->at("operation").get<std::string>();
        auto found = operations.find(operation);
        if (found == operations.end()) throw std::runtime_error("unknown operation " + operation);
        std::cout << writeJSON(found->second(*request)) << "\n";
        return 0;
    } catch (const std::exception& error) {
        std::cerr << name << ": " << error.what() << "\n";
        return 1;
    }
}

}  // namespace corvane::interop
