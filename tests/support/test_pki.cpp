/*
 * Issues a small family of code-signing identities for tests, then signs files with them. Two
 * intermediates are made under a root read from disk, and each leaf gets a fresh key and a chain
 * that runs from leaf to root. The identities differ from one another in team, in the kind of name
 * or in the root, so a test can vary one property at a time. One shared set is built on first use
 * and serves the whole process. File copying and path signing stand beside it as helpers.
 */
#include "tests/support/test_pki.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "actuator/foundation/process_constants.hpp"
#include "platform/code_signing/test_certificate_issuer.hpp"
#include "platform/crypto/pem_files.hpp"

namespace corvane::testing {
namespace {

using codesign::testing::CertificateSubject;
using codesign::testing::issueCertificatePem;
using codesign::testing::newP256KeyPem;
// Keys and certificates as PEM texts.
using Key = std::string;
using Certificate = std::string;

void require(bool condition, const char* what) {
    if (!condition) throw std::runtime_error(std::string("test PKI: ") + what);
}

std::string pkiFile(const std::string& name) { return std::string(CORVANE_TEST_PKI_DIR) + "/" + name; }

std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    require(in.good(), "cannot open a file of the anchor");
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

Key loadAnchorKey() { return fileText(pkiFile("anchor-key.pem")); }
Certificate loadAnchorCertificate() { return fileText(pkiFile("anchor-certificate.pem")); }

Certificate issue(const CertificateSubject& subject, const Key& key, const Certificate& issuer, const Key& issuerKey,
                  bool authority) {
    return issueCertificatePem(subject, key, issuer, issuerKey, authority);
}

TestSigningIdentity identityOf(const Key& leafKey, const std::vector<Certificate>& chain) {
    std::optional<crypto::P256PrivateKey> key = crypto::p256PrivateKeyFromPem(leafKey);
    require(key.has_value(), "no P-256 leaf key");
    // The leaf key is kept twice, parsed for signing in the process and as PEM text. The chain
    // likewise exists as DER entries and as joined PEM, both in the order given.
    TestSigningIdentity identity{{std::move(*key), {}}, leafKey, {}};
    for (const Certificate& certificate : chain) {
        std::optional<std::vector<Bytes>> der = crypto::certificatesFromPem(certificate);
        // Each text must hold exactly one certificate; a bundle of two would shift the chain's
        // positions, so it is refused.
        require(der && der->size() == 1, "DER encoding failed");
        identity.certificate.chain.push_back(der->front());
        identity.chainPem += certificate;
    }
    return identity;
}

// A leaf under the intermediate, with the chain leaf → intermediate → root.
TestSigningIdentity leafIdentity(const CertificateSubject& subject, const Certificate& intermediate,
                                 const Key& intermediateKey, const Certificate& root) {
    // A new key for each call means that no two identities share a leaf key, even when their
    // subjects are the same.
    Key key = newP256KeyPem();
    return identityOf(key, {issue(subject, key, intermediate, intermediateKey, false), intermediate, root});
}

const char* const kApple = "Apple Inc.";
const char* const kAuthorityUnit = "Apple Certification Authority";

}  // namespace

std::string TestPki::teamIdentifier() { return std::string(corvaneRequesterTeamIdentifier); }

const TestPki& TestPki::shared() {
    // A function-local static is built once, even when several threads ask first. If building
    // throws, the next call tries again.
    static const TestPki pki;
    return pki;
}

TestPki::TestPki() {
    const std::string team = teamIdentifier();
    // The root's key and certificate are loaded, not generated, so the chains made in different
    // runs end in the same root as long as those files stay the same.
    const Key rootKey = loadAnchorKey();
    const Certificate root = loadAnchorCertificate();

    const Key developerIdKey = newP256KeyPem();
    const Certificate developerIdAuthority =
        issue({"Developer ID Certification Authority", kAuthorityUnit, kApple}, developerIdKey, root, rootKey, true);
    const Key relationsKey = newP256KeyPem();
    const Certificate relationsAuthority = issue(
        {"Apple Worldwide Developer Relations Certification Authority", kAuthorityUnit, kApple}, relationsKey, root,
        rootKey, true);

    const std::string maker = "Corvane Test Maker";
    developerId_ = leafIdentity({"Developer ID Application: " + maker + " (" + team + ")", team, maker},
                                developerIdAuthority, developerIdKey, root);
    // Has the same team and maker as the identity above, but another name prefix and the other
    // intermediate.
    development_ = leafIdentity({"Apple Development: " + maker + " (" + team + ")", team, maker}, relationsAuthority,
                                relationsKey, root);
    // Same intermediate and name prefix as the first identity, so the team and the maker's name
    // are what set it apart.
    wrongTeam_ = leafIdentity({"Developer ID Application: Other Maker (OTHERTEAM1)", "OTHERTEAM1", "Other Maker"},
                              developerIdAuthority, developerIdKey, root);
    googleChrome_ = leafIdentity({"Developer ID Application: Google LLC (EQHXZ8M8AV)", "EQHXZ8M8AV", "Google LLC"},
                                 developerIdAuthority, developerIdKey, root);
    inAppAgent_ = leafIdentity({"Developer ID Application: In-App Agent Maker (2DC432GLL2)", "2DC432GLL2",
                                "In-App Agent Maker"},
                               developerIdAuthority, developerIdKey, root);
    // Shares the team and the intermediate of the development identity; the prefix of the leaf's
    // name is the difference.
    wrongClass_ = leafIdentity({"Apple Distribution: " + maker + " (" + team + ")", team, maker}, relationsAuthority,
                               relationsKey, root);
    // The team is absent in both places: the name has no part in parentheses and the subject's
    // second field is empty.
    withoutTeam_ = leafIdentity({"Developer ID Application: " + maker, "", maker}, developerIdAuthority, developerIdKey,
                                root);

    const Key otherRootKey = newP256KeyPem();
    // This root is issued with its own key as the issuer key, so nothing below it leads to the
    // root loaded from disk.
    const Certificate otherRoot = issue({"Apple Root CA", kAuthorityUnit, kApple}, otherRootKey, "", otherRootKey, true);
    const Key otherIntermediateKey = newP256KeyPem();
    const Certificate otherIntermediate = issue({"Developer ID Certification Authority", kAuthorityUnit, kApple},
                                                otherIntermediateKey, otherRoot, otherRootKey, true);
    // The subject equals that of the first identity, and the intermediate's names are the same
    // too. A check that looks only at names cannot tell them apart; one that follows the chain to
    // its root can.
    unanchored_ = leafIdentity({"Developer ID Application: " + maker + " (" + team + ")", team, maker},
                               otherIntermediate, otherIntermediateKey, otherRoot);
}

void copyFile(const std::string& source, const std::string& destination) {
    std::ifstream in(source, std::ios::binary);
    require(in.good(), "cannot open the copy source");
    std::ostringstream content;
    content << in.rdbuf();
    struct stat status {};
    require(::stat(source.c_str(), &status) == 0, "cannot examine the copy source");
    const std::string bytes = content.str();
    // The mode given to open is reduced by the umask, so it is set again after the write. With a
    // source of 0755 and a umask of 077 the file starts as 0700 and ends as 0755. The mask 0777
    // leaves out set-user-ID, set-group-ID and sticky bits.
    const int fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, status.st_mode & 0777);
    require(fd >= 0, "cannot create the copy");
    // The result is kept and checked only after the close, so a failed or short write still
    // releases the descriptor before the exception.
    const bool written = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    ::fchmod(fd, status.st_mode & 0777);
    ::close(fd);
    require(written, "cannot write the copy");
}

std::string signForTest(const std::string& path, const std::string& identifier, const TestSigningIdentity* identity,
                        const std::optional<std::string>& requirement) {
    signer::SigningOptions options;
    options.identifier = identifier;
    options.requirement = requirement;
    // A null identity leaves the options without a certificate. Otherwise they only point into the
    // caller's identity, which must live until the signing below is done.
    options.certificate = identity != nullptr ? &identity->certificate : nullptr;
    return hexEncode(signer::signPath(path, options));
}

}  // namespace corvane::testing
