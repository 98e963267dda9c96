// A signed file as the verifier finds it on disk: the trailer, the signature blob it locates, the
// code directory and certificate chain in the blob, and the designated requirement they carry.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.hpp"
#include "platform/code_signing/code_signature.hpp"

using namespace corvane;

// Puts the input through the verifier as a whole file, then hands its last bytes to the trailer
// parser directly; a refusal is a fine outcome, and only answers that contradict each other are
// findings.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    int file = memfd_create("signed-file", MFD_CLOEXEC);
    if (file < 0) fuzzing::finding("no memory file");
    if (size > 0 && write(file, data, size) != static_cast<ssize_t>(size)) fuzzing::finding("short write");
    // The path goes through this process's own descriptor, so the descriptor has to stay open
    // until atPath returns.
    std::optional<codesign::StaticCode> code = codesign::StaticCode::atPath("/proc/self/fd/" + std::to_string(file));
    close(file);
    if (!code) fuzzing::finding("a regular file did not open");

    codesign::ValidityStatus status = codesign::checkValidity(*code);
    std::optional<codesign::SigningInformation> information = codesign::signingInformation(*code);
    // Must hold both ways: valid code without information is a finding, and so is information for
    // code that is not valid.
    if (information.has_value() != (status == codesign::ValidityStatus::valid)) {
        fuzzing::finding("signing information and validity disagree");
    }
    if (information && information->designatedRequirement) {
        std::optional<codesign::Requirement> requirement =
            codesign::Requirement::compile(*information->designatedRequirement);
        if (!requirement) fuzzing::finding("a valid signature carries a requirement that does not compile");
        // The requirement comes from the signature itself, so adding it to the check must not
        // change the valid status found above.
        if (codesign::checkValidity(*code, &*requirement) != codesign::ValidityStatus::valid) {
            fuzzing::finding("valid code fails its own designated requirement");
        }
    }

    // The trailer alone, at every size a file may have.
    if (size >= codesign::kTrailerBytes) {
        const std::uint8_t* trailer = data + size - codesign::kTrailerBytes;
        // The same trailer bytes are judged against the real size, a file with no room for content
        // or blob, and the largest 64-bit size, where length arithmetic is closest to overflowing.
        for (std::uint64_t fileSize : {static_cast<std::uint64_t>(size), std::uint64_t{codesign::kTrailerBytes},
                                       UINT64_MAX}) {
            if (auto layout = codesign::parseTrailer(trailer, fileSize)) {
                if (layout->contentLength + layout->blobLength + codesign::kTrailerBytes != fileSize) {
                    fuzzing::finding("a trailer layout that does not add up to the file");
                }
            }
        }
    }
    return 0;
}
