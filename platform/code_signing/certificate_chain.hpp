#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/bytes.hpp"

namespace corvane::codesign {

// The names a signature's certificates are read by: the subject summary is the CN, the team is
// the OU. A name with no such attribute, or with more than one, has none.
struct CertificateNames {
    std::optional<std::string> commonName;
    std::optional<std::string> organizationalUnit;
};

// Names of one DER certificate; none when it does not parse.
std::optional<CertificateNames> certificateNames(const Bytes& der);

// The 65-byte P-256 point of one DER certificate's key; empty when it does not parse or holds
// another kind of key.
Bytes certificateP256PublicKey(const Bytes& der);

struct VerifiedChain {
    Bytes leafPublicKeyX963;             // 65-byte P-256 point; empty when the leaf key is another kind
    std::string leafOrganizationalUnit;  // empty when the leaf has none (or several)
    // CN of each certificate of the verified chain, leaf first, anchor last.
    std::vector<std::optional<std::string>> summaries;
};

// Verifies the chain (DER certificates, leaf first, the rest untrusted helpers) up to the anchor
// (DER or PEM) with X509_verify_cert. Validity dates are not checked: a signature stays valid
// after its certificate expires, as code signatures do. None when any certificate does not parse
// or the chain does not reach the anchor.
std::optional<VerifiedChain> verifyCertificateChain(const std::vector<Bytes>& certificates, const Bytes& anchor);

}  // namespace corvane::codesign
