#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/crypto/digest.hpp"
#include "platform/keychain/keychain.hpp"
#include "platform/secure_enclave/secure_enclave.hpp"
#include "tests/support/remembered_digests.hpp"
#include "tests/support/shared_mapping_writer.hpp"
#include "tests/support/temp_home.hpp"

namespace corvane::keychain {
namespace {

using testing::readTextFile;
using testing::TemporaryHome;
using testing::writeTextFile;

ItemQuery item(const std::string& account, const std::string& service = "Corvane Test Service") {
    return ItemQuery{service, account, nullptr, true};
}

std::string itemFile(const ItemQuery& query) {
    auto digest = crypto::sha256(query.service + std::string(1, '\0') + query.account);
    return keychainDirectory() + "/" + hexEncode(digest.data(), digest.size());
}

mode_t modeOf(const std::string& path) {
    struct stat status {};
    EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

Bytes read(const ItemQuery& query, OSStatus expected = errSecSuccess) {
    Bytes data;
    EXPECT_EQ(copyItemData(query, data), expected);
    return data;
}

class KeychainStore : public ::testing::Test {
protected:
    void TearDown() override {
        clearKeychainStatusInjectionsForTesting();
        secure_enclave::setMachineIdentifierForTesting(std::nullopt);
    }
    TemporaryHome home;
};

TEST_F(KeychainStore, ItemLifeFromAddThroughUpdateToDelete) {
    ItemQuery record = item("record");
    EXPECT_EQ(itemPresence(record), errSecItemNotFound);
    read(record, errSecItemNotFound);
    EXPECT_EQ(updateItemData(record, bytesOf("x")), errSecItemNotFound);
    EXPECT_EQ(deleteItem(record), errSecItemNotFound);

    EXPECT_EQ(addItem(record, Accessibility::whenUnlockedThisDeviceOnly, bytesOf("first")), errSecSuccess);
    EXPECT_EQ(itemPresence(record), errSecSuccess);
    EXPECT_EQ(textOf(read(record)), "first");
    EXPECT_EQ(addItem(record, Accessibility::afterFirstUnlockThisDeviceOnly, bytesOf("second")), errSecDuplicateItem);
    EXPECT_EQ(textOf(read(record)), "first");

    // An update replaces the data and keeps the accessibility the item was added with.
    EXPECT_EQ(updateItemData(record, bytesOf("third")), errSecSuccess);
    EXPECT_EQ(textOf(read(record)), "third");
    Accessibility accessibility{};
    EXPECT_EQ(copyItemAccessibility(record, accessibility), errSecSuccess);
    EXPECT_EQ(accessibility, Accessibility::whenUnlockedThisDeviceOnly);

    // Items of another account or service are other items.
    read(item("record", "Other Service"), errSecItemNotFound);
    read(item("record2"), errSecItemNotFound);

    EXPECT_EQ(deleteItem(record), errSecSuccess);
    EXPECT_EQ(itemPresence(record), errSecItemNotFound);
}

TEST_F(KeychainStore, FilesAreSealedPrivateAndNamedByServiceAndAccount) {
    ItemQuery record = item("app.corvane.test.account");
    ASSERT_EQ(addItem(record, Accessibility::afterFirstUnlockThisDeviceOnly, bytesOf("custody secret")), errSecSuccess);
    EXPECT_EQ(modeOf(keychainDirectory()), 0700u);
    EXPECT_EQ(modeOf(itemFile(record)), 0600u);
    EXPECT_EQ(modeOf(keychainDirectory() + "/.keychain-key"), 0600u);
    EXPECT_EQ(readTextFile(keychainDirectory() + "/.keychain-key").size(), 32u);
    std::string stored = readTextFile(itemFile(record));
    EXPECT_EQ(stored.find("custody secret"), std::string::npos);
    EXPECT_EQ(stored.substr(0, 4), "CVKC");
}

TEST_F(KeychainStore, DamagedMovedOrForeignItemsDoNotOpen) {
    ItemQuery record = item("record");
    ItemQuery other = item("other");
    ASSERT_EQ(addItem(record, Accessibility::afterFirstUnlockThisDeviceOnly, bytesOf("payload")), errSecSuccess);
    std::string sealed = readTextFile(itemFile(record));

    // One changed byte of the sealed data.
    std::string flipped = sealed;
    flipped[flipped.size() - 20] ^= 0x01;
    writeTextFile(itemFile(record), flipped);
    read(record, errSecDecode);
    EXPECT_EQ(itemPresence(record), errSecSuccess);

    // The accessibility byte is bound too.
    std::string relabelled = sealed;
    relabelled[5] = 2;
    writeTextFile(itemFile(record), relabelled);
    read(record, errSecDecode);

    // An item file copied under another account's name.
    writeTextFile(itemFile(record), sealed);
    writeTextFile(itemFile(other), sealed);
    read(other, errSecDecode);
    EXPECT_EQ(textOf(read(record)), "payload");

    // A file longer than the largest sealed item is refused.
    writeTextFile(itemFile(other), std::string(kMaximumItemBytes + 65, 'x'));
    read(other, errSecDecode);

    // A symbolic link is not followed.
    ASSERT_EQ(unlink(itemFile(other).c_str()), 0);
    ASSERT_EQ(symlink(itemFile(record).c_str(), itemFile(other).c_str()), 0);
    read(other, errSecDecode);

    // On another machine nothing opens.
    secure_enclave::setMachineIdentifierForTesting("another machine");
    read(record, errSecDecode);
    secure_enclave::setMachineIdentifierForTesting(std::nullopt);
    EXPECT_EQ(textOf(read(record)), "payload");

    // Under another device key nothing opens; a damaged item can still be deleted.
    writeTextFile(keychainDirectory() + "/.keychain-key", std::string(32, 'k'));
    read(record, errSecDecode);
    EXPECT_EQ(deleteItem(record), errSecSuccess);
}

// Writes the bytes over the file through a descriptor of it: same device and inode.
void rewriteInPlace(const std::string& path, const std::string& bytes) {
    const int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0) << path;
    EXPECT_EQ(pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    EXPECT_EQ(ftruncate(fd, static_cast<off_t>(bytes.size())), 0);
    close(fd);
}

// Rewrites the file in place and puts its modification time back: only the change time tells.
void rewriteWithModificationTimeSetBack(const std::string& path, const std::string& bytes) {
    struct stat before {};
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    rewriteInPlace(path, bytes);
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

void replaceByRename(const std::string& path, const std::string& bytes) {
    const std::string temporary = path + ".replacement";
    writeTextFile(temporary, bytes);
    ASSERT_EQ(chmod(temporary.c_str(), 0600), 0);
    ASSERT_EQ(rename(temporary.c_str(), path.c_str()), 0);
}

// A read answered from memory is one of the very bytes read now, under the same sealing key: any
// change of the file's bytes, or of the key, has the next read open the item again and accept or
// refuse it as a first read would, however the bytes were changed (a write through a shared mapping
// already dirty while the item was read leaves the file's version as it was). A change of the
// metadata alone (chmod) leaves the bytes, and the answer, as they were.
TEST_F(KeychainStore, ARememberedItemGivesWayToAnyChangeOfItsFileOrKey) {
    testing::RememberedDigests remembered;
    ItemQuery record = item("record");
    const std::string path = itemFile(record);
    ASSERT_EQ(addItem(record, Accessibility::afterFirstUnlockThisDeviceOnly, bytesOf("older")), errSecSuccess);
    const std::string older = readTextFile(path);
    ASSERT_EQ(updateItemData(record, bytesOf("newer")), errSecSuccess);
    const std::string newer = readTextFile(path);
    std::string damaged = newer;
    damaged[damaged.size() - 20] ^= 0x01;

    struct Change {
        const char* name;
        std::function<void()> make;
        OSStatus status;
        const char* data;
        std::function<void()> before = [] {};
    };
    const std::size_t damagedAt = newer.size() - 20;
    std::unique_ptr<testing::SharedMappingWriter> mapping;
    const std::vector<Change> changes = {
        {"rewritten in place with the older item", [&] { rewriteInPlace(path, older); }, errSecSuccess, "older"},
        {"rewritten in place, one byte changed", [&] { rewriteInPlace(path, damaged); }, errSecDecode, ""},
        {"replaced by rename", [&] { replaceByRename(path, older); }, errSecSuccess, "older"},
        {"chmod", [&] { ASSERT_EQ(chmod(path.c_str(), 0640), 0); }, errSecSuccess, "newer"},
        {"truncated", [&] { ASSERT_EQ(truncate(path.c_str(), 4), 0); }, errSecDecode, ""},
        {"truncated and regrown to its size",
         [&] {
             ASSERT_EQ(truncate(path.c_str(), 0), 0);
             ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(newer.size())), 0);
         },
         errSecDecode, ""},
        {"changed with its modification time set back", [&] { rewriteWithModificationTimeSetBack(path, damaged); },
         errSecDecode, ""},
        {"written through a mapping already dirty while it was read",
         [&] {
             mapping->write(damagedAt, std::string(1, damaged[damagedAt]));
             mapping.reset();
         },
         errSecDecode, "", [&] { mapping = std::make_unique<testing::SharedMappingWriter>(path); }},
        {"another sealing key", [&] { replaceByRename(keychainDirectory() + "/.keychain-key", std::string(32, 'k')); },
         errSecDecode, ""},
    };
    for (const Change& change : changes) {
        replaceByRename(path, newer);
        change.before();
        testing::RememberedDigests::letSettle(path);
        EXPECT_EQ(textOf(read(record)), "newer") << change.name;
        const std::uint64_t opened = itemFilesOpenedForTesting();
        EXPECT_EQ(textOf(read(record)), "newer") << change.name;
        EXPECT_EQ(itemFilesOpenedForTesting(), opened) << change.name << ": the unchanged item was opened again";
        std::shared_ptr<const SecretBytes> held;
        ASSERT_EQ(copySharedItemData(record, held), errSecSuccess) << change.name;

        change.make();
        EXPECT_EQ(textOf(read(record, change.status)), change.data) << change.name;
        if (change.status == errSecSuccess) {
            const bool sameBytes = readTextFile(path) == newer;
            EXPECT_EQ(itemFilesOpenedForTesting(), opened + (sameBytes ? 0 : 1)) << change.name;
        }
        // What a shared read handed out before the change stays as it was; a shared read now sees
        // what a copy sees.
        EXPECT_EQ(textOf(held->bytes()), "newer") << change.name;
        std::shared_ptr<const SecretBytes> shared;
        EXPECT_EQ(copySharedItemData(record, shared), change.status) << change.name;
        if (change.status == errSecSuccess) {
            ASSERT_TRUE(shared) << change.name;
            EXPECT_EQ(textOf(shared->bytes()), change.data) << change.name;
        }
    }
}

// A change of the store made by another process, as the maintenance reset makes one beside the
// running service.
void inAnotherProcess(const std::function<bool()>& change) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(change() ? 0 : 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// The opened items' wipes, as the test-build observer reports them.
class OpenedItemWipes {
public:
    OpenedItemWipes() {
        setOpenedItemWipeObserverForTesting([this](const Bytes& wiped) {
            std::lock_guard guard(lock_);
            seen_.push_back(wiped);
        });
    }
    ~OpenedItemWipes() { setOpenedItemWipeObserverForTesting(nullptr); }

    // Whether a buffer of this many bytes was wiped to zeros since the last call.
    bool wipedBufferOf(std::size_t size) {
        std::lock_guard guard(lock_);
        bool found = std::any_of(seen_.begin(), seen_.end(), [&](const Bytes& wiped) {
            return wiped.size() == size && std::all_of(wiped.begin(), wiped.end(), [](std::uint8_t b) { return b == 0; });
        });
        seen_.clear();
        return found;
    }

private:
    std::mutex lock_;
    std::vector<Bytes> seen_;
};

// What the store remembers of an opened item lasts only while it describes the item's file: a
// change or deletion by this process, a read that finds the file changed or gone by another
// process, and forgetting every item (a custody reset) each drop it, its data wiped, not merely
// unlinked. An item read with rememberOpened false is never kept: each read opens its file.
TEST_F(KeychainStore, NothingOfAnItemIsRememberedOnceItIsChangedDeletedOrForgotten) {
    testing::RememberedDigests remembered;
    OpenedItemWipes wipes;
    struct Change {
        const char* name;
        std::function<void(const ItemQuery&)> make;
    };
    const std::vector<Change> changes{
        {"updated", [](const ItemQuery& q) { ASSERT_EQ(updateItemData(q, bytesOf("new")), errSecSuccess); }},
        {"deleted", [](const ItemQuery& q) { ASSERT_EQ(deleteItem(q), errSecSuccess); }},
        {"updated by another process, then read",
         [](const ItemQuery& q) {
             inAnotherProcess([&] { return updateItemData(q, bytesOf("new")) == errSecSuccess; });
             EXPECT_EQ(textOf(read(q)), "new");
         }},
        {"deleted by another process, then read",
         [](const ItemQuery& q) {
             inAnotherProcess([&] { return deleteItem(q) == errSecSuccess; });
             read(q, errSecItemNotFound);
         }},
        {"forgotten with every item", [](const ItemQuery&) { forgetOpenedItems(); }},
    };
    for (const Change& change : changes) {
        const ItemQuery record = item(change.name);
        const std::string secret = std::string("the secret of an item ") + change.name;
        ASSERT_EQ(addItem(record, Accessibility::afterFirstUnlockThisDeviceOnly, bytesOf(secret)), errSecSuccess);
        testing::RememberedDigests::letSettle(itemFile(record));
        EXPECT_EQ(textOf(read(record)), secret) << change.name;
        ASSERT_EQ(openedItemsRememberedForTesting(record), 1U) << change.name;
        ASSERT_TRUE(openedItemsHoldForTesting(bytesOf(secret))) << change.name;
        wipes.wipedBufferOf(0);

        change.make(record);
        // Only an item read again after the change may be remembered, as it stands now.
        const bool readAgain = std::string(change.name).ends_with("then read");
        EXPECT_LE(openedItemsRememberedForTesting(record), readAgain ? 1U : 0U) << change.name;
        EXPECT_FALSE(openedItemsHoldForTesting(bytesOf(secret))) << change.name;
        EXPECT_TRUE(wipes.wipedBufferOf(secret.size())) << change.name << ": the dropped item was not wiped";
    }

    ItemQuery owned = item("owned");
    owned.rememberOpened = false;
    const std::string secret = "an item its owner keeps no copy of";
    ASSERT_EQ(addItem(owned, Accessibility::afterFirstUnlockThisDeviceOnly, bytesOf(secret)), errSecSuccess);
    testing::RememberedDigests::letSettle(itemFile(owned));
    const std::uint64_t opened = itemFilesOpenedForTesting();
    for (int reading = 0; reading < 2; ++reading) {
        std::shared_ptr<const SecretBytes> shared;
        ASSERT_EQ(copySharedItemData(owned, shared), errSecSuccess);
        EXPECT_EQ(textOf(shared->bytes()), secret);
        shared.reset();
        EXPECT_TRUE(wipes.wipedBufferOf(secret.size())) << "reading " << reading << " left its copy unwiped";
    }
    EXPECT_EQ(itemFilesOpenedForTesting(), opened + 2);
    EXPECT_EQ(openedItemsRememberedForTesting(owned), 0U);
    EXPECT_FALSE(openedItemsHoldForTesting(bytesOf(secret)));
}

// The sealing key derived from the device key file is remembered by that file's version, looked at
// through the keychain directory a read has examined: any change of the file has the next read
// derive the key afresh, or refuse the file, as a first read would.
TEST_F(KeychainStore, ARememberedSealingKeyGivesWayToAnyChangeOfItsFile) {
    testing::RememberedDigests remembered;
    ItemQuery record = item("record");
    ASSERT_EQ(addItem(record, Accessibility::afterFirstUnlockThisDeviceOnly, bytesOf("sealed")), errSecSuccess);
    const std::string path = keychainDirectory() + "/.keychain-key";
    const std::string key = readTextFile(path);
    const std::string other(32, 'k');

    struct Change {
        const char* name;
        std::function<void()> make;
        OSStatus status;
    };
    const std::vector<Change> changes = {
        {"rewritten in place", [&] { rewriteInPlace(path, other); }, errSecDecode},
        {"rewritten in place with itself", [&] { rewriteInPlace(path, key); }, errSecSuccess},
        {"replaced by rename", [&] { replaceByRename(path, other); }, errSecDecode},
        {"chmod", [&] { ASSERT_EQ(chmod(path.c_str(), 0640), 0); }, errSecIO},
        {"truncated and regrown to its size",
         [&] {
             ASSERT_EQ(truncate(path.c_str(), 0), 0);
             ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(key.size())), 0);
         },
         errSecDecode},
        {"changed with its modification time set back", [&] { rewriteWithModificationTimeSetBack(path, other); },
         errSecDecode},
        {"replaced by a link to its own bytes",
         [&] {
             const std::string copy = home.path() + "/key-copy";
             writeTextFile(copy, key);
             ASSERT_EQ(chmod(copy.c_str(), 0600), 0);
             ASSERT_EQ(unlink(path.c_str()), 0);
             ASSERT_EQ(symlink(copy.c_str(), path.c_str()), 0);
         },
         errSecIO},
    };
    for (const Change& change : changes) {
        unlink(path.c_str());
        replaceByRename(path, key);
        testing::RememberedDigests::letSettle(path);
        EXPECT_EQ(textOf(read(record)), "sealed") << change.name;
        EXPECT_EQ(textOf(read(record)), "sealed") << change.name;

        change.make();
        EXPECT_EQ(textOf(read(record, change.status)), change.status == errSecSuccess ? "sealed" : "") << change.name;
    }
}

// Within one request the directories found trusted by its first read serve its later reads; a
// directory missing at first is looked for again, a change of the store examines them again, and
// the next request sees what changed meanwhile.
TEST_F(KeychainStore, OneRequestExaminesTheDirectoriesOnceItFindsThemTrusted) {
    ItemQuery record = item("record");
    {
        const KeychainDirectoryScope request;
        read(record, errSecItemNotFound);
        ASSERT_EQ(addItem(record, Accessibility::afterFirstUnlockThisDeviceOnly, bytesOf("x")), errSecSuccess);
        EXPECT_EQ(textOf(read(record)), "x");
        ASSERT_EQ(chmod(keychainDirectory().c_str(), 0770), 0);
        EXPECT_EQ(textOf(read(record)), "x");
        EXPECT_EQ(itemPresence(record), errSecSuccess);
        EXPECT_EQ(updateItemData(record, bytesOf("y")), errSecIO);
        read(record, errSecIO);
    }
    {
        const KeychainDirectoryScope request;
        read(record, errSecIO);
        ASSERT_EQ(chmod(keychainDirectory().c_str(), 0700), 0);
        EXPECT_EQ(textOf(read(record)), "x");
    }
    ASSERT_EQ(chmod(keychainDirectory().c_str(), 0770), 0);
    read(record, errSecIO);
    ASSERT_EQ(chmod(keychainDirectory().c_str(), 0700), 0);
}

// Within one request the sealing key its first item opened under opens its later items, as its
// directory serves them; a change of the store, and the next request, look at the key file again.
TEST_F(KeychainStore, OneRequestOpensItsItemsUnderTheSealingKeyItFirstRead) {
    ItemQuery first = item("first");
    ItemQuery second = item("second");
    ASSERT_EQ(addItem(first, Accessibility::afterFirstUnlockThisDeviceOnly, bytesOf("1")), errSecSuccess);
    ASSERT_EQ(addItem(second, Accessibility::afterFirstUnlockThisDeviceOnly, bytesOf("2")), errSecSuccess);
    const std::string path = keychainDirectory() + "/.keychain-key";
    const std::string key = readTextFile(path);
    const std::string other(32, 'k');
    {
        const KeychainDirectoryScope request;
        EXPECT_EQ(textOf(read(first)), "1");
        replaceByRename(path, other);
        EXPECT_EQ(textOf(read(second)), "2");
        EXPECT_EQ(itemPresence(item("third")), errSecItemNotFound);
        ASSERT_EQ(addItem(item("third"), Accessibility::afterFirstUnlockThisDeviceOnly, bytesOf("3")), errSecSuccess);
        read(second, errSecDecode);
        EXPECT_EQ(textOf(read(item("third"))), "3");
    }
    replaceByRename(path, key);
    {
        const KeychainDirectoryScope request;
        EXPECT_EQ(textOf(read(second)), "2");
        read(item("third"), errSecDecode);
    }
    replaceByRename(path, other);
    read(second, errSecDecode);
}

TEST_F(KeychainStore, AKeyFileOfTheWrongSizeIsNeverReplaced) {
    ASSERT_EQ(mkdir(keychainDirectory().substr(0, keychainDirectory().rfind('/')).c_str(), 0700), 0);
    ASSERT_EQ(mkdir(keychainDirectory().c_str(), 0700), 0);
    writeTextFile(keychainDirectory() + "/.keychain-key", "short");
    EXPECT_EQ(addItem(item("record"), Accessibility::afterFirstUnlockThisDeviceOnly, bytesOf("x")), errSecIO);
    EXPECT_EQ(readTextFile(keychainDirectory() + "/.keychain-key"), "short");
}

TEST_F(KeychainStore, InjectedStatusesReplaceOneOperationOnOneAccount) {
    ItemQuery record = item("record");
    ItemQuery other = item("other");
    injectKeychainStatusForTesting(KeychainOperation::add, "record", errSecInteractionNotAllowed, 1);
    EXPECT_EQ(addItem(record, Accessibility::afterFirstUnlockThisDeviceOnly, bytesOf("a")), errSecInteractionNotAllowed);
    EXPECT_EQ(itemPresence(record), errSecItemNotFound);
    EXPECT_EQ(addItem(record, Accessibility::afterFirstUnlockThisDeviceOnly, bytesOf("a")), errSecSuccess);

    injectKeychainStatusForTesting(KeychainOperation::copy, "", errSecAuthFailed);
    read(record, errSecAuthFailed);
    read(other, errSecAuthFailed);
    EXPECT_EQ(itemPresence(record), errSecSuccess);
    clearKeychainStatusInjectionsForTesting();
    EXPECT_EQ(textOf(read(record)), "a");
}

TEST_F(KeychainStore, ConcurrentAddsFromSeveralProcessesCreateOneItem) {
    // Every child also races to create the device key; all must end up with the same one.
    constexpr int kChildren = 6;
    std::vector<pid_t> children;
    for (int i = 0; i < kChildren; ++i) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            OSStatus status = addItem(item("contended"), Accessibility::afterFirstUnlockThisDeviceOnly,
                                      bytesOf("from " + std::to_string(i)));
            _exit(status == errSecSuccess ? 0 : status == errSecDuplicateItem ? 1 : 2);
        }
        children.push_back(child);
    }
    int added = 0;
    int duplicates = 0;
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        if (WEXITSTATUS(status) == 0) ++added;
        if (WEXITSTATUS(status) == 1) ++duplicates;
    }
    EXPECT_EQ(added, 1);
    EXPECT_EQ(duplicates, kChildren - 1);
    EXPECT_EQ(textOf(read(item("contended"))).substr(0, 5), "from ");
}

