// An item file of the keychain as found on disk: header, accessibility and the sealed data. The
// file is written in place of a stored item's, then read through every keychain call.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.hpp"
#include "platform/keychain/file_io.hpp"
#include "platform/keychain/keychain.hpp"

using namespace corvane;

namespace {

keychain::ItemQuery fuzzedItem(const char* account = "item") {
    return keychain::ItemQuery{"Corvane Fuzzing", account, nullptr, true};
}

// The file the store keeps the item in: the one that appeared when it was added.
std::string& itemFile() {
    static std::string path;
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzing::usePrivateHome();
    // The first item brings the directory and its device key; the second adds only its own file.
    if (keychain::addItem(fuzzedItem("first"), keychain::Accessibility::afterFirstUnlockThisDeviceOnly,
                          bytesOf("first")) != keychain::errSecSuccess) {
        fuzzing::finding("no item could be stored");
    }
    itemFile() = fuzzing::addItemAndFindItsFile(fuzzedItem(), keychain::Accessibility::afterFirstUnlockThisDeviceOnly,
                                                bytesOf("seed"));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (!keychain::replaceFileAtomically(itemFile(), fuzzing::bytesOf(data, size))) fuzzing::finding("no item file written");
    Bytes read;
    keychain::OSStatus status = keychain::copyItemData(fuzzedItem(), read);
    keychain::Accessibility accessibility{};
    keychain::OSStatus accessibilityStatus = keychain::copyItemAccessibility(fuzzedItem(), accessibility);
    if (status == keychain::errSecSuccess && accessibilityStatus != keychain::errSecSuccess) {
        fuzzing::finding("an item whose data opens has no accessibility");
    }
    (void)keychain::itemPresence(fuzzedItem());
    return 0;
}
