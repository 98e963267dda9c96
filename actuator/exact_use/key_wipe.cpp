/*
 * Zeroes a guarded buffer when its guard goes out of scope and, in test builds, then shows the
 * leftover bytes to an installed observer. The destructor picks its path from the pointer the
 * guard holds: a key is wiped as one block, a JSON document text by text through recursion.
 */
#include "actuator/exact_use/key_wipe.hpp"

#ifdef CORVANE_TESTING
#include <mutex>
#endif

namespace corvane {

namespace {

#ifdef CORVANE_TESTING
std::mutex& observerLock() {
    static std::mutex lock;
    return lock;
}

UseWipedKeyObserver& observer() {
    static UseWipedKeyObserver installed;
    return installed;
}
#endif

void wiped(std::string_view role, const std::uint8_t* data, std::size_t size) {
#ifdef CORVANE_TESTING
    // The observer runs under this lock, which is not recursive, so it must neither install
    // another observer nor let a guarded buffer be wiped itself.
    std::lock_guard guard(observerLock());
    if (observer()) observer()(role, std::span<const std::uint8_t>(data, size));
#else
    (void)role;
    (void)data;
    (void)size;
#endif
}

void wipeTexts(Json& value, std::string_view role) {
    if (value.is_string()) {
        std::string& text = value.get_ref<std::string&>();
        secureWipe(text);
        wiped(role, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    } else if (value.is_structured()) {
        for (auto& member : value) wipeTexts(member, role);
    }
}

}  // namespace

#ifdef CORVANE_TESTING
void setWipedKeyObserverForTesting(UseWipedKeyObserver installed) {
    std::lock_guard guard(observerLock());
    observer() = std::move(installed);
}
#endif

UseKeyWipe::~UseKeyWipe() {
    if (auto* const* key = std::get_if<SecretBytes*>(&target_)) {
        secureWipe((*key)->data(), (*key)->size());
        wiped(role_, (*key)->data(), (*key)->size());
    } else {
        wipeTexts(*std::get<Json*>(target_), role_);
    }
}

}  // namespace corvane
