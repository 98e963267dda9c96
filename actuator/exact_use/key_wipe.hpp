#pragma once

#include <functional>
#include <string_view>

#include "platform/bytes.hpp"

namespace corvane {

// The keys a release opens or draws, as the wipe reports them.
inline constexpr std::string_view kUseVaultKeyRole = "vault_key";
inline constexpr std::string_view kUseItemKeyRole = "item_key";

// Overwrites a vault key or item key with zeros on every way out of the scope that holds it, the
// failing ones included, before the buffer is released. Not copyable: one guard per key.
class UseKeyWipe {
public:
    UseKeyWipe(SecretBytes& key, std::string_view role) : key_(key), role_(role) {}
    UseKeyWipe(const UseKeyWipe&) = delete;
    UseKeyWipe& operator=(const UseKeyWipe&) = delete;
    ~UseKeyWipe();

private:
    SecretBytes& key_;
    std::string_view role_;
};

#ifdef CORVANE_TESTING
// Called with each key buffer right after its wipe, while the buffer still exists, so a test can
// read what is left in it. An empty function switches the observer off.
using UseWipedKeyObserver = std::function<void(std::string_view role, const SecretBytes& key)>;
void setWipedKeyObserverForTesting(UseWipedKeyObserver observer);
#endif

}  // namespace corvane
