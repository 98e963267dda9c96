#pragma once

// The AVX2 kernels of ML-KEM on sixteen 16-bit coefficients per register (ml_kem_avx2.cpp). A
// polynomial is 256 signed 16-bit coefficients, 32-byte aligned, in the natural order in both
// domains, so the byte encodings and the sampled matrix need no reordering. Coefficients are
// congruent to the true values mod q but not reduced: each kernel states the bound it needs and the
// one it leaves, and the encoders reduce fully. Nothing here branches on or indexes by a coefficient
// except the rejection sampler, which only sees public matrix seeds.

#include <cstddef>
#include <cstdint>

namespace corvane::crypto::detail::avx2::kem16 {

// Forward NTT. In: |f| < q. Out: |f| <= q / 2.
void ntt(std::int16_t* f);
// The inverse NTT of a sum of products (multiplySum), undoing the 2^-16 that each product carries.
// In: any values. Out: |f| < q.
void inverseNttOfProducts(std::int16_t* f);

// The most products multiplySum adds up: each term is below 2q, the sum must stay below 2^15.
inline constexpr std::size_t kMaxProductTerms = 4;
// out = sum of f[n] * g[n] (n < count <= kMaxProductTerms) in the NTT domain, times 2^-16 mod q.
// In: |f|, |g| < q (the output of ntt, multiplySum or decode12). Out: |out| <= q / 2.
void multiplySum(std::int16_t* out, const std::int16_t* const* f, const std::int16_t* const* g, std::size_t count);
// f * 2^16 mod q: takes a product sum that no inverse NTT follows back to the plain value. Out: |f| < q.
void fromProducts(std::int16_t* f);
// f += g, without reduction (the callers' bounds stay far below 2^15).
void add(std::int16_t* f, const std::int16_t* g);

// SamplePolyCBD_2 of 128 bytes. Out: |f| <= 2.
void centeredBinomial2(const std::uint8_t* bytes, std::int16_t* f);
// Appends to `out` up to `wanted` of the 12-bit values of `bytes` (`size` a multiple of 24) that
// are below q, in order, and returns how many it appended. `out` has room for `wanted` values only.
std::size_t rejectUniform(std::int16_t* out, std::size_t wanted, const std::uint8_t* bytes, std::size_t size);

// ByteEncode_12 of f reduced to [0, q); 384 bytes.
void encode12(const std::int16_t* f, std::uint8_t* out);
// ByteDecode_12 of 384 bytes. Returns zero when every value was below q, else nonzero (a public key
// check); the values are reduced mod q either way, as the decoder of a secret vector must.
std::uint32_t decode12(const std::uint8_t* in, std::int16_t* f);

// Compress_10 then ByteEncode_10 (320 bytes), and Compress_4 then ByteEncode_4 (128 bytes), of f
// with |f| < 2^15 reduced to [0, q) first.
void compress10(const std::int16_t* f, std::uint8_t* out);
void compress4(const std::int16_t* f, std::uint8_t* out);
// ByteDecode then Decompress: out in [0, q).
void decompress10(const std::uint8_t* in, std::int16_t* f);
void decompress4(const std::uint8_t* in, std::int16_t* f);

// f += Decompress_1(ByteDecode_1(message)): (q + 1) / 2 where the message bit is set.
void addMessage(const std::uint8_t* message, std::int16_t* f);
// ByteEncode_1(Compress_1(v - w)) into 32 bytes. In: |v|, |w| < q.
void messageOfDifference(const std::int16_t* v, const std::int16_t* w, std::uint8_t* message);

}  // namespace corvane::crypto::detail::avx2::kem16
