/*
 * Serializes Mach-O images, and the universal file that wraps them, into bytes in memory. For a
 * thin image the load commands are sized first, so that file offsets are known while the commands
 * are being written; section contents are gathered aside and appended at the end. The universal
 * writer likewise builds the images first, records their aligned offsets in the table, then pads
 * up to them. Fields of the thin images are little-endian, those of the universal header
 * big-endian.
 */
#include "tools/universal_carrier.hpp"

#include <stdexcept>

namespace corvane::tools {
namespace {

using mach_o::kFatMagic;
using mach_o::kFatMagic64;
using mach_o::kMachHeaderSize;
using mach_o::kMachMagic64;
using mach_o::kProtectionRead;
using mach_o::kSectionRecordSize;
using mach_o::kSegmentCommandSize;

// Lowest byte first: 0x01020304 becomes 04 03 02 01, whatever the host's byte order.
void putLittle32(Bytes& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}
void putLittle64(Bytes& out, std::uint64_t value) {
    putLittle32(out, static_cast<std::uint32_t>(value));
    putLittle32(out, static_cast<std::uint32_t>(value >> 32));
}
void putBig32(Bytes& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}
// The high half goes first, the reverse of putLittle64.
void putBig64(Bytes& out, std::uint64_t value) {
    putBig32(out, static_cast<std::uint32_t>(value >> 32));
    putBig32(out, static_cast<std::uint32_t>(value));
}
void putName(Bytes& out, const std::string& name) {
    // Also keeps the subtraction below from wrapping. A name of exactly 16 bytes has no
    // terminating zero.
    if (name.size() > 16) throw std::invalid_argument("Mach-O names hold at most 16 bytes");
    out.insert(out.end(), name.begin(), name.end());
    out.insert(out.end(), 16 - name.size(), 0);
}

// Rounds up to a multiple of 8: 0 stays 0, 8 stays 8, and 13 becomes 16.
std::size_t padded(std::size_t size) { return (size + 7) / 8 * 8; }

// Must match what writeThinImage emits byte for byte, since the offsets of the section contents
// are computed from it. The 8 covers a command's type and size words.
std::size_t commandsSize(const ThinImage& image) {
    std::size_t total = 0;
    for (const MachOSegment& segment : image.segments) {
        total += kSegmentCommandSize + kSectionRecordSize * segment.sections.size();
    }
    for (const MachOLoadCommand& command : image.otherCommands) total += 8 + padded(command.payload.size());
    return total;
}

}  // namespace

Bytes writeThinImage(const ThinImage& image) {
    const std::size_t sizeOfCommands = commandsSize(image);
    Bytes out;
    putLittle32(out, kMachMagic64);
    putLittle32(out, image.cpuType);
    putLittle32(out, image.cpuSubtype);
    putLittle32(out, image.fileType);
    // Sections are not counted: they are part of their segment's command.
    putLittle32(out, static_cast<std::uint32_t>(image.segments.size() + image.otherCommands.size()));
    putLittle32(out, static_cast<std::uint32_t>(sizeOfCommands));
    putLittle32(out, 0);  // flags
    putLittle32(out, 0);  // reserved

    // Section contents follow the load commands, in command order.
    Bytes data;
    std::size_t dataStart = kMachHeaderSize + sizeOfCommands;
    std::uint64_t virtualAddress = 0;
    for (const MachOSegment& segment : image.segments) {
        const std::size_t segmentFileOffset = dataStart + data.size();
        std::size_t segmentFileSize = 0;
        for (const MachOSection& section : segment.sections) segmentFileSize += section.content.size();
        putLittle32(out, kLoadCommandSegment64);
        putLittle32(out, static_cast<std::uint32_t>(kSegmentCommandSize + kSectionRecordSize * segment.sections.size()));
        putName(out, segment.name);
        putLittle64(out, virtualAddress);
        putLittle64(out, segmentFileSize);
        // A segment without contents records offset 0 instead of the place where the next contents
        // begin.
        putLittle64(out, segmentFileSize == 0 ? 0 : segmentFileOffset);
        putLittle64(out, segmentFileSize);
        putLittle32(out, kProtectionRead);
        putLittle32(out, kProtectionRead);
        putLittle32(out, static_cast<std::uint32_t>(segment.sections.size()));
        putLittle32(out, 0);  // flags
        std::uint64_t sectionAddress = virtualAddress;
        for (const MachOSection& section : segment.sections) {
            putName(out, section.name);
            putName(out, section.segmentName);
            putLittle64(out, sectionAddress);
            // A declared size changes this field alone; offsets and addresses still advance by the
            // real content length.
            putLittle64(out, section.declaredSize.value_or(section.content.size()));
            // Computed before the content is appended below, so it points at this section's first
            // byte.
            putLittle32(out, static_cast<std::uint32_t>(dataStart + data.size()));
            putLittle32(out, 0);  // alignment
            for (int field = 0; field < 6; ++field) putLittle32(out, 0);  // relocations, flags, reserved
            data.insert(data.end(), section.content.begin(), section.content.end());
            sectionAddress += section.content.size();
        }
        // Moves on by whole 4096-byte pages: 5000 bytes of content advance the address by 8192,
        // and an empty segment by nothing.
        virtualAddress += (segmentFileSize + 0xFFF) / 0x1000 * 0x1000;
    }
    for (const MachOLoadCommand& command : image.otherCommands) {
        putLittle32(out, command.command);
        // The recorded size includes the padding: a payload of 13 bytes gives 8 + 16 = 24.
        putLittle32(out, static_cast<std::uint32_t>(8 + padded(command.payload.size())));
        out.insert(out.end(), command.payload.begin(), command.payload.end());
        out.insert(out.end(), padded(command.payload.size()) - command.payload.size(), 0);
    }
    // The output is now dataStart bytes long, which makes the offsets recorded above true.
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

Bytes writeUniversalFile(const UniversalFile& file) {
    // A wide entry has 64-bit offset and size plus a reserved word, 32 bytes; a narrow one is five
    // 32-bit words, 20 bytes.
    const std::size_t entrySize = file.wideEntries ? 32 : 20;
    const std::size_t alignment = std::size_t{1} << kImageAlignmentShift;
    std::vector<Bytes> images;
    for (const ThinImage& image : file.images) images.push_back(writeThinImage(image));

    Bytes out;
    putBig32(out, file.wideEntries ? kFatMagic64 : kFatMagic);
    putBig32(out, static_cast<std::uint32_t>(images.size()));
    // The first image starts at the first aligned offset after the table: two narrow entries take
    // 8 + 2 * 20 = 48 bytes, rounded up to the alignment.
    std::size_t offset = (8 + entrySize * images.size() + alignment - 1) / alignment * alignment;
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < images.size(); ++i) {
        offsets.push_back(offset);
        putBig32(out, file.images[i].cpuType);
        putBig32(out, file.images[i].cpuSubtype);
        if (file.wideEntries) {
            putBig64(out, offset);
            putBig64(out, images[i].size());
            putBig32(out, kImageAlignmentShift);
            putBig32(out, 0);  // reserved
        } else {
            // Narrow entries hold 32 bits, so offsets and sizes beyond that range need
            // wideEntries.
            putBig32(out, static_cast<std::uint32_t>(offset));
            putBig32(out, static_cast<std::uint32_t>(images[i].size()));
            putBig32(out, kImageAlignmentShift);
        }
        offset += (images[i].size() + alignment - 1) / alignment * alignment;
    }
    for (std::size_t i = 0; i < images.size(); ++i) {
        // Fills the gap with zeros. Offsets were rounded up past the previous image, so this does
        // not cut anything off; the last image gets no padding after it.
        out.resize(offsets[i], 0);
        out.insert(out.end(), images[i].begin(), images[i].end());
    }
    return out;
}

// Places a full copy of the receipt in both images, so either architecture's slice carries it.
UniversalFile receiptCarrierLayout(const Bytes& receipt) {
    auto image = [&](std::uint32_t cpuType, std::uint32_t cpuSubtype) {
        ThinImage thin;
        thin.cpuType = cpuType;
        thin.cpuSubtype = cpuSubtype;
        thin.fileType = kFileTypeBundle;
        // Has no sections, so it takes no file space or addresses and the receipt's segment also
        // starts at address 0.
        thin.segments.push_back(MachOSegment{"__TEXT", {}});
        // The empty last member leaves the declared size unset, so the section states the
        // receipt's real length.
        thin.segments.push_back(MachOSegment{"__CORVANE", {MachOSection{"__receipt", "__CORVANE", receipt, {}}}});
        return thin;
    };
    return UniversalFile{false, {image(kCpuTypeX86_64, kCpuSubtypeX86_64All), image(kCpuTypeArm64, kCpuSubtypeArm64All)}};
}

}  // namespace corvane::tools
