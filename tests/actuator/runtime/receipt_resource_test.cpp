/*
 * Checks how a receipt is taken out of a universal Mach-O carrier. Each case starts from one
 * well-formed two-image layout, may change that layout before it is written, and may then change
 * the written bytes. The result goes to both the verifier and the runtime's own entry point, which
 * must return the same receipt or refuse with their respective errors. Accepted cases show which
 * variations are tolerated; each refused case takes the same good carrier and breaks it in its own
 * way.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "actuator/runtime/receipt_carrier.hpp"
#include "tests/support/universal_carrier.hpp"

namespace corvane {
namespace {

using testing::carrierBytes;
using testing::carrierEntryOffset;
using testing::carrierImageOffset;
using testing::carrierLayout;
using testing::UniversalFile;
using tools::MachOLoadCommand;
using tools::MachOSection;
using tools::MachOSegment;

// Only the schema key is present, yet the accepted cases expect these bytes back. Taking the
// resource out is therefore separate from judging the receipt's fields, and the comparison is byte
// for byte.
const Bytes kResourceReceipt = bytesOf(R"({"schema":"corvane.requester_distribution_receipt.v1"})");

// Offsets inside a thin image header.
constexpr std::size_t kHeaderCommandCount = 16;
constexpr std::size_t kHeaderCommandsSize = 20;

// One named variation. Changes to the layout are made before writing, so the written tables follow
// them; changes to the bytes come afterwards and can make a field contradict what it describes,
// such as a size or count the writer would have kept right.
struct CarrierCase {
    std::string name;
    std::function<void(UniversalFile&)> layout;
    std::function<void(Bytes&)> patch;
};

Bytes build(const CarrierCase& c) {
    UniversalFile layout = carrierLayout(kResourceReceipt);
    // An empty std::function is false here. Calling one would throw std::bad_function_call, so a
    // case written with {} simply skips that stage.
    if (c.layout) c.layout(layout);
    Bytes bytes = carrierBytes(layout);
    if (c.patch) c.patch(bytes);
    return bytes;
}

// The receipt's segment is second in the standard layout, after __TEXT. Cases that add segments
// must append them, or this index would pick another one; at() throws if the image or segment is
// absent.
MachOSegment& corvaneSegment(UniversalFile& file, std::size_t image) { return file.images.at(image).segments.at(1); }

TEST(ReceiptResource, WellFormedCarriersGiveTheReceipt) {
    std::vector<CarrierCase> accepted{
        {"FAT_MAGIC", {}, {}},
        {"FAT_MAGIC_64 with 32-byte entries", [](UniversalFile& f) { f.wideEntries = true; }, {}},
        {"arm64 image first",
         [](UniversalFile& f) { std::swap(f.images[0], f.images[1]); }, {}},
        {"16-byte names without NUL are whole names",
         [](UniversalFile& f) {
             for (auto& image : f.images) {
                 image.segments[0].name = "__TEXT_0123456789";
                 // The literal has 17 characters and is cut to 16, which fills the name field and
                 // leaves no room for a NUL. The section name below is also 16 long: a reader that
                 // dropped its last byte would see __mod_init_func, which is refused, instead of
                 // an ordinary section.
                 image.segments[0].name.resize(16);
                 image.segments[0].sections.push_back(MachOSection{"__mod_init_funcX", image.segments[0].name, bytesOf("x"), {}});
             }
         },
         {}},
        {"unrelated commands and sections are passed over",
         [](UniversalFile& f) {
             for (auto& image : f.images) {
                 image.segments.push_back(MachOSegment{"__DATA", {MachOSection{"__data", "__DATA", bytesOf("data"), {}}}});
                 image.otherCommands.push_back(MachOLoadCommand{0x1B, Bytes(16, 7)});  // LC_UUID
             }
         },
         {}},
        {"trailing bytes after the images (a code signature)", {},
         [](Bytes& b) { b.insert(b.end(), 64, 0xAB); }},
    };
    for (const CarrierCase& c : accepted) {
        SCOPED_TRACE(c.name);
        Bytes carrier = build(c);
        EXPECT_EQ(RequesterReceiptCarrierVerifier::receiptResource(carrier), kResourceReceipt);
        EXPECT_EQ(requesterRuntimeReceiptResource(carrier), kResourceReceipt);
    }
}

TEST(ReceiptResource, EveryBrokenRuleIsRefused) {
    // Entry fields are big-endian, while the fields inside an image are little-endian. In a
    // 20-byte entry the CPU type is at 0, the offset at 8 and the size at 12. The captures are
    // copies because the returned function runs after this call has ended.
    auto setEntry32 = [](std::size_t entry, std::size_t field, std::uint32_t value) {
        return [=](Bytes& b) { testing::putBigEndian32(b, carrierEntryOffset(entry) + field, value); };
    };
    // Adds to the value already there, so a case stays just beside the right answer: -1 on the
    // command count declares one fewer than the image holds, while its commands are untouched.
    auto patchImageHeader = [](std::size_t image, std::size_t field, std::int64_t delta) {
        return [=](Bytes& b) {
            std::size_t at = carrierImageOffset(b, image) + field;
            testing::putLittleEndian32(b, at, static_cast<std::uint32_t>(testing::littleEndian32(b, at) + delta));
        };
    };
    auto addCommand = [](std::uint32_t command) {
        return [=](UniversalFile& f) { f.images[1].otherCommands.push_back(MachOLoadCommand{command, Bytes(8, 0)}); };
    };
    std::vector<CarrierCase> refused{
        {"empty", {}, [](Bytes& b) { b.clear(); }},
        {"thin image only", {}, [](Bytes& b) { b = tools::writeThinImage(carrierLayout(kResourceReceipt).images[0]); }},
        {"header without its entry table", {}, [](Bytes& b) { b.resize(47); }},
        {"one image", [](UniversalFile& f) { f.images.pop_back(); }, {}},
        {"three images", [](UniversalFile& f) { f.images.push_back(f.images[0]); }, {}},
        {"the same CPU twice",
         [](UniversalFile& f) { f.images[1].cpuType = tools::kCpuTypeX86_64; }, {}},
        {"another CPU type in both entry and image",
         [](UniversalFile& f) { f.images[1].cpuType = 0x7; }, {}},
        {"entry CPU type differs from its image", {}, setEntry32(1, 0, tools::kCpuTypeX86_64)},
        {"overlapping ranges", {}, [](Bytes& b) {
             // The first image's range reaches into the second; both images stay well-formed.
             std::size_t reach = carrierImageOffset(b, 1) - carrierImageOffset(b, 0) + 32;
             // Field 12 is the size. The distance between the two offsets plus 32 makes the first
             // range end just after the second image's 64-bit header, so only a comparison of the
             // ranges can tell.
             testing::putBigEndian32(b, carrierEntryOffset(0) + 12, static_cast<std::uint32_t>(reach));
         }},
        {"image inside the entry table",
         [](UniversalFile& f) { f.wideEntries = true; },
         [](Bytes& b) {
             // A well-formed image starting in the unread reserved field of the second entry.
             Bytes image = tools::writeThinImage(carrierLayout(kResourceReceipt).images[0]);
             // The wide table runs from 8 to 72: two entries of 32 bytes after an 8-byte header.
             // The second entry starts at 40 and its reserved field at 28 within it, hence 68. The
             // image thus begins four bytes before the table ends.
             constexpr std::size_t inside = 68;
             std::copy(image.begin(), image.end(), b.begin() + inside);
             testing::putBigEndian64(b, carrierEntryOffset(0, true) + 8, inside);
             testing::putBigEndian64(b, carrierEntryOffset(0, true) + 16, image.size());
         }},
        {"image shorter than a Mach-O header", {}, setEntry32(0, 12, 31)},
        {"image past the end of the carrier", {}, setEntry32(1, 12, 0x00100000)},
        {"64-bit offset beyond the signed range",
         [](UniversalFile& f) { f.wideEntries = true; },
         [](Bytes& b) { testing::putBigEndian64(b, carrierEntryOffset(0, true) + 8, std::numeric_limits<std::uint64_t>::max()); }},
        {"64-bit offset plus size overflows",
         [](UniversalFile& f) { f.wideEntries = true; },
         [](Bytes& b) {
             // The offset alone still fits a signed 64-bit value, but adding any size above 8 does
             // not. The sum has to be guarded, not only the offset.
             testing::putBigEndian64(b, carrierEntryOffset(0, true) + 8, std::numeric_limits<std::int64_t>::max() - 8);
         }},
        {"thin image not 64-bit", {}, [](Bytes& b) { testing::putLittleEndian32(b, carrierImageOffset(b, 0), 0xFEEDFACE); }},
        {"MH_EXECUTE", [](UniversalFile& f) { f.images[0].fileType = tools::kFileTypeExecute; }, {}},
        {"dynamic library", [](UniversalFile& f) { f.images[1].fileType = tools::kFileTypeDylib; }, {}},
        {"LC_MAIN", addCommand(tools::kLoadCommandMain), {}},
        {"LC_UNIXTHREAD", addCommand(tools::kLoadCommandUnixThread), {}},
        {"LC_ROUTINES_64", addCommand(tools::kLoadCommandRoutines64), {}},
        {"__mod_init_func section",
         [](UniversalFile& f) { f.images[0].segments[0].sections.push_back(MachOSection{"__mod_init_func", "__DATA", Bytes(8, 0), {}}); },
         {}},
        {"second section in __CORVANE",
         [](UniversalFile& f) { corvaneSegment(f, 0).sections.push_back(MachOSection{"__other", "__CORVANE", bytesOf("x"), {}}); },
         {}},
        {"two receipt sections",
         [](UniversalFile& f) { corvaneSegment(f, 1).sections.push_back(corvaneSegment(f, 1).sections[0]); }, {}},
        {"receipt in another segment",
         [](UniversalFile& f) {
             // Segment and section agree on __DATA in both images, so nothing is inconsistent
             // except the place. The next case renames the segment alone and leaves the section's
             // own segment name at __CORVANE.
             for (auto& image : f.images) image.segments[1] = MachOSegment{"__DATA", {MachOSection{"__receipt", "__DATA", kResourceReceipt, {}}}};
         },
         {}},
        {"receipt section claiming __CORVANE inside another segment",
         [](UniversalFile& f) { corvaneSegment(f, 0).name = "__DATA"; }, {}},
        {"no receipt section", [](UniversalFile& f) { corvaneSegment(f, 1).sections.clear(); }, {}},
        {"receipt of size zero",
         [](UniversalFile& f) {
             // Both images are changed so that their receipts still agree, and the refusal cannot
             // come from comparing them.
             for (std::size_t image = 0; image < 2; ++image) corvaneSegment(f, image).sections[0].declaredSize = 0;
         },
         {}},
        {"receipt running past its image",
         [](UniversalFile& f) { corvaneSegment(f, 0).sections[0].declaredSize = 0x2000; }, {}},
        {"receipts differing in one byte",
         [](UniversalFile& f) { corvaneSegment(f, 1).sections[0].content.back() ^= 0x01; }, {}},
        {"invalid UTF-8 in a segment name",
         [](UniversalFile& f) { f.images[0].segments[0].name = "__TEXT\xff"; }, {}},
        {"invalid UTF-8 in a section name",
         [](UniversalFile& f) { f.images[1].segments[0].sections.push_back(MachOSection{"\xc3(", "__TEXT", bytesOf("x"), {}}); },
         {}},
        {"more sections than the command holds", {}, [](Bytes& b) {
             // The __TEXT segment is the first command and has no section records.
             std::size_t at = carrierImageOffset(b, 0) + 32 + 64;
             // Past the 32-byte image header, offset 64 of a 64-bit segment command holds its
             // section count. The command is only its 72 fixed bytes, so declaring one section
             // asks for 80 bytes that its size does not include.
             testing::putLittleEndian32(b, at, 1);
         }},
        {"command size below 8", {}, [](Bytes& b) { testing::putLittleEndian32(b, carrierImageOffset(b, 0) + 32 + 4, 4); }},
        {"segment command shorter than its fixed part", {},
         [](Bytes& b) { testing::putLittleEndian32(b, carrierImageOffset(b, 0) + 32 + 4, 64); }},
        {"declared commands size larger than the commands", {}, patchImageHeader(0, kHeaderCommandsSize, 8)},
        {"declared commands size smaller than the commands", {}, patchImageHeader(1, kHeaderCommandsSize, -8)},
        {"one command fewer than walked", {}, patchImageHeader(0, kHeaderCommandCount, -1)},
        {"one command more than present", {}, patchImageHeader(1, kHeaderCommandCount, 1)},
        {"commands reaching past the image", {}, patchImageHeader(0, kHeaderCommandsSize, 0x100000)},
    };
    for (const CarrierCase& c : refused) {
        SCOPED_TRACE(c.name);
        Bytes carrier = build(c);
        // ADD_FAILURE records the failure without leaving the loop, so the remaining cases still
        // run. Only CorvaneError is caught: any other exception escapes and fails the test,
        // because a broken carrier must end in a proper refusal.
        try {
            RequesterReceiptCarrierVerifier::receiptResource(carrier);
            ADD_FAILURE() << "accepted";
        } catch (const CorvaneError& error) {
            EXPECT_TRUE(RequesterReceiptCarrierVerifier::isInvalid(error)) << error.what();
        }
        // The runtime's entry point reports the same refusal under its own lifecycle error, so
        // callers there need not know the verifier's.
        try {
            requesterRuntimeReceiptResource(carrier);
            ADD_FAILURE() << "accepted";
        } catch (const CorvaneError& error) {
            EXPECT_TRUE(error.is("CorvaneRequesterLifecycle", 1)) << error.what();
        }
    }
}

TEST(ReceiptResource, ResultIsACopyOfTheSection) {
    Bytes carrier = carrierBytes(kResourceReceipt);
    Bytes resource = RequesterReceiptCarrierVerifier::receiptResource(carrier);
    // Overwriting the carrier would show through a result that still pointed into it.
    std::fill(carrier.begin(), carrier.end(), 0);
    EXPECT_EQ(resource, kResourceReceipt);
}

}  // namespace
}  // namespace corvane
