/*
 * Signs a file or a bundle directory and returns the cdhash. signPath picks the route: signFile
 * hashes the file's content and appends a trailer, while signBundle hashes a manifest of the
 * directory and writes a separate signature file. Both pass length and digest to signatureBlob,
 * which builds the JSON code directory, signs it when a certificate is given and derives the
 * cdhash. Both then store the result through replaceAtomically, so a failure before its rename
 * leaves the earlier file or signature in place.
 */
#include "tools/code_signer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "platform/corvane_error.hpp"
#include "platform/code_signing/bundle_manifest.hpp"
#include "platform/code_signing/certificate_chain.hpp"
#include "platform/code_signing/code_signature.hpp"
#include "platform/code_signing/descriptor_reads.hpp"
#include "platform/code_signing/requirement.hpp"
#include "platform/crypto/pem_files.hpp"
#include "platform/crypto/random.hpp"
#include "platform/json/json.hpp"
#include "platform/unique_fd.hpp"

namespace corvane::signer {
namespace {

[[noreturn]] void fail(SignerErrorCode code, const std::string& description) {
    throw CorvaneError(kSignerErrorDomain, static_cast<std::int64_t>(code), description);
}

// write may accept only part of the bytes: if it takes 4 of 10, the next call starts at offset 4
// with 6 left. A result of zero counts as a failure, so the loop cannot spin without progress.
void writeAll(int fd, const Bytes& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) fail(SignerErrorCode::fileFailed, "write failed");
        done += static_cast<std::size_t>(wrote);
    }
}

// Writes the bytes to a fresh file beside `name` in the directory and renames it over `name`.
void replaceAtomically(int directoryFd, const std::string& name, const std::vector<const Bytes*>& parts, mode_t mode) {
    // The temporary file sits in the target's own directory because a rename is atomic only within
    // one filesystem. Eight random bytes give 16 hex digits, which keeps concurrent runs from
    // choosing the same name.
    const std::string temporary = "." + name + "." + hexEncode(crypto::secureRandomBytes(8)) + ".signing";
    // O_EXCL makes the call fail if the name exists already, so the bytes never go into a file or
    // link someone else put there.
    UniqueFd fd(::openat(directoryFd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd.get() < 0) fail(SignerErrorCode::fileFailed, "cannot create " + temporary);
    try {
        for (const Bytes* part : parts) writeAll(fd.get(), *part);
        // The umask may have reduced the mode given to openat: 0775 under umask 022 creates 0755,
        // and fchmod restores 0775. The data is synced before the rename so that, after a crash,
        // the name does not lead to a file whose content was not yet stored.
        if (::fchmod(fd.get(), mode) != 0 || ::fsync(fd.get()) != 0 ||
            ::renameat(directoryFd, temporary.c_str(), directoryFd, name.c_str()) != 0) {
            fail(SignerErrorCode::fileFailed, "cannot replace " + name);
        }
    } catch (...) {
        ::unlinkat(directoryFd, temporary.c_str(), 0);
        // The rename is the last step that can throw inside the try block, so on this path the
        // temporary name is removed and the target is still the old file.
        throw;
    }
    ::fsync(directoryFd);
}

// Splits a path into the directory to open and the name within it: "tool" gives "." and "tool",
// "/tool" gives "/" and "tool", "a/b/tool" gives "a/b" and "tool".
std::pair<std::string, std::string> splitPath(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return {".", path};
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

Bytes signFile(const std::string& path, const SigningOptions& options) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat status {};
    // fstat asks about the opened descriptor, so the type, size and mode belong to the very file
    // that is read below, even if the path is replaced meanwhile.
    if (fd.get() < 0 || ::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        fail(SignerErrorCode::fileFailed, "cannot open " + path);
    }
    auto bytes = codesign::readExactly(fd.get(), 0, static_cast<std::size_t>(status.st_size));
    if (!bytes) fail(SignerErrorCode::fileFailed, "cannot read " + path);
    // Re-signing replaces the earlier signature rather than signing over it.
    if (bytes->size() >= codesign::kTrailerBytes) {
        // The trailer is looked for in the last kTrailerBytes; the size check above keeps this
        // subtraction from going below zero. If the signed content was 1000 bytes long,
        // contentLength is 1000 and the resize drops everything after it.
        if (auto layout = codesign::parseTrailer(bytes->data() + bytes->size() - codesign::kTrailerBytes, bytes->size())) {
            bytes->resize(static_cast<std::size_t>(layout->contentLength));
        }
    }
    // Must follow the resize, since length and digest have to describe the content without an
    // earlier signature.
    SignatureBlob signature = signatureBlob(options, bytes->size(), crypto::sha256(*bytes));
    const Bytes trailer = codesign::trailerFor(signature.blob);
    const auto [directory, name] = splitPath(path);
    UniqueFd directoryFd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directoryFd.get() < 0) fail(SignerErrorCode::fileFailed, "cannot open " + directory);
    // The parts are written in this order, content first and trailer last, where the next signing
    // looks for it. The mask drops the file type and keeps the permission and set-id bits: 0100755
    // becomes 0755.
    replaceAtomically(directoryFd.get(), name, {&*bytes, &trailer}, status.st_mode & 07777);
    return signature.cdhash;
}

