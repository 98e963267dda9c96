// No include guard: included once by each file of AVX2 kernels, after all its other includes, and
// closed by avx2_target_end.hpp at the end of the file. Every function between the two is compiled
// for AVX2; an inline function of a shared header compiled here could otherwise be the copy the
// linker keeps for all callers, so nothing else is included between them.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
// The kernels are fully optimised in every build type, as the portable lattice code is.
#pragma GCC optimize("O3")
#endif
#include <immintrin.h>
