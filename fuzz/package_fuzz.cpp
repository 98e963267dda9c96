// A protected package's open request, verified against this machine's exact-use custody before
// any secret is touched. The first byte's low bit picks how the rest is used: as a whole request
// verified as it stands (a package no vault key of this machine vouches for is never accepted), or
// as a JSON merge patch onto a request this custody's vault would send, so that the fuzzer works
// from a request every check passes. The custody's state is installed afresh for each input: a
// verification may advance its vault pin.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "actuator/exact_use/package_verification.hpp"
#include "platform/corvane_error.hpp"
#include "fuzz/fuzz_support.hpp"
#include "tests/support/exact_use_custody_kit.hpp"
#include "tests/support/exact_use_proof_kit.hpp"
#include "tests/support/installed_clock.hpp"
#include "tests/support/protected_package_kit.hpp"

using namespace corvane;

namespace {

struct Custody {
    testing::InstalledManualClock clock;
    testing::ExactUseCustodyKit custody;
    Json request;
    Custody() {
        Json package = testing::sealProtectedPackage(testing::ProtectedPackageSpec{}, custody);
        Json revision = testing::revisionPayloadFor(package, custody, testing::RevisionWriter::authorizerDevice);
        Json proof = testing::signRevisionProof(revision, custody);
        request = testing::exactUseOpenRequest(testing::packageUseSources(package, revision, proof, custody),
                                               "current_password", Json::object());
    }
};


}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzing::usePrivateHome();
    (void)fuzzing::madeOnce<Custody>();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool patched = (data[0] & 1) != 0;
    std::optional<Json> input = readJSON(fuzzing::textOf(data + 1, size - 1));
    if (!input) return 0;
    Custody& made = fuzzing::madeOnce<Custody>();
    Json request = *input;
    if (patched) {
        request = made.request;
        request.merge_patch(*input);
    }
    made.custody.install();
    try {
        UseVerifiedPackage verified = useVerifyPackage(request);
        if (!patched) fuzzing::finding("a package of another custody was accepted");
        if (verified.request != request) fuzzing::finding("the request verified is not the one given");
    } catch (const CorvaneError&) {
    }
    return 0;
}
