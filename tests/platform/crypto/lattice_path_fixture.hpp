#pragma once

// Runs a lattice test once on the portable kernels and once on the AVX2 ones (skipped where the
// processor has no AVX2), so every known-answer test holds on both paths.

#include <gtest/gtest.h>

#include <string>

#include "platform/crypto/lattice_vector.hpp"

namespace corvane::crypto {

class OnEachLatticePath : public ::testing::TestWithParam<detail::LatticePath> {
protected:
    void SetUp() override {
        if (GetParam() == detail::LatticePath::vector && !detail::latticeVectorAvailable()) {
            GTEST_SKIP() << "this processor has no AVX2";
        }
        detail::forceLatticePath(GetParam());
    }
    void TearDown() override { detail::forceLatticePath(detail::LatticePath::automatic); }
};

inline std::string latticePathName(const ::testing::TestParamInfo<detail::LatticePath>& info) {
    return info.param == detail::LatticePath::vector ? "vector" : "portable";
}

}  // namespace corvane::crypto

#define CORVANE_ON_EACH_LATTICE_PATH(suite)                                                          \
    INSTANTIATE_TEST_SUITE_P(Paths, suite,                                                           \
                             ::testing::Values(::corvane::crypto::detail::LatticePath::portable,    \
                                               ::corvane::crypto::detail::LatticePath::vector),     \
                             ::corvane::crypto::latticePathName)
