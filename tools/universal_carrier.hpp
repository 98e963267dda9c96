#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/code_signing/mach_o_format.hpp"
#include "platform/bytes.hpp"

// A writer of universal (fat) Mach-O files of 64-bit thin images, as much of the published layouts
// as the runtime receipt carrier needs: segments with sections that hold bytes, and other load
// commands as raw payloads. The distribution build writes its carrier with it; the test kit bends
// the same description to make carriers the parser must refuse.
namespace corvane::tools {

// The image values, named once with the reader (platform/code_signing/mach_o_format.hpp).
using mach_o::kCpuSubtypeArm64All;
using mach_o::kCpuSubtypeX86_64All;
using mach_o::kCpuTypeArm64;
using mach_o::kCpuTypeX86_64;
using mach_o::kFileTypeBundle;
using mach_o::kFileTypeDylib;
using mach_o::kFileTypeExecute;
using mach_o::kLoadCommandMain;
using mach_o::kLoadCommandRoutines64;
using mach_o::kLoadCommandSegment64;
using mach_o::kLoadCommandUnixThread;

struct MachOSection {
    // Up to 16 bytes each, written as they are and padded with NUL; 16 bytes leave no NUL.
    std::string name;
    std::string segmentName;
    Bytes content;
    // The size recorded in the section record, when it should differ from the content's.
    std::optional<std::uint64_t> declaredSize;
};

struct MachOSegment {
    std::string name;
    std::vector<MachOSection> sections;
};

struct MachOLoadCommand {
    std::uint32_t command = 0;
    // Everything after the command and its size; padded to a multiple of 8 bytes.
    Bytes payload;
};

struct ThinImage {
    std::uint32_t cpuType = kCpuTypeX86_64;
    std::uint32_t cpuSubtype = kCpuSubtypeX86_64All;
    std::uint32_t fileType = kFileTypeBundle;
    std::vector<MachOSegment> segments;
    // Written after the segments.
    std::vector<MachOLoadCommand> otherCommands;
};

struct UniversalFile {
    // FAT_MAGIC_64 with 32-byte entries instead of FAT_MAGIC with 20-byte ones.
    bool wideEntries = false;
    std::vector<ThinImage> images;
};

// Images start at 4096-byte boundaries of the universal file.
inline constexpr std::uint32_t kImageAlignmentShift = 12;

Bytes writeThinImage(const ThinImage& image);
Bytes writeUniversalFile(const UniversalFile& file);

// The carrier's shape: an x86_64 and an arm64 bundle image, each with the receipt as the only
// section of its "__CORVANE" segment, beside an empty "__TEXT" segment.
UniversalFile receiptCarrierLayout(const Bytes& receipt);

}  // namespace corvane::tools
