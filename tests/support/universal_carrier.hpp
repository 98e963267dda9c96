#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/bytes.hpp"
#include "tools/universal_carrier.hpp"

// Universal carriers for tests: the distribution's own layout description, bent before it is
// written, and byte patches for what the description cannot say (entry tables, declared counts).
namespace corvane::testing {

using tools::UniversalFile;

inline UniversalFile carrierLayout(const Bytes& receipt) { return tools::receiptCarrierLayout(receipt); }
inline Bytes carrierBytes(const UniversalFile& layout) { return tools::writeUniversalFile(layout); }
inline Bytes carrierBytes(const Bytes& receipt) { return carrierBytes(carrierLayout(receipt)); }

void putBigEndian32(Bytes& bytes, std::size_t offset, std::uint32_t value);
void putBigEndian64(Bytes& bytes, std::size_t offset, std::uint64_t value);
void putLittleEndian32(Bytes& bytes, std::size_t offset, std::uint32_t value);
std::uint32_t bigEndian32(const Bytes& bytes, std::size_t offset);
std::uint32_t littleEndian32(const Bytes& bytes, std::size_t offset);

// Offset of entry `index` of the entry table, and the image offset it records (FAT_MAGIC form).
inline std::size_t carrierEntryOffset(std::size_t index, bool wide = false) { return 8 + index * (wide ? 32 : 20); }
inline std::size_t carrierImageOffset(const Bytes& carrier, std::size_t index) {
    return bigEndian32(carrier, carrierEntryOffset(index) + 8);
}

}  // namespace corvane::testing
