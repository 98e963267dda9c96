#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "platform/code_signing/code_signature.hpp"
#include "platform/json/json.hpp"
#include "platform/process/pinned_process.hpp"

namespace corvane {

// Signing identity records: a code signature read into a JSON object. These readings only read
// and validate; whether an identity is trusted is for the callers to decide. They never throw:
// an unsigned file, a broken signature or a process that cannot be examined gives none.

// The static reading of a file or bundle: {"verified": true} plus, when found, "identifier",
// "team_identifier", "cdhash", "authority_leaf", "authority_chain" and "designated_requirement".
// None unless at least one key besides "verified" was found.
std::optional<Json> signingIdentity(const std::string& path);

// The same record from what a valid signature says, read elsewhere (none for none).
std::optional<Json> signingIdentityRecord(const std::optional<codesign::SigningInformation>& information);

// A file by device and inode (dev_t is unsigned on Linux, so every device number fits).
using FileIdentity = process::FileIdentity;

// signingIdentity of the file at `path` only when the file opened there is the one `runner` runs
// (its device and inode, read from the descriptor the signature is then read through); none
// otherwise. A path renamed over between an earlier reading and this one reads nothing. When
// `runner` is still the same process once the file is open, the reading is one of a running
// executable, which may be remembered per file version (files::VersionReading).
std::optional<Json> signingIdentityOfFile(const std::string& path, const process::PinnedProcess& runner);

// The dynamic reading of a running process (the file behind /proc/<pid>/exe): "verified",
// "identifier" and "team_identifier" (both always present, possibly empty) and "cdhash".
std::optional<Json> runningSigningIdentity(std::int32_t pid);

// The lowercase hexadecimal SHA-256 of the regular file a path names (links followed), hashed
// through the descriptor opened, which must be the file `runner` runs; remembered per version of
// the file only when `runner` was still the same process once the file was open (the kernel then
// refused writers), else hashed afresh; none when it cannot be opened or read, or is another file.
std::optional<std::string> fileContentSHA256(const std::string& path, const process::PinnedProcess& runner);

// Whether a designated requirement names `identifier` and the maker's anchor ("anchor apple
// generic"): the two clauses that tie a signature to this system's own signed builds.
bool designatedRequirementNamesIdentifierAndAnchor(const std::string& requirement, const std::string& identifier);

// Device and inode of the file a path names, symbolic links followed; none when it cannot be
// examined.
std::optional<FileIdentity> fileIdentity(const std::string& path);

// The enclosing application bundle: the path up to and including the first component that ends
// in ".app" (any letter case) followed by "/", or the path itself when it ends in ".app".
std::optional<std::string> macOSAppBundleRoot(const std::string& path);

// signingIdentity of the enclosing application bundle; none when there is none or it has no
// readable signature.
std::optional<Json> appBundleSigningIdentity(const std::string& executablePath);

}  // namespace corvane
