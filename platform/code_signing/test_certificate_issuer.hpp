#pragma once

#include <string>

// Makes throw-away certificate hierarchies for the test kit; keys and certificates travel as PEM
// texts. Defined in test builds only (test_certificate_issuer_testing.cpp).
namespace corvane::codesign::testing {

struct CertificateSubject {
    std::string commonName;
    std::string organizationalUnit;  // none when empty
    std::string organization;
};

// A fresh P-256 key, PKCS#8 PEM.
std::string newP256KeyPem();

// A certificate for the subject key, issued by the issuer certificate (self-signed when it is
// empty) and signed with the issuer key: valid from a day ago for ten years, a random serial, and
// either an authority (CA, keyCertSign and cRLSign) or a code-signing leaf. PEM. Throws
// std::runtime_error when a step fails.
std::string issueCertificatePem(const CertificateSubject& subject, const std::string& subjectKeyPem,
                                const std::string& issuerCertificatePem, const std::string& issuerKeyPem,
                                bool authority);

}  // namespace corvane::codesign::testing
