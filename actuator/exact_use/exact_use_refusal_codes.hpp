#pragma once

#include <cstdint>

#include "common/corvane_error.hpp"

namespace corvane {

// The "CorvaneExactUse" codes that the proof, open-request and package checks raise. Every refusal
// carries the domain and the code only: the caller decides what a peer sees and logs the check.
inline constexpr const char* kExactUseRefusalDomain = "CorvaneExactUse";

namespace exact_use_refusal {
inline constexpr std::int64_t packageUnavailable = 12;       // no active custody, or a package shape
inline constexpr std::int64_t packageBinding = 13;           // vault, epoch, algorithm or identity mismatch
inline constexpr std::int64_t openRequestMalformed = 37;     // an open request outside its shape
inline constexpr std::int64_t proofRefused = 38;             // every exact-use proof check
inline constexpr std::int64_t revisionBindingRefused = 39;   // every revision payload or proof check
}  // namespace exact_use_refusal

[[noreturn]] inline void refuseExactUse(std::int64_t code) { throw CorvaneError(kExactUseRefusalDomain, code); }

}  // namespace corvane
