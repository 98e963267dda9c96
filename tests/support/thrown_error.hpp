#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/corvane_error.hpp"

namespace corvane::testing {

// "" when the call returns, else the thrown error as "domain#code", so a table of cases can name
// the expected outcome in one column. An error that is not ours reads "foreign".
inline std::string thrownError(const std::function<void()>& call) {
    try {
        call();
        return "";
    } catch (const CorvaneError& error) {
        return error.domain() + "#" + std::to_string(error.code());
    } catch (...) {
        return "foreign";
    }
}

// The CorvaneError the call throws, for checks of its description too; a call that throws none
// fails the test.
inline CorvaneError thrownCorvaneError(const std::function<void()>& call) {
    try {
        call();
    } catch (const CorvaneError& error) {
        return error;
    }
    ADD_FAILURE() << "no error thrown";
    return CorvaneError("none", 0);
}

}  // namespace corvane::testing
