#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/bytes.hpp"
#include "platform/crypto/digest.hpp"
#include "platform/crypto/p256.hpp"

// Writes the code signatures that platform/code_signing reads (format described there).
namespace corvane::signer {

inline constexpr const char* kSignerErrorDomain = "CorvaneSigner";
enum class SignerErrorCode : std::int64_t {
    invalidInput = 1,   // a requirement that does not compile, an unreadable key or chain, an empty identifier
    fileFailed = 2,     // the file or bundle could not be read or written
};

// The leaf's key and the chain it signs with: DER certificates, leaf first, normally up to and
// including the root, as a verifier should see them.
struct SigningCertificate {
    crypto::P256PrivateKey key;
    std::vector<Bytes> chain;
};

struct SigningOptions {
    std::string identifier;
    // None: the default designated requirement, `anchor apple generic and identifier "<id>"` plus
    // `certificate leaf[subject.OU] = "<OU>"` when the leaf has a team; an ad-hoc signature gets no
    // requirement. An empty text: no requirement. Any other text must compile; the signer does
    // not check that the code satisfies it.
    std::optional<std::string> requirement;
    // None: an ad-hoc signature (no certificates, no signature, no team).
    const SigningCertificate* certificate = nullptr;
};

std::string defaultDesignatedRequirement(const std::string& identifier, const SigningCertificate& certificate);

// The blob over content of this length and digest; also returns the cdhash it gives.
struct SignatureBlob {
    Bytes blob;
    Bytes cdhash;
};
SignatureBlob signatureBlob(const SigningOptions& options, std::uint64_t contentLength,
                            const crypto::Sha256Digest& contentDigest);

// Signs a regular file in place (an earlier signature trailer is replaced) or a bundle directory
// (its _CodeSignature/corvane-signature is written). Both are replaced atomically. Returns the
// cdhash. Throws CorvaneError in the "CorvaneSigner" domain.
Bytes signPath(const std::string& path, const SigningOptions& options);

// A PEM private key (P-256) and a PEM file of certificates, leaf first.
SigningCertificate loadSigningCertificate(const std::string& keyPemPath, const std::string& chainPemPath);

}  // namespace corvane::signer
