// The receipt section of the universal carrier. Only headers, load commands and the receipt
// section are read; every offset and size is checked before use, so a crafted file can make the
// parser refuse but never read outside the bytes.

#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "actuator/foundation/refusals.hpp"
#include "platform/code_signing/mach_o_format.hpp"
#include "actuator/runtime/receipt_carrier.hpp"
#include "platform/text/unicode_text.hpp"

namespace corvane {
namespace RequesterReceiptCarrierVerifier {
namespace {

using namespace mach_o;

constexpr std::int64_t kEntryCount = 2;
// The loader runs the functions listed in a section of this name when it loads an image, so the
// parser refuses one in any segment.
constexpr std::string_view kInitialiserSection = "__mod_init_func";

// Signed overflow is undefined in C++, and a wrapped sum could pass a later bounds check, so it
// ends in the error instead.
std::int64_t checkedAdd(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) throw invalid();
    return sum;
}

// Throws unless offset ..< offset + width lies inside the bytes.
void requireInside(const Bytes& bytes, std::int64_t offset, std::int64_t width) {
    // The range may end exactly at the last byte: in 8 bytes, offset 4 with width 4 passes and
    // offset 5 is refused.
    if (offset < 0 || width < 0) throw invalid();
    if (checkedAdd(offset, width) > static_cast<std::int64_t>(bytes.size())) throw invalid();
}

// Callers pass false for the universal header, which is big-endian, and true for the images.
// Assembling single bytes makes the host's byte order and the field's alignment irrelevant: 01 02
// 03 04 gives 0x04030201 little-endian and 0x01020304 big-endian.
std::uint32_t readUInt32(const Bytes& bytes, std::int64_t offset, bool littleEndian) {
    requireInside(bytes, offset, 4);
    const std::uint8_t* p = bytes.data() + offset;
    if (littleEndian) {
        return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
               static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
    }
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | static_cast<std::uint32_t>(p[3]);
}

std::uint64_t readUInt64(const Bytes& bytes, std::int64_t offset, bool littleEndian) {
    std::uint64_t first = readUInt32(bytes, offset, littleEndian);
    std::uint64_t second = readUInt32(bytes, checkedAdd(offset, 4), littleEndian);
    return littleEndian ? (second << 32 | first) : (first << 32 | second);
}

// Mach-O names fill a fixed 16-byte field and have no terminating zero when all 16 are used, so
// the scan stops at 16 rather than relying on one.
std::string machoName(const Bytes& bytes, std::int64_t offset) {
    requireInside(bytes, offset, 16);
    const std::uint8_t* p = bytes.data() + offset;
    std::size_t length = 0;
    while (length < 16 && p[length] != 0) ++length;
    std::string name(reinterpret_cast<const char*>(p), length);
    if (!text::isValidUtf8(name)) throw invalid();
    return name;
}

// A larger value would turn negative in the cast and upset the signed range checks that follow.
std::int64_t asSigned(std::uint64_t value) {
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) throw invalid();
    return static_cast<std::int64_t>(value);
}

// One image's slice of the carrier, its offset counted from the carrier's first byte. Once
// readEntries returns it, the slice lies inside the carrier, so offset + size cannot overflow.
struct Entry {
    std::uint32_t cpuType;
    std::int64_t offset;
    std::int64_t size;
};

std::vector<Entry> readEntries(const Bytes& carrier) {
    std::uint32_t magic = readUInt32(carrier, 0, false);
    if (magic != kFatMagic && magic != kFatMagic64) throw invalid();
    const bool wide = magic == kFatMagic64;
    const std::int64_t entrySize = wide ? 32 : 20;
    if (readUInt32(carrier, 4, false) != kEntryCount) throw invalid();
    // The 8-byte header and two entries end at 48 in the narrow form and at 72 in the wide one; no
    // image may start before that.
    const std::int64_t tableEnd = kFatHeaderSize + kEntryCount * entrySize;
    if (static_cast<std::int64_t>(carrier.size()) < tableEnd) throw invalid();

    std::vector<Entry> entries;
    for (std::int64_t i = 0; i < kEntryCount; ++i) {
        const std::int64_t at = kFatHeaderSize + i * entrySize;
        std::uint32_t cpuType = readUInt32(carrier, at, false);
        std::uint64_t offset = wide ? readUInt64(carrier, at + 8, false) : readUInt32(carrier, at + 8, false);
        std::uint64_t size = wide ? readUInt64(carrier, at + 16, false) : readUInt32(carrier, at + 12, false);
        Entry entry{cpuType, asSigned(offset), asSigned(size)};
        if (entry.size < kMachHeaderSize) throw invalid();
        if (entry.offset < tableEnd) throw invalid();
        const std::int64_t end = checkedAdd(entry.offset, entry.size);
        if (end > static_cast<std::int64_t>(carrier.size())) throw invalid();
        // Half-open ranges: an image at 100 of size 100 may be followed by one at 200, but one at
        // 199 overlaps and is refused.
        for (const Entry& earlier : entries) {
            if (entry.offset < earlier.offset + earlier.size && earlier.offset < end) throw invalid();
        }
        entries.push_back(entry);
    }
    return entries;
}

// One thin image: its header, every load command and its single receipt section.
Bytes imageReceipt(const Bytes& carrier, const Entry& entry, std::set<std::uint32_t>& cpuTypesSeen) {
    // readEntries has already checked this sum and that a whole header fits in the slice.
    const std::int64_t imageEnd = entry.offset + entry.size;
    if (readUInt32(carrier, entry.offset, true) != kMachMagic64) throw invalid();
    std::uint32_t cpuType = readUInt32(carrier, entry.offset + 4, true);
    std::uint32_t fileType = readUInt32(carrier, entry.offset + 12, true);
    std::uint32_t commandCount = readUInt32(carrier, entry.offset + 16, true);
    std::int64_t commandsSize = readUInt32(carrier, entry.offset + 20, true);
    if (cpuType != entry.cpuType) throw invalid();
    if (cpuType != kCpuTypeX86_64 && cpuType != kCpuTypeArm64) throw invalid();
    if (fileType != kFileTypeBundle) throw invalid();
    const std::int64_t commandsStart = entry.offset + kMachHeaderSize;
    const std::int64_t commandsEnd = checkedAdd(commandsStart, commandsSize);
    if (commandsEnd > imageEnd) throw invalid();
    cpuTypesSeen.insert(cpuType);

    std::vector<Bytes> receipts;
    std::int64_t position = commandsStart;
    // The count comes from the file, but each command takes at least 8 bytes of the declared area,
    // so that area bounds the loop, however large the count.
    for (std::uint32_t index = 0; index < commandCount; ++index) {
        if (commandsEnd - position < 8) throw invalid();
        std::uint32_t command = readUInt32(carrier, position, true);
        std::int64_t commandSize = readUInt32(carrier, position + 4, true);
        // A size of 0 would keep the loop on the same command, and one past the area would read
        // other data as commands.
        if (commandSize < 8 || commandSize > commandsEnd - position) throw invalid();
        if (command == kLoadCommandUnixThread || command == kLoadCommandRoutines64 || command == kLoadCommandMain) {
            throw invalid();
        }
        if (command == kLoadCommandSegment64) {
            if (commandSize < kSegmentCommandSize) throw invalid();
            std::string segment = machoName(carrier, position + 8);
            std::int64_t sectionCount = readUInt32(carrier, position + 64, true);
            // Dividing the room left avoids multiplying a count from the file: a 232-byte command
            // with a 72-byte head and 80-byte records holds (232 - 72) / 80 = 2 sections, so 3 is
            // refused.
            if (sectionCount > (commandSize - kSegmentCommandSize) / kSectionRecordSize) throw invalid();
            for (std::int64_t j = 0; j < sectionCount; ++j) {
                const std::int64_t record = position + kSegmentCommandSize + kSectionRecordSize * j;
                std::string section = machoName(carrier, record);
                std::string sectionSegment = machoName(carrier, record + 16);
                if (section == kInitialiserSection) throw invalid();
                // Sections that name the receipt segment on neither side are skipped. If either
                // the command or the record names it, both must, and the section must be the
                // receipt; nothing else may sit in that segment.
                if (segment != segmentName && sectionSegment != segmentName) continue;
                if (segment != segmentName || sectionSegment != segmentName || section != sectionName) {
                    throw invalid();
                }
                std::int64_t size = asSigned(readUInt64(carrier, record + 40, true));
                std::int64_t fileOffset = readUInt32(carrier, record + 48, true);
                if (size == 0) throw invalid();
                // The file offset counts from the start of the image, not of the carrier. The
                // range is checked against the image's end before copying, so one image cannot
                // take its receipt from the next.
                const std::int64_t start = checkedAdd(entry.offset, fileOffset);
                if (checkedAdd(start, size) > imageEnd) throw invalid();
                receipts.emplace_back(carrier.begin() + start, carrier.begin() + start + size);
            }
        }
        position += commandSize;
    }
    // The commands must fill the declared area exactly; leftover bytes are refused.
    if (position != commandsEnd) throw invalid();
    if (receipts.size() != 1) throw invalid();
    return std::move(receipts.front());
}

}  // namespace

Bytes receiptResource(const Bytes& carrier) {
    std::vector<Entry> entries = readEntries(carrier);
    std::set<std::uint32_t> cpuTypesSeen;
    std::vector<Bytes> receipts;
    for (const Entry& entry : entries) receipts.push_back(imageReceipt(carrier, entry, cpuTypesSeen));
    // The set drops duplicates, so two arm64 images leave one element and fail here.
    if (cpuTypesSeen != std::set<std::uint32_t>{kCpuTypeX86_64, kCpuTypeArm64}) throw invalid();
    // Both images must hold the same receipt byte for byte, so the result does not depend on the
    // architecture, and returning the first loses nothing.
    if (receipts.size() != 2 || receipts[0] != receipts[1]) throw invalid();
    return receipts[0];
}

}  // namespace RequesterReceiptCarrierVerifier

Bytes requesterRuntimeReceiptResource(const Bytes& carrier) {
    try {
        return RequesterReceiptCarrierVerifier::receiptResource(carrier);
    } catch (...) {
        throw requesterLifecycleAuthenticationError();
    }
}

}  // namespace corvane
