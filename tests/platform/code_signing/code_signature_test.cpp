#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/code_signing/anchor.hpp"
#include "platform/code_signing/certificate_chain.hpp"
#include "platform/code_signing/code_signature.hpp"
#include "platform/crypto/digest.hpp"
#include "tests/support/remembered_digests.hpp"
#include "tests/support/shared_mapping_writer.hpp"
#include "tests/support/spawned_process.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/test_pki.hpp"

namespace corvane::codesign {
namespace {

using testing::TestPki;
using testing::signForTest;

const char* const kIdentifier = "app.corvane.requester.controller";

std::string fileBytes(const std::string& path) { return testing::readTextFile(path); }

void flipByte(const std::string& path, off_t offset) {
    const int fd = ::open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    const off_t size = ::lseek(fd, 0, SEEK_END);
    const off_t at = offset >= 0 ? offset : size + offset;
    unsigned char byte = 0;
    ASSERT_EQ(::pread(fd, &byte, 1, at), 1);
    byte ^= 0x01;
    ASSERT_EQ(::pwrite(fd, &byte, 1, at), 1);
    ::close(fd);
}

std::optional<SigningInformation> informationAt(const std::string& path) {
    auto code = StaticCode::atPath(path);
    return code ? signingInformation(*code) : std::nullopt;
}

ValidityStatus validityAt(const std::string& path, const char* requirement = nullptr) {
    auto code = StaticCode::atPath(path);
    if (!code) return ValidityStatus::unsigned_;
    if (requirement == nullptr) return checkValidity(*code);
    auto compiled = Requirement::compile(requirement);
    EXPECT_TRUE(compiled) << requirement;
    return checkValidity(*code, &*compiled);
}

// The last kTrailerBytes of `bytes`, as a reader reads them first; none when shorter.
std::optional<Bytes> trailerOf(const std::string& bytes) {
    if (bytes.size() < kTrailerBytes) return std::nullopt;
    return bytesOf(std::string_view(bytes).substr(bytes.size() - kTrailerBytes));
}

// The streamed check's verdict on `bytes`, handed over in pieces of `chunk` bytes, the reader
// having announced `announced` bytes (none: exactly these) and read `trailer` first (none: the
// trailer of these bytes). The file's digest it gives is always that of the bytes handed over.
SignatureVerdict streamedVerdict(const std::string& bytes, std::size_t chunk,
                                 std::optional<std::uint64_t> announced = std::nullopt,
                                 const std::optional<std::string>& trailer = std::nullopt) {
    const std::uint64_t size = announced.value_or(bytes.size());
    StreamedSignatureCheck check(size, trailer ? trailerOf(*trailer) : trailerOf(bytes.substr(0, size)));
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    for (std::size_t at = 0; at < bytes.size(); at += chunk) check.update(data + at, std::min(chunk, bytes.size() - at));
    StreamedSignatureCheck::Result result = check.finish();
    EXPECT_EQ(result.fileSha256, crypto::sha256(std::string_view(bytes))) << "pieces of " << chunk;
    return std::move(result.signature);
}

// Pieces a reader may hand over: odd ones, a page, the stable reader's chunk, the whole file.
constexpr std::size_t kChunkings[] = {7, 4096, 65536, std::size_t{1} << 30};

// The streamed check of the file's bytes agrees with the check of the file opened, whatever the
// pieces: the same status, and for a valid signature the same facts.
void expectStreamedAgrees(const std::string& path, const char* name) {
    const std::string bytes = fileBytes(path);
    const ValidityStatus opened = validityAt(path);
    const std::optional<SigningInformation> information = informationAt(path);
    for (const std::size_t chunk : kChunkings) {
        const SignatureVerdict verdict = streamedVerdict(bytes, chunk);
        EXPECT_EQ(verdict.status, opened) << name << ", pieces of " << chunk;
        ASSERT_EQ(verdict.information.has_value(), information.has_value()) << name << ", pieces of " << chunk;
        if (!information) continue;
        EXPECT_EQ(verdict.information->cdhash, information->cdhash) << name;
        EXPECT_EQ(verdict.information->identifier, information->identifier) << name;
        EXPECT_EQ(verdict.information->teamIdentifier, information->teamIdentifier) << name;
        EXPECT_EQ(verdict.information->designatedRequirement, information->designatedRequirement) << name;
        EXPECT_EQ(verdict.information->certificateSummaries, information->certificateSummaries) << name;
    }
}

class CodeSignatureTest : public ::testing::Test {
protected:
    std::string program(const std::string& name = "program") {
        const std::string path = directory_.file(name);
        testing::copyFile(CORVANE_TEST_IDLE_PATH, path);
        return path;
    }
    testing::TemporaryDirectory directory_;
};

TEST_F(CodeSignatureTest, ASignatureWithCertificatesYieldsItsVerifiedFacts) {
    const std::string path = program();
    const std::string original = fileBytes(path);
    const std::string cdhash = signForTest(path, kIdentifier, &TestPki::shared().developerIdApplication());

    // The content is kept in front of the trailer, which ends with the magic.
    const std::string signedBytes = fileBytes(path);
    EXPECT_EQ(signedBytes.substr(0, original.size()), original);
    EXPECT_EQ(signedBytes.substr(signedBytes.size() - 8), "CVSIGN01");

    const auto information = informationAt(path);
    ASSERT_TRUE(information);
    EXPECT_EQ(information->identifier, kIdentifier);
    EXPECT_EQ(information->teamIdentifier, TestPki::teamIdentifier());
    EXPECT_EQ(cdhashHex(*information), cdhash);
    EXPECT_EQ(cdhash.size(), 40u);
    EXPECT_TRUE(information->hasCertificates);
    const std::vector<std::optional<std::string>> chain = {
        "Developer ID Application: Corvane Test Maker (" + TestPki::teamIdentifier() + ")",
        "Developer ID Certification Authority", "Apple Root CA"};
    EXPECT_EQ(information->certificateSummaries, chain);
    EXPECT_EQ(information->designatedRequirement,
              "anchor apple generic and identifier \"" + std::string(kIdentifier) +
                  "\" and certificate leaf[subject.OU] = \"" + TestPki::teamIdentifier() + "\"");

    EXPECT_EQ(validityAt(path, "anchor apple generic and certificate leaf[subject.OU] = \"CVTESTTEAM\""),
              ValidityStatus::valid);
    EXPECT_EQ(validityAt(path, "identifier \"app.corvane.requester.actuator\""), ValidityStatus::requirementFailed);

    // Signing again replaces the trailer instead of sealing the old one into the content.
    signForTest(path, "app.other", &TestPki::shared().appleDevelopment());
    const std::string resigned = fileBytes(path);
    const auto layout = parseTrailer(reinterpret_cast<const std::uint8_t*>(resigned.data()) + resigned.size() - kTrailerBytes,
                                     resigned.size());
    ASSERT_TRUE(layout);
    EXPECT_EQ(layout->contentLength, original.size());
    ASSERT_TRUE(informationAt(path));
    EXPECT_EQ(informationAt(path)->identifier, "app.other");
}

TEST_F(CodeSignatureTest, AnAdHocSignatureHasIdentifierAndCdhashOnly) {
    const std::string path = program();
    const std::string cdhash = signForTest(path, "app.adhoc", nullptr);
    const auto information = informationAt(path);
    ASSERT_TRUE(information);
    EXPECT_EQ(information->identifier, "app.adhoc");
    EXPECT_EQ(cdhashHex(*information), cdhash);
    EXPECT_EQ(information->teamIdentifier, "");
    EXPECT_FALSE(information->hasCertificates);
    EXPECT_TRUE(information->certificateSummaries.empty());
    EXPECT_FALSE(information->designatedRequirement);
}

TEST_F(CodeSignatureTest, NobodyCanClaimTheMakersTeamOrAnchorWithoutItsHierarchy) {
    const std::string team = TestPki::teamIdentifier();
    const std::string claim = "anchor apple generic and certificate leaf[subject.OU] = \"" + team + "\"";
    // An ad-hoc signature that writes the maker's requirement fails it.
    const std::string adHoc = program("ad-hoc");
    signForTest(adHoc, kIdentifier, nullptr, claim);
    EXPECT_EQ(validityAt(adHoc), ValidityStatus::invalid);
    const std::string teamOnly = program("team-only");
    signForTest(teamOnly, kIdentifier, nullptr, "certificate leaf[subject.OU] = \"" + team + "\"");
    EXPECT_EQ(validityAt(teamOnly), ValidityStatus::invalid);
    // A self-made root with the same names is not the anchor.
    const std::string unanchored = program("unanchored");
    signForTest(unanchored, kIdentifier, &TestPki::shared().unanchored());
    EXPECT_EQ(validityAt(unanchored), ValidityStatus::invalid);
    // A leaf of the hierarchy without a team has none to claim.
    const std::string withoutTeam = program("without-team");
    signForTest(withoutTeam, kIdentifier, &TestPki::shared().withoutTeam(), claim);
    EXPECT_EQ(validityAt(withoutTeam), ValidityStatus::invalid);
    signForTest(withoutTeam, kIdentifier, &TestPki::shared().withoutTeam());
    ASSERT_TRUE(informationAt(withoutTeam));
    EXPECT_EQ(informationAt(withoutTeam)->teamIdentifier, "");
}

TEST_F(CodeSignatureTest, DamageOrAForeignSignerGivesNoSigningInformation) {
    const auto& pki = TestPki::shared();
    const struct {
        const char* name;
        std::function<void(const std::string&)> damage;
        ValidityStatus expected;
    } cases[] = {
        {"unsigned", [](const std::string&) {}, ValidityStatus::unsigned_},
        {"content byte", [&](const std::string& p) { signForTest(p, kIdentifier, &pki.developerIdApplication()); flipByte(p, 100); },
         ValidityStatus::invalid},
        {"blob byte", [&](const std::string& p) { signForTest(p, kIdentifier, &pki.developerIdApplication()); flipByte(p, -200); },
         ValidityStatus::invalid},
        {"length field", [&](const std::string& p) { signForTest(p, kIdentifier, &pki.developerIdApplication()); flipByte(p, -12); },
         ValidityStatus::invalid},
        {"appended byte", [&](const std::string& p) {
             signForTest(p, kIdentifier, &pki.developerIdApplication());
             testing::writeTextFile(p, fileBytes(p) + "x", 0755);
         }, ValidityStatus::unsigned_},
        {"ad-hoc content byte", [&](const std::string& p) { signForTest(p, kIdentifier, nullptr); flipByte(p, 0); },
         ValidityStatus::invalid},
        {"wrong anchor", [&](const std::string& p) { signForTest(p, kIdentifier, &pki.unanchored()); },
         ValidityStatus::invalid},
        {"own requirement failed", [&](const std::string& p) {
             signForTest(p, kIdentifier, &pki.developerIdApplication(), "identifier \"app.corvane.requester.actuator\"");
         }, ValidityStatus::invalid},
        {"other team's requirement", [&](const std::string& p) {
             signForTest(p, kIdentifier, &pki.wrongTeam(), "anchor apple generic and certificate leaf[subject.OU] = \"CVTESTTEAM\"");
         }, ValidityStatus::invalid},
        {"key of another leaf", [&](const std::string& p) {
             signer::SigningCertificate mixed{crypto::P256PrivateKey::fromRawScalar(
                                                  pki.appleDevelopment().certificate.key.rawScalar()),
                                              pki.developerIdApplication().certificate.chain};
             signer::SigningOptions options{kIdentifier, std::nullopt, &mixed};
             signer::signPath(p, options);
         }, ValidityStatus::invalid},
    };
    for (const auto& item : cases) {
        const std::string path = program(item.name);
        item.damage(path);
        EXPECT_EQ(validityAt(path), item.expected) << item.name;
        EXPECT_FALSE(informationAt(path)) << item.name;
        expectStreamedAgrees(path, item.name);
    }
}

// A reader that digests a file for itself checks its signature from the same bytes in the same pass.
// The trailer read first says where the content ends; the check holds only the blob and trailer
// after it, everything before them only hashed. A change anywhere is caught, so are bytes short of or
// past what the reader announced, and a trailer read first that the streamed one contradicts (the
// file changed between the two) is no verdict on the file.
TEST_F(CodeSignatureTest, AStreamedCheckSpeaksForExactlyTheBytesItWasHanded) {
    const std::string path = directory_.file("long");
    // Content longer than a blob can be, so that hashing and holding never meet.
    std::string content(kMaximumBlobBytes + (std::size_t{1} << 19), '\0');
    for (std::size_t at = 0; at < content.size(); ++at) content[at] = static_cast<char>((at * 131) >> 3);
    testing::writeTextFile(path, content, 0755);
    signForTest(path, kIdentifier, &TestPki::shared().developerIdApplication());
    const std::string signedBytes = fileBytes(path);
    expectStreamedAgrees(path, "long file");
    ASSERT_EQ(validityAt(path), ValidityStatus::valid);

    const std::size_t middle = content.size() / 2;
    for (const std::size_t at : {std::size_t{0}, middle, content.size() - 1, content.size(), signedBytes.size() - kTrailerBytes}) {
        std::string changed = signedBytes;
        changed[at] = static_cast<char>(changed[at] ^ 0x01);
        for (const std::size_t chunk : kChunkings) {
            EXPECT_EQ(streamedVerdict(changed, chunk).status, ValidityStatus::invalid) << "byte " << at << ", pieces of " << chunk;
        }
    }
    EXPECT_EQ(streamedVerdict(signedBytes, 4096, signedBytes.size() + 1).status, ValidityStatus::invalid);
    EXPECT_EQ(streamedVerdict(signedBytes, 4096, signedBytes.size() - 1).status, ValidityStatus::invalid);
    // The trailer read first and the one streamed disagree: the file changed between the two.
    const std::string unsignedBytes = content;
    EXPECT_EQ(streamedVerdict(signedBytes, 4096, std::nullopt, unsignedBytes).status, ValidityStatus::invalid);
    EXPECT_EQ(streamedVerdict(unsignedBytes, 4096, std::nullopt, signedBytes).status, ValidityStatus::unsigned_);
    std::string longerBlob = signedBytes;
    longerBlob[longerBlob.size() - kTrailerBytes] = static_cast<char>(longerBlob[longerBlob.size() - kTrailerBytes] + 1);
    EXPECT_EQ(streamedVerdict(signedBytes, 4096, std::nullopt, longerBlob).status, ValidityStatus::invalid);
    EXPECT_EQ(streamedVerdict(longerBlob, 4096, std::nullopt, signedBytes).status, ValidityStatus::invalid);
    EXPECT_EQ(streamedVerdict(signedBytes.substr(0, 5), 1).status, ValidityStatus::unsigned_);
    EXPECT_EQ(streamedVerdict("", 1).status, ValidityStatus::unsigned_);
}

TEST_F(CodeSignatureTest, ABundleIsSealedOverEveryFileAndLink) {
    const std::string bundle = directory_.file("Tool.app");
    ASSERT_EQ(::mkdir(bundle.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((bundle + "/Contents").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((bundle + "/Contents/MacOS").c_str(), 0755), 0);
    testing::writeTextFile(bundle + "/Contents/MacOS/tool", "#!/bin/sh\n", 0755);
    testing::writeTextFile(bundle + "/Contents/Info.plist", "info", 0644);
    ASSERT_EQ(::symlink("MacOS/tool", (bundle + "/Contents/current").c_str()), 0);

    const std::string cdhash = signForTest(bundle, "app.tool", &TestPki::shared().appleDevelopment());
    const auto information = informationAt(bundle);
    ASSERT_TRUE(information);
    EXPECT_EQ(cdhashHex(*information), cdhash);
    EXPECT_EQ(information->identifier, "app.tool");
    EXPECT_EQ(information->certificateSummaries[1], "Apple Worldwide Developer Relations Certification Authority");

    const struct {
        const char* name;
        std::function<void()> change;
        std::function<void()> undo;
    } changes[] = {
        {"file changed", [&] { testing::writeTextFile(bundle + "/Contents/Info.plist", "infO", 0644); },
         [&] { testing::writeTextFile(bundle + "/Contents/Info.plist", "info", 0644); }},
        {"file added", [&] { testing::writeTextFile(bundle + "/Contents/extra", "", 0644); },
         [&] { ::unlink((bundle + "/Contents/extra").c_str()); }},
        {"file added beside the signature", [&] { testing::writeTextFile(bundle + "/_CodeSignature/extra", "", 0644); },
         [&] { ::unlink((bundle + "/_CodeSignature/extra").c_str()); }},
        {"file removed", [&] { ::unlink((bundle + "/Contents/Info.plist").c_str()); },
         [&] { testing::writeTextFile(bundle + "/Contents/Info.plist", "info", 0644); }},
        {"link retargeted", [&] {
             ::unlink((bundle + "/Contents/current").c_str());
             (void)::symlink("MacOS/other", (bundle + "/Contents/current").c_str());
         }, [&] {
             ::unlink((bundle + "/Contents/current").c_str());
             (void)::symlink("MacOS/tool", (bundle + "/Contents/current").c_str());
         }},
        {"file renamed", [&] { ::rename((bundle + "/Contents/Info.plist").c_str(), (bundle + "/Contents/Info.plisT").c_str()); },
         [&] { ::rename((bundle + "/Contents/Info.plisT").c_str(), (bundle + "/Contents/Info.plist").c_str()); }},
    };
    for (const auto& item : changes) {
        item.change();
        EXPECT_EQ(validityAt(bundle), ValidityStatus::invalid) << item.name;
        item.undo();
        EXPECT_EQ(validityAt(bundle), ValidityStatus::valid) << item.name;
    }
    // A FIFO cannot be sealed: the bundle is invalid rather than the reader stuck.
    ASSERT_EQ(::mkfifo((bundle + "/Contents/pipe").c_str(), 0600), 0);
    EXPECT_EQ(validityAt(bundle), ValidityStatus::invalid);
}

// A signed file's digest, and its evaluation, are remembered per version of the file once read
// while the file ran; every change below gives the file other bytes while keeping whatever it can
// of its old metadata, and the next check must hash anew and find what the bytes now say.
TEST_F(CodeSignatureTest, ARememberedDigestNeverOutlivesAChangeToTheFile) {
    testing::RememberedDigests remembered;
    auto setTimes = [](const std::string& path, const struct stat& from) {
        const struct timespec times[2] = {from.st_atim, from.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    };
    auto statusOf = [](const std::string& path) {
        struct stat status {};
        EXPECT_EQ(::stat(path.c_str(), &status), 0);
        return status;
    };
    const struct {
        const char* name;
        std::function<void(const std::string&)> change;
        ValidityStatus expected;
    } cases[] = {
        {"rewritten in place", [](const std::string& p) { flipByte(p, 100); }, ValidityStatus::invalid},
        {"replaced by rename, times kept",
         [&](const std::string& p) {
             const struct stat before = statusOf(p);
             const std::string copy = p + ".new";
             testing::copyFile(p, copy);
             flipByte(copy, 100);
             setTimes(copy, before);
             ASSERT_EQ(::rename(copy.c_str(), p.c_str()), 0);
         },
         ValidityStatus::invalid},
        {"mode changed", [](const std::string& p) { ASSERT_EQ(::chmod(p.c_str(), 0700), 0); }, ValidityStatus::valid},
        {"truncated and regrown, modification time set back",
         [&](const std::string& p) {
             const struct stat before = statusOf(p);
             std::string bytes = fileBytes(p);
             bytes[100] = static_cast<char>(bytes[100] ^ 0x01);
             ASSERT_EQ(::truncate(p.c_str(), 0), 0);
             const int fd = ::open(p.c_str(), O_WRONLY | O_CLOEXEC);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
             ::close(fd);
             setTimes(p, before);
         },
         ValidityStatus::invalid},
        {"rewritten in place, modification time set back",
         [&](const std::string& p) {
             const struct stat before = statusOf(p);
             flipByte(p, 100);
             setTimes(p, before);
         },
         ValidityStatus::invalid},
        {"its signature rewritten in place, modification time set back",
         [&](const std::string& p) {
             const struct stat before = statusOf(p);
             flipByte(p, -200);
             setTimes(p, before);
         },
         ValidityStatus::invalid},
    };
    for (const auto& item : cases) {
        const std::string path = program(item.name);
        signForTest(path, kIdentifier, &TestPki::shared().developerIdApplication());
        testing::RememberedDigests::letSettle(path);
        {
            testing::SpawnedProcess running(path, {path});
            const std::optional<StaticCode> code = StaticCode::ofRunningProcess(running.pid());
            ASSERT_TRUE(code) << item.name;
            ASSERT_EQ(checkValidity(*code), ValidityStatus::valid) << item.name;
        }
        const std::uint64_t hashed = testing::RememberedDigests::hashed();
        ASSERT_EQ(validityAt(path), ValidityStatus::valid) << item.name;
        ASSERT_EQ(testing::RememberedDigests::hashed(), hashed) << item.name << ": the digest was not remembered";

        item.change(path);
        EXPECT_EQ(validityAt(path), item.expected) << item.name;
        EXPECT_EQ(testing::RememberedDigests::hashed(), hashed + 1) << item.name;
        EXPECT_EQ(informationAt(path).has_value(), item.expected == ValidityStatus::valid) << item.name;
    }
}

TEST_F(CodeSignatureTest, ADirectoryWithoutSignatureIsUnsigned) {
    EXPECT_EQ(validityAt(directory_.path()), ValidityStatus::unsigned_);
    EXPECT_FALSE(StaticCode::atPath(""));
    EXPECT_FALSE(StaticCode::atPath(directory_.file("missing")));
}

TEST(TrailerLayout, LengthsMustFitTheFile) {
    const Bytes trailer = trailerFor(Bytes(10, 'x'));
    const std::uint8_t* end = trailer.data() + trailer.size() - kTrailerBytes;
    ASSERT_TRUE(parseTrailer(end, trailer.size()));
    EXPECT_EQ(parseTrailer(end, trailer.size())->contentLength, 0u);
    EXPECT_EQ(parseTrailer(end, 100)->contentLength, 78u);
    EXPECT_FALSE(parseTrailer(end, trailer.size() - 1));  // the blob would start before the file
    const Bytes empty = trailerFor(Bytes());
    EXPECT_FALSE(parseTrailer(empty.data(), 100));        // a zero-length blob
    Bytes huge = trailerFor(Bytes(1, 'x'));
    huge[huge.size() - 9] = 0x7f;                          // a length over the cap
    EXPECT_FALSE(parseTrailer(huge.data() + huge.size() - kTrailerBytes, 1u << 31));
}

}  // namespace
}  // namespace corvane::codesign

namespace corvane::codesign {
namespace {

// A release build may be given its anchor as PEM text instead of DER.
TEST(CertificateChain, TheAnchorMayBeDerOrPem) {
    const auto& chain = TestPki::shared().developerIdApplication().certificate.chain;
    const std::string rootPem = TestPki::shared().appleDevelopment().chainPem.substr(
        TestPki::shared().appleDevelopment().chainPem.rfind("-----BEGIN CERTIFICATE-----"));
    const auto der = verifyCertificateChain(chain, compiledInAnchorCertificate());
    const auto pem = verifyCertificateChain(chain, bytesOf(rootPem));
    ASSERT_TRUE(der);
    ASSERT_TRUE(pem);
    EXPECT_EQ(pem->summaries, der->summaries);
    EXPECT_EQ(der->leafOrganizationalUnit, TestPki::teamIdentifier());
    EXPECT_EQ(der->leafPublicKeyX963, TestPki::shared().developerIdApplication().certificate.key.publicKeyX963());
    const std::string otherRootPem = TestPki::shared().unanchored().chainPem.substr(
        TestPki::shared().unanchored().chainPem.rfind("-----BEGIN CERTIFICATE-----"));
    EXPECT_FALSE(verifyCertificateChain(chain, bytesOf(otherRootPem)));
    EXPECT_FALSE(verifyCertificateChain({}, compiledInAnchorCertificate()));
    EXPECT_FALSE(verifyCertificateChain({Bytes{0x30, 0x00}}, compiledInAnchorCertificate()));
}

// Another process of the user holds the signed program mapped shared and writable, its page
// already dirty, while the program is evaluated at its path (nothing runs it: it cannot be started
// while the mapping stands). The mapping then changes a byte the program never reads (ELF padding)
// and goes; the version stays as it was. Started now, the program is evaluated through its running
// executable: the bytes it runs are not the ones signed, and no memory of the path's reading may
// say otherwise. A file of the user read at its path is evaluated afresh every time.
TEST_F(CodeSignatureTest, AProgramChangedThroughADirtyMappingAfterItsEvaluationAtItsPathIsInvalidOnceStarted) {
    testing::RememberedDigests remembered;
    const std::string path = program();
    signForTest(path, kIdentifier, &TestPki::shared().developerIdApplication());
    auto writer = std::make_unique<testing::SharedMappingWriter>(path);
    testing::RememberedDigests::letSettle(path);
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    ASSERT_EQ(validityAt(path), ValidityStatus::valid);
    ASSERT_EQ(validityAt(path), ValidityStatus::valid);

    constexpr std::size_t kElfPadding = 9;  // e_ident[EI_PAD]: ignored by the loader
    writer->write(kElfPadding, "X");
    writer.reset();
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    ASSERT_EQ(after.st_ino, before.st_ino);
    ASSERT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
    ASSERT_EQ(after.st_ctim.tv_sec, before.st_ctim.tv_sec);

    testing::SpawnedProcess running(path, {path});
    const std::optional<StaticCode> code = StaticCode::ofRunningProcess(running.pid());
    ASSERT_TRUE(code);
    EXPECT_EQ(checkValidity(*code), ValidityStatus::invalid);
    EXPECT_EQ(validityAt(path), ValidityStatus::invalid);
}

}  // namespace
}  // namespace corvane::codesign
