/*
 * Stages extension trees on disk and checks that verification accepts the signed tree and names
 * the right reason for refusing others. A staged extension starts out good; a test alters its
 * files, manifest, digest, cutoff or hooks and then asks for the refusal. Verification covers the
 * directory chain from the anchor, the staged and signed manifests, and a walk of the tree whose
 * result must equal the signed manifest. Snapshots taken on the way are compared again at the end,
 * so a change made during the walk is caught too. One test checks when a finished walk may be
 * reused.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>


#include "actuator/foundation/record_utilities.hpp"
#include "actuator/runtime/extension_artifact.hpp"
#include "platform/clock/clock.hpp"
#include "tests/actuator/runtime/admission_refusal.hpp"
#include "tests/actuator/runtime/staged_extension.hpp"
#include "tests/support/extension_tree.hpp"
#include "tests/support/remembered_digests.hpp"
#include "tests/support/temp_home.hpp"

namespace corvane {
namespace {

using testing::admissionRefusal;
using testing::currentOwner;
using testing::ExtensionFile;
using testing::setFutureModificationTime;
using testing::StagedExtension;
using testing::kNoCutoff;
using Files = std::vector<ExtensionFile>;

// The same files with another manifest.json, so that only that file differs from a good tree.
Files withExtensionManifest(Files files, const std::string& content) {
    // The list was taken by value, so the caller's files stay as they are. A list without a
    // manifest.json comes back unchanged.
    for (ExtensionFile& file : files) {
        if (file.path == "manifest.json") file.content = content;
    }
    return files;
}

TEST(ExtensionArtifact, OrderingAndDigestsMatchTheIndependentVectors) {
    Json vectors = testing::extensionArtifactVectors();
    // Without this an empty vector file would let the loop below pass without testing anything.
    ASSERT_FALSE(vectors["trees"].empty());
    for (const Json& tree : vectors["trees"]) {
        std::vector<ExtensionFile> files;
        for (const Json& file : tree["files"]) files.push_back({file["path"], file["content"]});
        StagedExtension staged(files);
        RequesterExtensionArtifactWalk walk = requesterExtensionArtifactManifest(staged.root, currentOwner(), kNoCutoff);
        std::vector<std::string> order;
        for (const Json& entry : walk.artifact["files"]) order.push_back(entry["path"]);
        // The order is compared apart from the digest, so a failure tells whether the sorting or
        // the hashing went wrong.
        EXPECT_EQ(Json(order), tree["order"]);
        EXPECT_EQ(walk.artifact["tree_sha256"], tree["tree_sha256"]);
        EXPECT_EQ(walk.artifact.size(), 3u);
        EXPECT_EQ(walk.artifact["schema"], "corvane.chrome_extension_artifact.v1");
        // Each listed file has a snapshot.
        EXPECT_EQ(walk.fileSnapshots.size(), order.size());
        EXPECT_EQ(walk.directorySnapshots.size(), 4u);  // .hidden, icons, lib, lib/deeper
        // Relies on each vector naming manifest.json as its first file.
        EXPECT_EQ(textOf(walk.manifestJSONData), files[0].content);
        // The maker's manifest, computed from the file list alone, is the one the tree proves.
        EXPECT_EQ(canonicalJSONData(staged.verify()), staged.manifest);
    }
}

TEST(ExtensionArtifact, SmallestTreeAndMissingManifest) {
    StagedExtension smallest(Files{{"manifest.json", "{}"}});
    Json artifact = smallest.verify();
    ASSERT_EQ(artifact["files"].size(), 1u);
    // The two characters "{}" give a size of 2, and the digest is taken over exactly those bytes.
    EXPECT_EQ(artifact["files"][0], (Json{{"path", "manifest.json"},
                                          {"sha256", sha256Hex(std::string_view("{}"))},
                                          {"size", 2}}));

    EXPECT_EQ(StagedExtension(Files{{"background.js", "x"}}).refusal(), "extension_manifest_file_missing");
    // A manifest.json in a subdirectory does not count; it has to lie directly in the root.
    EXPECT_EQ(StagedExtension(Files{{"sub/manifest.json", "{}"}}).refusal(), "extension_manifest_file_missing");
    EXPECT_EQ(StagedExtension(Files{}).refusal(), "extension_manifest_file_missing");
}

TEST(ExtensionArtifact, StagedVerificationRefusals) {
    struct Case {
        const char* name;
        std::function<void(StagedExtension&)> arrange;
        const char* reason;
    };
    // Flips the lowest bit of the last byte, so the length stays the same and only a comparison of
    // the content can tell the two apart. The argument is a copy, and it must not be empty.
    auto oneByteOff = [](Bytes bytes) {
        bytes.back() ^= 1;
        return bytes;
    };
    // Each row starts from a good tree and names the first reason reported, so rows with two
    // faults also pin down the order of the checks. The oversized manifest is 1024 * 1024 + 1 =
    // 1048577 bytes, one more than 1 MiB, and is refused by its metadata although its spaces would
    // not parse as JSON either.
    const Case cases[] = {
        {"the tree as signed", [](StagedExtension&) {}, ""},
        {"symbolic link to a file inside",
         [](StagedExtension& s) { ASSERT_EQ(symlink("background.js", (s.root + "/alias.js").c_str()), 0); },
         "extension_path_escape"},
        {"symbolic link to a file outside",
         [](StagedExtension& s) {
             // The target lies in the temporary directory but outside the root. The reason is the
             // same as for a link that stays inside, so where a link leads makes no difference.
             testing::writeTextFile(s.directory.file("outside.js"), "x");
             ASSERT_EQ(symlink(s.directory.file("outside.js").c_str(), (s.root + "/icons/outside.js").c_str()), 0);
         },
         "extension_path_escape"},
        {"symbolic link to a directory",
         [](StagedExtension& s) { ASSERT_EQ(symlink(s.anchor.c_str(), (s.root + "/up").c_str()), 0); },
         "extension_path_escape"},
        {"named pipe", [](StagedExtension& s) { ASSERT_EQ(mkfifo((s.root + "/icons/pipe").c_str(), 0600), 0); },
         "extension_irregular_file"},
        {"manifest.json with a key member",
         [](StagedExtension& s) {
             // Restaging brings the signed manifest into line with the edited file, as the
             // accepted row without a key shows. What is refused here is therefore the key member
             // and not the changed content.
             s.restage(withExtensionManifest(s.files, R"({"key":"MIIB","manifest_version":3})"));
         },
         "extension_tree_mismatch"},
        {"manifest.json without a key member",
         [](StagedExtension& s) { s.restage(withExtensionManifest(s.files, R"({"name":"x"})")); }, ""},
        {"manifest.json not an object",
         [](StagedExtension& s) { s.restage(withExtensionManifest(s.files, "[]")); },
         "extension_tree_mismatch"},
        {"staged manifest one byte off",
         [&](StagedExtension& s) { testing::stageExtensionManifest(s.root, oneByteOff(s.manifest)); },
         "staged_manifest_differs_from_receipt"},
        {"staged manifest one byte off and a wrong digest",
         [&](StagedExtension& s) {
             // With both the bytes and the digest wrong, the byte comparison is the one that
             // reports.
             testing::stageExtensionManifest(s.root, oneByteOff(s.manifest));
             s.digest = sha256Hex(std::string_view("other"));
         },
         "staged_manifest_differs_from_receipt"},
        {"identical bytes, wrong digest", [](StagedExtension& s) { s.digest = sha256Hex(std::string_view("other")); },
         "signed_manifest_digest_mismatch"},
        {"digest in capitals",
         [](StagedExtension& s) {
             // The digest is compared as text, so the same value in capitals does not match. The
             // cast to unsigned char is needed because toupper is undefined for negative values
             // other than EOF.
             for (char& c : s.digest) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
         },
         "signed_manifest_digest_mismatch"},
        {"signed manifest of another schema",
         [](StagedExtension& s) {
             // Bytes and digest are staged to agree, as the later reason in the next row shows.
             // The unknown schema is what is refused, and it is reported under the digest's
             // reason.
             Json other = *readJSON(textOf(s.manifest));
             other["schema"] = "corvane.chrome_extension_artifact.v2";
             s.stageSignedManifest(canonicalJSONData(other));
         },
         "signed_manifest_digest_mismatch"},
        {"signed manifest with an extra member",
         [](StagedExtension& s) {
             // The schema and digest hold here, so verification gets as far as comparing the
             // signed manifest with the one computed from the tree, which has no such member.
             Json other = *readJSON(textOf(s.manifest));
             other["note"] = "extra";
             s.stageSignedManifest(canonicalJSONData(other));
         },
         "extension_tree_mismatch"},
        {"staged manifest over 1 MiB",
         [](StagedExtension& s) { s.stageSignedManifest(bytesOf(std::string(1048577, ' '))); },
         "file_metadata_rejected"},
        {"a hidden file not in the manifest",
         [](StagedExtension& s) { testing::writeTextFile(s.root + "/.DS_Store", "finder"); },
         "extension_tree_mismatch"},
        {"a file with other content",
         [](StagedExtension& s) { testing::writeTextFile(s.root + "/background.js", "tampered();\n"); },
         "extension_tree_mismatch"},
        {"a file missing", [](StagedExtension& s) { ASSERT_EQ(unlink((s.root + "/icons/icon-128.txt").c_str()), 0); },
         "extension_tree_mismatch"},
        {"group-writable file",
         [](StagedExtension& s) { ASSERT_EQ(chmod((s.root + "/background.js").c_str(), 0620), 0); },
         "file_metadata_rejected"},
        {"group-writable directory", [](StagedExtension& s) { ASSERT_EQ(chmod((s.root + "/icons").c_str(), 0770), 0); },
         "path_ownership_or_age_rejected"},
        {"group-writable directory of the chain",
         [](StagedExtension& s) { ASSERT_EQ(chmod((s.anchor + "/Chrome Extension").c_str(), 0770), 0); },
         "path_ownership_or_age_rejected"},
        {"a file modified after the cutoff",
         [](StagedExtension& s) {
             // The cutoff is read after staging and before the file's time is moved ahead, so only
             // this file is newer than it.
             s.cutoff = currentClock().wallNanoseconds();
             setFutureModificationTime(s.root + "/background.js");
         },
         "file_newer_than_cutoff"},
        {"a directory modified after the cutoff",
         [](StagedExtension& s) {
             // The same arrangement for a directory ends in another reason, the one that the
             // ownership walk uses, because directories and files are judged by separate checks.
             s.cutoff = currentClock().wallNanoseconds();
             setFutureModificationTime(s.root + "/icons");
         },
         "path_ownership_or_age_rejected"},
        {"a cutoff of zero", [](StagedExtension& s) { s.cutoff = 0; }, "extension_root_mismatch"},
        {"a read file changed before the end",
         [](StagedExtension& s) {
             // A file not yet examined would simply be accepted with mode 0400. The refusal shows
             // that background.js had its snapshot before manifest.json was opened and is compared
             // again afterwards.
             s.hooks.afterStableFileOpen = [&s](const std::string& relative) {
                 if (relative == "manifest.json") chmod((s.root + "/background.js").c_str(), 0400);
             };
         },
         "path_changed_during_verification"},
        {"the chain changed after its snapshot",
         [](StagedExtension& s) {
             // Mode 0500 gives nobody else write access and would pass if it had been there from
             // the start. Only its difference from the snapshot is refused.
             s.hooks.afterParentSnapshot = [&s] { chmod((s.anchor + "/Chrome Extension").c_str(), 0500); };
         },
         "path_changed_during_verification"},
    };
    for (const Case& c : cases) {
        // A new tree for each row, so no arrangement carries over to the next.
        StagedExtension staged;
        c.arrange(staged);
        EXPECT_EQ(staged.refusal(), c.reason) << c.name;
    }
}

// A tree no one but root writes (here the test's own files, counted as root's) verified once is not
// read again while nothing it read changed. Each change below makes the next verification walk the
// tree in full and give today's verdict; a refusal is never kept, so the one after it walks again,
// and a tree put back is kept again. A tree of the user is walked every time.
TEST(ExtensionArtifact, AKeptWalkGivesWayToEveryChange) {
    testing::RememberedDigests remembered;
    testing::OwnFilesCountedAsRoots countedAsRoots;
    StagedExtension staged;
    const std::string probe = staged.directory.file("settled");
    const std::string script = staged.root + "/background.js";
    const std::string icon = staged.root + "/icons/icon-128.txt";
    const std::string scriptText = testing::readTextFile(script);
    // Sets the access and modification times back after writing. The change time cannot be set
    // this way and still moves, so it remains as a trace when the size and modification time look
    // untouched.
    auto rewriteKeepingTimes = [&](const std::string& path, const std::string& text) {
        struct stat before {};
        ASSERT_EQ(stat(path.c_str(), &before), 0);
        testing::writeTextFile(path, text, 0644);
        const struct timespec times[2] = {before.st_atim, before.st_mtim};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    };
    // Changes one bit of the first character and keeps the length. The text must not be empty.
    auto sameSizeOther = [](std::string text) {
        text.front() ^= 1;
        return text;
    };
    // The steps run in this order on one tree and build on each other: a step that spoils the tree
    // is followed by one that repairs it. Moving or dropping a step would change the verdicts
    // expected after it.
    const std::vector<testing::KeptFactChange> steps = {
        {"nothing changed", [] {}, ""},
        {"a file rewritten in place at its size, its modification time set back",
         [&] { rewriteKeepingTimes(script, sameSizeOther(scriptText)); }, "extension_tree_mismatch"},
        {"the file's text back, its time set back", [&] { rewriteKeepingTimes(script, scriptText); }, ""},
        {"a file truncated and written again with its own text",
         [&] {
             // The file ends with the text it had before, so the verdict stays good. What must be
             // noticed is that the file was written at all.
             ASSERT_EQ(truncate(icon.c_str(), 0), 0);
             testing::writeTextFile(icon, "icon\n", 0644);
         },
         ""},
        {"a file's mode changed", [&] { ASSERT_EQ(chmod(icon.c_str(), 0600), 0); }, ""},
        {"a file made writable by others", [&] { ASSERT_EQ(chmod(icon.c_str(), 0666), 0); }, "file_metadata_rejected"},
        {"its mode back", [&] { ASSERT_EQ(chmod(icon.c_str(), 0644), 0); }, ""},
        {"a file added", [&] { testing::writeTextFile(staged.root + "/icons/extra.txt", "x", 0644); },
         "extension_tree_mismatch"},
        {"the added file removed", [&] { ASSERT_EQ(unlink((staged.root + "/icons/extra.txt").c_str()), 0); }, ""},
        {"a file renamed",
         [&] { ASSERT_EQ(rename(icon.c_str(), (staged.root + "/icons/icon-64.txt").c_str()), 0); },
         "extension_tree_mismatch"},
        {"the file renamed back",
         [&] { ASSERT_EQ(rename((staged.root + "/icons/icon-64.txt").c_str(), icon.c_str()), 0); }, ""},
        {"a file replaced by rename with its own text",
         [&] {
             // The rename puts a different file with the same text under the old name, and the
             // helper name disappears with it, so the tree still matches its manifest.
             testing::writeTextFile(staged.root + "/aside", scriptText, 0644);
             ASSERT_EQ(rename((staged.root + "/aside").c_str(), script.c_str()), 0);
         },
         ""},
        {"a file at the root added", [&] { testing::writeTextFile(staged.root + "/extra.js", "x", 0644); },
         "extension_tree_mismatch"},
        {"the file at the root removed", [&] { ASSERT_EQ(unlink((staged.root + "/extra.js").c_str()), 0); }, ""},
    };
    // The walk counter is passed beside the verdict because the verdict alone cannot show whether
    // the tree was read again: several steps expect acceptance both before and after.
    testing::expectEveryChangeHeard(
        steps, probe, [&] { return staged.refusal(); }, requesterExtensionTreeWalksForTesting);
}

TEST(ExtensionArtifact, RootMustBeTheExpectedRealRoot) {
    StagedExtension staged;
    std::string link = staged.directory.file("linked-root");
    ASSERT_EQ(symlink(staged.root.c_str(), link.c_str()), 0);
    // Only the root and the expected root vary; the anchor, manifest and digest stay those of the
    // good tree.
    auto verifyWith = [&](const std::string& root, const std::string& expected) {
        return admissionRefusal([&] {
            requesterVerifyStagedExtensionArtifact(root, expected, staged.anchor, staged.manifest, staged.digest,
                                                   currentOwner(), kNoCutoff);
        });
    };
    EXPECT_EQ(verifyWith(staged.root, staged.anchor), "extension_root_mismatch");
    // Both arguments are the same text here, so comparing them with each other is not enough: the
    // path must also be its own real path.
    EXPECT_EQ(verifyWith(link, link), "extension_root_mismatch");
    EXPECT_EQ(verifyWith(staged.root + "/", staged.root), "path_not_canonical");
    // The same call with the proper root passes, so the refusals above come from the paths alone.
    EXPECT_EQ(verifyWith(staged.root, staged.root), "");
}

TEST(ExtensionArtifact, ManifestThatIsNotJSONPassesTheReaderErrorOn) {
    StagedExtension staged(Files{{"manifest.json", "{not json"}});
    // The error is caught by hand because it keeps the JSON reader's domain and code and is not
    // turned into an admission refusal.
    try {
        staged.verify();
        FAIL() << "accepted";
    } catch (const CorvaneError& error) {
        EXPECT_TRUE(error.is(kJsonErrorDomain, 2)) << error.what();
    }
}

TEST(ExtensionArtifact, UnlistableDirectoryRefusesTheTree) {
    if (testing::runningAsRoot()) GTEST_SKIP() << "root lists a directory whatever its mode";
    StagedExtension staged;
    // Mode 0300 allows entering the directory but not listing it. It gives the group and others
    // nothing, so the ownership check has no objection and the failed listing is what gets
    // reported.
    ASSERT_EQ(chmod((staged.root + "/icons").c_str(), 0300), 0);
    EXPECT_EQ(staged.refusal(), "extension_root_unreadable");
}

TEST(ExtensionArtifact, BuildTreeInPlace) {
    StagedExtension staged;
    // This form takes no anchor, expected owner or cutoff, only the tree, its manifest and the
    // digest.
    EXPECT_EQ(admissionRefusal([&] { requesterVerifyExtensionArtifact(staged.root, staged.manifest, staged.digest); }),
              "");
}

TEST(ExtensionArtifact, BuildTreeOfAnotherUserIsRefused) {
    if (!testing::runningAsRoot()) GTEST_SKIP() << "making a tree of another user needs root";
    StagedExtension staged;
    // Only the root directory itself changes hands, since chown does not descend; the files inside
    // keep their owner. The contents still match the manifest, and the tree is refused all the
    // same.
    ASSERT_EQ(chown(staged.root.c_str(), testing::kOtherUser, testing::kOtherUser), 0);
    EXPECT_EQ(admissionRefusal([&] { requesterVerifyExtensionArtifact(staged.root, staged.manifest, staged.digest); }),
              "path_ownership_or_age_rejected");
}

}  // namespace
}  // namespace corvane
