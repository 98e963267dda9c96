#pragma once

#include <optional>
#include <string>

#include "tools/code_signer.hpp"

namespace corvane::testing {

// A signing identity of the test maker hierarchy, with its key and chain also as PEM texts for
// the signer program.
struct TestSigningIdentity {
    signer::SigningCertificate certificate;
    std::string keyPem;
    std::string chainPem;  // leaf first, root last
};

// The throw-away hierarchy under the root the test build compiled in as the anchor
// ("Apple Root CA", generated into the build tree). Made once per test process from fresh keys.
// Every leaf carries the test team (CORVANE_TEAM_IDENTIFIER) as its subject OU unless named
// otherwise.
class TestPki {
public:
    static const TestPki& shared();

    // "Developer ID Application: …" under "Developer ID Certification Authority".
    const TestSigningIdentity& developerIdApplication() const { return *developerId_; }
    // "Apple Development: …" under "Apple Worldwide Developer Relations Certification Authority".
    const TestSigningIdentity& appleDevelopment() const { return *development_; }
    // A Developer ID Application leaf of another team ("OTHERTEAM1").
    const TestSigningIdentity& wrongTeam() const { return *wrongTeam_; }
    // A Developer ID Application leaf of the browser maker's team ("EQHXZ8M8AV"), for stand-ins
    // of a browser its maker signed.
    const TestSigningIdentity& googleChrome() const { return *googleChrome_; }
    // A Developer ID Application leaf of the in-app agent's maker (team "2DC432GLL2"), for the
    // stand-in of the agent host whose own browser the in-app poller drives. On a real Linux
    // machine no program carries this signature.
    const TestSigningIdentity& inAppAgent() const { return *inAppAgent_; }
    // A leaf of the test team whose class is neither of the two above ("Apple Distribution: …").
    const TestSigningIdentity& wrongClass() const { return *wrongClass_; }
    // The same names as developerIdApplication, under a self-made "Apple Root CA" that is not the
    // compiled-in anchor.
    const TestSigningIdentity& unanchored() const { return *unanchored_; }
    // A leaf of the test team without any subject OU.
    const TestSigningIdentity& withoutTeam() const { return *withoutTeam_; }

    static std::string teamIdentifier();

private:
    TestPki();
    std::optional<TestSigningIdentity> developerId_;
    std::optional<TestSigningIdentity> development_;
    std::optional<TestSigningIdentity> wrongTeam_;
    std::optional<TestSigningIdentity> googleChrome_;
    std::optional<TestSigningIdentity> inAppAgent_;
    std::optional<TestSigningIdentity> wrongClass_;
    std::optional<TestSigningIdentity> unanchored_;
    std::optional<TestSigningIdentity> withoutTeam_;
};

// Copies a file (mode kept) to `destination`.
void copyFile(const std::string& source, const std::string& destination);

// Signs with the identity (none: ad hoc); `requirement` as in signer::SigningOptions. Returns the
// cdhash as 40 hexadecimal digits.
std::string signForTest(const std::string& path, const std::string& identifier, const TestSigningIdentity* identity,
                        const std::optional<std::string>& requirement = std::nullopt);

}  // namespace corvane::testing
