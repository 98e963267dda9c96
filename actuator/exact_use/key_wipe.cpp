#include "actuator/exact_use/key_wipe.hpp"

#ifdef CORVANE_TESTING
#include <mutex>
#endif

namespace corvane {

#ifdef CORVANE_TESTING
namespace {

std::mutex& observerLock() {
    static std::mutex lock;
    return lock;
}

UseWipedKeyObserver& observer() {
    static UseWipedKeyObserver installed;
    return installed;
}

}  // namespace

void setWipedKeyObserverForTesting(UseWipedKeyObserver installed) {
    std::lock_guard guard(observerLock());
    observer() = std::move(installed);
}
#endif

UseKeyWipe::~UseKeyWipe() {
    secureWipe(key_.data(), key_.size());
#ifdef CORVANE_TESTING
    std::lock_guard guard(observerLock());
    if (observer()) observer()(role_, key_);
#endif
}

}  // namespace corvane
