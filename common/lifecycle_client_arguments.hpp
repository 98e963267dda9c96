#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// The controller's enrollment mode is recognised by its exact argument vector: the controller
// reads it to choose the mode, and the actuator reads the same words from a peer's command line
// to decide whether the peer is a lifecycle client. Both go through these names and the one parser
// below, so the two can never read a descriptor argument differently.
inline constexpr std::string_view kLifecycleClientArgument = "--requester-lifecycle-client";
inline constexpr std::string_view kRequestDescriptorArgument = "--request-fd";

// The descriptor argument: a decimal 32-bit signed integer (an optional "+" or "-", then ASCII
// digits only, nothing else), read in checked arithmetic. Gives the descriptor only when it is
// greater than 2: standard input, output and error never carry the request.
std::optional<int> parseRequestDescriptor(std::string_view text);

// The request descriptor of a lifecycle client's argument vector without the program path
// (exactly the two words above and the descriptor), or none for any other vector.
std::optional<int> lifecycleClientRequestDescriptor(const std::vector<std::string>& argumentsAfterProgram);

}  // namespace corvane