TEST_F(KeychainStore, DirectoriesThatAreNotPrivateAreAnIOErrorAndAreLeftAlone) {
    enum class Place { applicationSupport, keychain };
    struct Case {
        const char* name;
        Place place;
        // A link to a private directory elsewhere when zero, else a directory of this mode.
        mode_t mode;
    };
    const Case cases[] = {
        {"keychain open to the group", Place::keychain, 0770},
        {"keychain a link", Place::keychain, 0},
        {"application support open to others", Place::applicationSupport, 0707},
        {"application support a link", Place::applicationSupport, 0},
    };
    for (const Case& c : cases) {
        TemporaryHome caseHome;
        std::string elsewhere = caseHome.path() + "/elsewhere";
        ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0) << c.name;
        std::string support = caseHome.applicationSupport();
        std::string placed = c.place == Place::keychain ? keychainDirectory() : support;
        for (const std::string& directory : {support, keychainDirectory()}) {
            if (directory == placed && c.mode == 0) {
                ASSERT_EQ(symlink(elsewhere.c_str(), directory.c_str()), 0) << c.name;
                break;
            }
            ASSERT_EQ(mkdir(directory.c_str(), 0700), 0) << c.name;
            if (directory == placed) {
                ASSERT_EQ(chmod(directory.c_str(), c.mode), 0) << c.name;
            }
        }

        ItemQuery record = item("record");
        Bytes data;
        Accessibility accessibility{};
        EXPECT_EQ(addItem(record, Accessibility::afterFirstUnlockThisDeviceOnly, bytesOf("x")), errSecIO) << c.name;
        EXPECT_EQ(updateItemData(record, bytesOf("y")), errSecIO) << c.name;
        EXPECT_EQ(itemPresence(record), errSecIO) << c.name;
        EXPECT_EQ(copyItemData(record, data), errSecIO) << c.name;
        EXPECT_EQ(copyItemAccessibility(record, accessibility), errSecIO) << c.name;
        EXPECT_EQ(deleteItem(record), errSecIO) << c.name;
        EXPECT_FALSE(preparedKeychainDirectory()) << c.name;
        EXPECT_FALSE(secure_enclave::isAvailable()) << c.name;

        // Nothing was written through a link, and no mode was changed.
        EXPECT_TRUE(std::filesystem::is_empty(elsewhere)) << c.name;
        if (c.mode != 0) {
            EXPECT_EQ(modeOf(placed), c.mode) << c.name;
        }
    }
}

TEST_F(KeychainStore, AddressesWithANulAreRefused) {
    EXPECT_EQ(addItem(item(std::string("a\0b", 3)), Accessibility::afterFirstUnlockThisDeviceOnly, bytesOf("x")),
              errSecParam);
}

}  // namespace
}  // namespace corvane::keychain
