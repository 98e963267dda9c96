/*
 * Decides whether callers take the AVX2 kernels or the portable code. The processor check and the
 * start-up choice are each made once and held in function-local statics, while in test builds an
 * atomic override is consulted on every call and wins unless it is automatic.
 */
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "platform/crypto/lattice_vector.hpp"

namespace corvane::crypto::detail {

namespace {

bool chooseAtStart() {
    bool vector = latticeVectorAvailable();
#if defined(CORVANE_TESTING)
    if (const char* forced = std::getenv("CORVANE_LATTICE_PATH"); forced != nullptr) {
        // Other values, "vector" included, leave the processor's answer standing.
        if (std::strcmp(forced, "portable") == 0) vector = false;
    }
#endif
    return vector;
}

#if defined(CORVANE_TESTING)
std::atomic<LatticePath> forcedPath{LatticePath::automatic};
#endif

}  // namespace

bool latticeVectorAvailable() {
    static const bool available = __builtin_cpu_supports("avx2") != 0;
    return available;
}

bool latticeVectorPath() {
    static const bool chosen = chooseAtStart();
#if defined(CORVANE_TESTING)
    switch (forcedPath.load(std::memory_order_relaxed)) {
        case LatticePath::portable: return false;
        // Forcing cannot enable kernels the processor lacks.
        case LatticePath::vector: return latticeVectorAvailable();
        case LatticePath::automatic: break;
    }
#endif
    return chosen;
}

#if defined(CORVANE_TESTING)
void forceLatticePath(LatticePath path) { forcedPath.store(path, std::memory_order_relaxed); }
#endif

}  // namespace corvane::crypto::detail