Bytes signBundle(const std::string& path, const SigningOptions& options) {
    UniqueFd bundle(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (bundle.get() < 0) fail(SignerErrorCode::fileFailed, "cannot open " + path);
    const std::string directoryName(codesign::kBundleSignatureDirectory);
    // EEXIST is accepted because a bundle signed before has the directory already.
    if (::mkdirat(bundle.get(), directoryName.c_str(), 0755) != 0 && errno != EEXIST) {
        fail(SignerErrorCode::fileFailed, "cannot create the signature directory");
    }
    // The manifest leaves out only the signature file, so it is computed with the directory in
    // place and whatever signature is there now.
    auto manifest = codesign::bundleManifest(bundle.get());
    if (!manifest) fail(SignerErrorCode::fileFailed, "the bundle cannot be sealed: " + path);
    // For a bundle the signed content is the manifest, so the length and digest are those of its
    // bytes.
    SignatureBlob signature = signatureBlob(options, manifest->size(), crypto::sha256(*manifest));
    // mkdirat also reports EEXIST for a symbolic link of that name. O_NOFOLLOW makes such a link
    // fail here, so the signature is not written to a directory elsewhere.
    UniqueFd signatureDirectory(
        ::openat(bundle.get(), directoryName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (signatureDirectory.get() < 0) fail(SignerErrorCode::fileFailed, "cannot open the signature directory");
    replaceAtomically(signatureDirectory.get(), std::string(codesign::kBundleSignatureFile), {&signature.blob}, 0644);
    return signature.cdhash;
}

}  // namespace

// For identifier "app.tool" and a leaf whose unit is "TEAM1" the text ends in: identifier
// "app.tool" and certificate leaf[subject.OU] = "TEAM1". Without a readable unit the last clause
// is left out. The text is not compiled here; signatureBlob does that.
std::string defaultDesignatedRequirement(const std::string& identifier, const SigningCertificate& certificate) {
    std::string requirement = "anchor apple generic and identifier \"" + identifier + "\"";
    if (!certificate.chain.empty()) {
        auto names = codesign::certificateNames(certificate.chain.front());
        if (names && names->organizationalUnit) {
            requirement += " and certificate leaf[subject.OU] = \"" + *names->organizationalUnit + "\"";
        }
    }
    return requirement;
}

// Fills the code directory completely before signing or hashing it, because both work on its
// serialized text. A field added after either step would leave the signature or the cdhash
// describing a different directory.
SignatureBlob signatureBlob(const SigningOptions& options, std::uint64_t contentLength,
                            const crypto::Sha256Digest& contentDigest) {
    if (options.identifier.empty()) fail(SignerErrorCode::invalidInput, "the identifier is empty");
    Json directory = {
        {"format", codesign::kCodeDirectoryFormat},
        {"identifier", options.identifier},
        {"content_length", contentLength},
        {"content_sha256", hexEncode(contentDigest.data(), contentDigest.size())},
    };
    std::optional<std::string> requirement = options.requirement;
    // Only a missing requirement is replaced by the default; an empty text counts as given and is
    // then skipped below.
    if (!requirement && options.certificate != nullptr) {
        requirement = defaultDesignatedRequirement(options.identifier, *options.certificate);
    }
    if (requirement && !requirement->empty()) {
        auto compiled = codesign::Requirement::compile(*requirement);
        if (!compiled) fail(SignerErrorCode::invalidInput, "the requirement does not compile: " + *requirement);
        // The compiled requirement's own text is stored, not the caller's string.
        directory["designated_requirement"] = compiled->text();
    }
    Json blob = Json::object();
    if (options.certificate != nullptr) {
        if (options.certificate->chain.empty()) fail(SignerErrorCode::invalidInput, "the certificate chain is empty");
        Json certificates = Json::array();
        for (const auto& der : options.certificate->chain) certificates.push_back(hexEncode(der));
        directory["certificates"] = certificates;
        // The certificates are already in the directory, so the signature covers them too. The
        // signature itself goes into the outer blob, as it cannot be part of the text it signs.
        blob["signature"] = hexEncode(options.certificate->key.signDer(bytesOf(writeJSON(directory))));
    }
    const auto digest = crypto::sha256(writeJSON(directory));
    blob["code_directory"] = directory;
    // The cdhash is the leading kCdhashBytes of the directory's SHA-256. It does not depend on the
    // signature value, and an ad-hoc blob gets one in the same way.
    return {bytesOf(writeJSON(blob)), Bytes(digest.begin(), digest.begin() + codesign::kCdhashBytes)};
}

// stat follows symbolic links, so a link to a directory is signed as a bundle. Whatever is not a
// directory goes to signFile, which makes its own check for a regular file.
Bytes signPath(const std::string& path, const SigningOptions& options) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) fail(SignerErrorCode::fileFailed, "cannot examine " + path);
    return S_ISDIR(status.st_mode) ? signBundle(path, options) : signFile(path, options);
}

SigningCertificate loadSigningCertificate(const std::string& keyPemPath, const std::string& chainPemPath) {
    std::optional<crypto::P256PrivateKey> key = crypto::readP256PrivateKeyPemFile(keyPemPath);
    if (!key) fail(SignerErrorCode::invalidInput, "cannot read a P-256 key from " + keyPemPath);
    SigningCertificate certificate{std::move(*key), {}};
    std::optional<std::vector<Bytes>> chain = crypto::readPemCertificateFile(chainPemPath);
    if (!chain) fail(SignerErrorCode::invalidInput, "cannot read the certificates of " + chainPemPath);
    certificate.chain = std::move(*chain);
    if (certificate.chain.empty()) fail(SignerErrorCode::invalidInput, "no certificate in " + chainPemPath);
    // The public half of the key must equal the one in the leaf, or the signatures made with it
    // could not be verified against that certificate. Only the first certificate is compared; the
    // order of the others is not checked here.
    if (certificate.key.publicKeyX963() != codesign::certificateP256PublicKey(certificate.chain.front())) {
        fail(SignerErrorCode::invalidInput, "the key does not belong to the first certificate");
    }
    return certificate;
}

}  // namespace corvane::signer
