#pragma once

#include <cstdint>

// The published Mach-O values the receipt carrier uses, shared by its reader (receipt_resource.cpp)
// and its writer (tools/universal_carrier.cpp). Universal headers are big-endian, thin images
// little-endian.
namespace corvane::mach_o {

inline constexpr std::uint32_t kFatMagic = 0xCAFEBABE;
inline constexpr std::uint32_t kFatMagic64 = 0xCAFEBABF;
inline constexpr std::uint32_t kMachMagic64 = 0xFEEDFACF;

inline constexpr std::uint32_t kCpuTypeX86_64 = 0x01000007;
inline constexpr std::uint32_t kCpuTypeArm64 = 0x0100000C;
inline constexpr std::uint32_t kCpuSubtypeX86_64All = 3;
inline constexpr std::uint32_t kCpuSubtypeArm64All = 0;

inline constexpr std::uint32_t kFileTypeExecute = 2;
inline constexpr std::uint32_t kFileTypeDylib = 6;
inline constexpr std::uint32_t kFileTypeBundle = 8;

inline constexpr std::uint32_t kLoadCommandUnixThread = 0x5;
inline constexpr std::uint32_t kLoadCommandSegment64 = 0x19;
inline constexpr std::uint32_t kLoadCommandRoutines64 = 0x1A;
inline constexpr std::uint32_t kLoadCommandMain = 0x80000028;

inline constexpr std::uint32_t kProtectionRead = 1;

// Fixed record sizes in bytes: the universal header, the 64-bit image header, a 64-bit segment
// command without its sections, and one 64-bit section record.
inline constexpr std::uint32_t kFatHeaderSize = 8;
inline constexpr std::uint32_t kMachHeaderSize = 32;
inline constexpr std::uint32_t kSegmentCommandSize = 72;
inline constexpr std::uint32_t kSectionRecordSize = 80;

}  // namespace corvane::mach_o
