#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace corvane {

// The one error type thrown inside every program. Service boundaries catch it and answer with a
// refusal object; it never crosses a process boundary.
class CorvaneError : public std::exception {
public:
    CorvaneError(std::string domain, std::int64_t code, std::string description = {})
        : domain_(std::move(domain)), code_(code), description_(std::move(description)) {
        what_ = domain_ + "#" + std::to_string(code_);
        if (!description_.empty()) what_ += ": " + description_;
    }

    const std::string& domain() const noexcept { return domain_; }
    std::int64_t code() const noexcept { return code_; }
    const std::string& description() const noexcept { return description_; }
    const char* what() const noexcept override { return what_.c_str(); }

    bool is(const std::string& domain, std::int64_t code) const noexcept {
        return domain_ == domain && code_ == code;
    }

private:
    std::string domain_;
    std::int64_t code_;
    std::string description_;
    std::string what_;
};

}  // namespace corvane
