#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "platform/bytes.hpp"
#include "platform/json/json.hpp"

namespace corvane {

// The secrets a release opens, draws or passes through, as the wipe reports them.
inline constexpr std::string_view kUseVaultKeyRole = "vault_key";
inline constexpr std::string_view kUseItemKeyRole = "item_key";
// The browser executor's input (canonical JSON holding the current password).
inline constexpr std::string_view kUseExecutorInputRole = "executor_input";
// The browser executor's standard output as read, and each text of it as parsed.
inline constexpr std::string_view kUseExecutorOutputRole = "executor_output";
inline constexpr std::string_view kUseExecutorResultRole = "executor_result";
// The request handed to the writeback protection (the generated value among its texts).
inline constexpr std::string_view kUseProtectionRequestRole = "protection_request";
// A run-bundle command's standard output and error as read.
inline constexpr std::string_view kUseCommandOutputRole = "command_output";

// Overwrites a key, or another buffer that holds a secret, with zeros on every way out of the
// scope that holds it, the failing ones included, before the buffer is released. For a JSON
// document every text in it is overwritten (its length stays). Declared after the buffer, so it
// runs first. Not copyable: one guard per buffer.
class UseKeyWipe {
public:
    UseKeyWipe(SecretBytes& key, std::string_view role) : target_(&key), role_(role) {}
    UseKeyWipe(Json& document, std::string_view role) : target_(&document), role_(role) {}
    UseKeyWipe(const UseKeyWipe&) = delete;
    UseKeyWipe& operator=(const UseKeyWipe&) = delete;
    ~UseKeyWipe();

private:
    std::variant<SecretBytes*, Json*> target_;
    std::string_view role_;
};

#ifdef CORVANE_TESTING
// Called with each buffer right after its wipe (each text of a JSON document on its own), while
// the buffer still exists, so a test can read what is left in it. An empty function switches the
// observer off.
using UseWipedKeyObserver = std::function<void(std::string_view role, std::span<const std::uint8_t> wiped)>;
void setWipedKeyObserverForTesting(UseWipedKeyObserver observer);
#endif

}  // namespace corvane
