/*
 * Builds JSON identity records for signed code on disk or in a running process, and ties files to
 * the process that runs them by device and inode. The reads by path share one record builder; the
 * read by pid fills a smaller record of its own. Where a PinnedProcess is given, the file is
 * opened first and compared through what was opened, so a path that leads to another file gives no
 * result. Failures come back as an empty optional.
 */
#include "actuator/foundation/signing_identity.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include "actuator/foundation/record_utilities.hpp"
#include "platform/code_signing/code_signature.hpp"
#include "platform/code_signing/descriptor_reads.hpp"
#include "platform/files/regular_file.hpp"
#include "platform/unique_fd.hpp"

namespace corvane {
namespace {

std::string trimmed(const std::string& text) { return trimText(Json(text)); }


std::optional<Json> identityOf(const codesign::StaticCode& code) {
    return signingIdentityRecord(codesign::signingInformation(code));
}

}  // namespace

std::optional<Json> signingIdentityRecord(const std::optional<codesign::SigningInformation>& information) {
    if (!information) {
        return std::nullopt;
    }
    Json record = {{"verified", true}};
    // Texts are trimmed before the test, so a blank value leaves its key out instead of storing
    // "".
    if (auto identifier = trimmed(information->identifier); !identifier.empty()) {
        record["identifier"] = identifier;
    }
    if (auto team = trimmed(information->teamIdentifier); !team.empty()) {
        record["team_identifier"] = team;
    }
    if (!information->cdhash.empty()) {
        record["cdhash"] = codesign::cdhashHex(*information);
    }
    if (information->hasCertificates) {
        Json chain = Json::array();
        for (const auto& summary : information->certificateSummaries) {
            if (summary) {
                if (auto text = trimmed(*summary); !text.empty()) {
                    chain.push_back(text);
                }
            }
        }
        // The leaf is the first summary that has text: with none, "B", "C" it is "B". The chain is
        // stored even when empty, which tells certificates without usable names from no
        // certificates.
        if (!chain.empty()) {
            record["authority_leaf"] = chain.front();
        }
        record["authority_chain"] = chain;
    }
    if (information->designatedRequirement) {
        if (auto requirement = trimmed(*information->designatedRequirement); !requirement.empty()) {
            record["designated_requirement"] = requirement;
        }
    }
    // "verified" is set from the start, so a size of 1 means the signature yielded nothing else.
    // An empty authority_chain counts as a second key and keeps the record.
    if (record.size() < 2) {
        return std::nullopt;
    }
    return record;
}

std::optional<Json> signingIdentity(const std::string& path) {
    if (path.empty()) {
        return std::nullopt;
    }
    auto code = codesign::StaticCode::atPath(path);
    if (!code) {
        return std::nullopt;
    }
    return identityOf(*code);
}

namespace {

// Whether the file open at `fd` is the one `runner` runs, the process still the same now.
bool runsNow(int fd, const process::PinnedProcess& runner) {
    struct stat status {};
    // isStillSame is asked last, once device and inode agree, so the match is confirmed for a
    // process that is still the pinned one.
    return ::fstat(fd, &status) == 0 &&
           FileIdentity{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)} ==
               runner.executable() &&
           runner.isStillSame();
}

}  // namespace

std::optional<Json> signingIdentityOfFile(const std::string& path, const process::PinnedProcess& runner) {
    if (path.empty()) {
        return std::nullopt;
    }
    // Whatever atPath makes of the callback's answer, the comparison below decides the result by
    // itself.
    auto code = codesign::StaticCode::atPath(path, [&runner](int fd) { return runsNow(fd, runner); });
    struct stat status {};
    // The descriptor the signature is read through is the file compared: a rename at the path
    // after this point changes nothing that is read.
    if (!code || ::fstat(code->descriptor(), &status) != 0 ||
        FileIdentity{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)} !=
            runner.executable()) {
        return std::nullopt;
    }
    return identityOf(*code);
}

std::optional<Json> runningSigningIdentity(std::int32_t pid) {
    auto code = codesign::StaticCode::ofRunningProcess(pid);
    if (!code) {
        return std::nullopt;
    }
    auto information = codesign::signingInformation(*code);
    if (!information) {
        return std::nullopt;
    }
    // Unlike in signingIdentityRecord, the identifier and team keys are present even when their
    // text is "", so a reader must test the value and not the key.
    Json record = {
        {"verified", true},
        {"identifier", trimmed(information->identifier)},
        {"team_identifier", trimmed(information->teamIdentifier)},
    };
    if (!information->cdhash.empty()) {
        record["cdhash"] = codesign::cdhashHex(*information);
    }
    return record;
}

bool designatedRequirementNamesIdentifierAndAnchor(const std::string& requirement, const std::string& identifier) {
    // Both fragments may stand anywhere in the text. The closing quote ends the name, so "com.a"
    // does not match a requirement for "com.a.b".
    return requirement.find("identifier \"" + identifier + "\"") != std::string::npos &&
           requirement.find("anchor apple generic") != std::string::npos;
}

std::optional<FileIdentity> fileIdentity(const std::string& path) {
    struct stat status {};
    // stat follows symbolic links, so two paths that lead to the same file give equal identities.
    if (path.empty() || ::stat(path.c_str(), &status) != 0) {
        return std::nullopt;
    }
    // dev_t is unsigned on Linux, so the widening keeps every device number as it is.
    return FileIdentity{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

std::optional<std::string> fileContentSHA256(const std::string& path, const process::PinnedProcess& runner) {
    if (path.empty()) {
        return std::nullopt;
    }
    files::VersionReading reading = files::VersionReading::atPath();
    const std::optional<files::OpenedRegularFile> opened = files::openRegularFile(AT_FDCWD, path, files::FinalLink::followed);
    if (!opened) return std::nullopt;
    const UniqueFd& file = opened->fd;
    const struct stat& status = opened->status;
    // The comparison uses the status taken from the opened file and comes before the hashing, so
    // another file at the path is never hashed here.
    if (FileIdentity{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)} !=
        runner.executable()) {
        return std::nullopt;
    }
    // Set only after the file matched the runner's executable. A process that has changed does not
    // end the call: the flag just goes to the hash read as false.
    reading.runningExecutable = runner.isStillSame();
    const auto digest =
        codesign::rememberedHashPrefix(file.get(), static_cast<std::uint64_t>(status.st_size), reading);
    if (!digest) {
        return std::nullopt;
    }
    return hexEncode(digest->data(), digest->size());
}

std::optional<std::string> macOSAppBundleRoot(const std::string& path) {
    if (path.empty()) {
        return std::nullopt;
    }
    // The lowered copy serves the search alone. It changes byte for byte, so an offset found in it
    // fits the original path, whose letter case the result keeps.
    std::string lowered(path);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // The first match wins, which picks the outermost bundle: "/A.app/Contents/B.app/x" gives
    // "/A.app". Adding 4 keeps ".app" and drops the slash.
    if (const auto found = lowered.find(".app/"); found != std::string::npos) {
        return path.substr(0, found + 4);
    }
    if (lowered.size() >= 4 && lowered.compare(lowered.size() - 4, 4, ".app") == 0) {
        return path;
    }
    return std::nullopt;
}

std::optional<Json> appBundleSigningIdentity(const std::string& executablePath) {
    auto root = macOSAppBundleRoot(executablePath);
    if (!root) {
        return std::nullopt;
    }
    // The record describes the bundle as a whole, so an executable nested in an inner bundle
    // answers with the outer one's identity.
    return signingIdentity(*root);
}

}  // namespace corvane
