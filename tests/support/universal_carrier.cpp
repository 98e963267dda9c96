/*
 * Reads and overwrites fixed-width integers inside a carrier's bytes by shifting, so the host's
 * own byte order plays no part. Each access first passes one bounds check, and the buffer never
 * grows: a patch that does not fit throws std::out_of_range.
 */
#include "tests/support/universal_carrier.hpp"

#include <stdexcept>

namespace corvane::testing {
namespace {

void requireRoom(const Bytes& bytes, std::size_t offset, std::size_t width) {
    // Subtracts rather than adding offset and width, which could wrap for a huge offset; the first
    // test keeps the subtraction from wrapping. In 10 bytes, width 4 fits at offset 6 and throws
    // at 7.
    if (offset > bytes.size() || bytes.size() - offset < width) throw std::out_of_range("patch outside the carrier");
}

}  // namespace

void putBigEndian32(Bytes& bytes, std::size_t offset, std::uint32_t value) {
    requireRoom(bytes, offset, 4);
    for (std::size_t i = 0; i < 4; ++i) bytes[offset + i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}

void putBigEndian64(Bytes& bytes, std::size_t offset, std::uint64_t value) {
    putBigEndian32(bytes, offset, static_cast<std::uint32_t>(value >> 32));
    putBigEndian32(bytes, offset + 4, static_cast<std::uint32_t>(value));
}

void putLittleEndian32(Bytes& bytes, std::size_t offset, std::uint32_t value) {
    requireRoom(bytes, offset, 4);
    for (std::size_t i = 0; i < 4; ++i) bytes[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint32_t bigEndian32(const Bytes& bytes, std::size_t offset) {
    requireRoom(bytes, offset, 4);
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) value = value << 8 | bytes[offset + i];
    return value;
}

std::uint32_t littleEndian32(const Bytes& bytes, std::size_t offset) {
    requireRoom(bytes, offset, 4);
    std::uint32_t value = 0;
    // Starts at the last byte, the most significant one: 01 02 00 00 reads as 0x201.
    for (std::size_t i = 4; i-- > 0;) value = value << 8 | bytes[offset + i];
    return value;
}

}  // namespace corvane::testing
