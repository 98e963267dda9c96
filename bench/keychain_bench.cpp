// One keychain read of an item the size of the exact-use state (about 8 KB), within one request's
// reading of the store as an execution's checks make it: answered from the store's memory of
// opened items (the file read whole, its bytes the ones opened before), and opened afresh (read,
// opened under its sealing key), as an item its owner keeps no copy of is read. The difference is what a reading of the
// exact-use state costs now that nothing answers for it.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "platform/keychain/keychain.hpp"

namespace corvane::keychain {
namespace {

constexpr std::size_t kExactUseStateBytes = 8 * 1024;

// A private application-support directory for one benchmark, removed after it.
class PrivateStore {
public:
    PrivateStore() {
        std::string pattern = (std::filesystem::temp_directory_path() / "corvane-keychain-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr) directory_ = pattern;
        setenv("XDG_DATA_HOME", directory_.c_str(), 1);
    }
    ~PrivateStore() {
        std::error_code ignored;
        if (!directory_.empty()) std::filesystem::remove_all(directory_, ignored);
    }
    PrivateStore(const PrivateStore&) = delete;
    PrivateStore& operator=(const PrivateStore&) = delete;

private:
    std::string directory_;
};

void keychainRead(benchmark::State& state, bool remembered) {
    PrivateStore store;
    ItemQuery query{"Corvane Bench", "exact-use-sized", nullptr, true, remembered};
    if (addItem(query, Accessibility::afterFirstUnlockThisDeviceOnly, Bytes(kExactUseStateBytes, '{')) != errSecSuccess) {
        state.SkipWithError("the store cannot be written");
        return;
    }
    KeychainDirectoryScope request;
    std::shared_ptr<const SecretBytes> data;
    for (auto _ : state) {
        if (copySharedItemData(query, data) != errSecSuccess) state.SkipWithError("the item does not read");
        benchmark::DoNotOptimize(data);
        data.reset();
    }
}

BENCHMARK_CAPTURE(keychainRead, from_memory, true);
BENCHMARK_CAPTURE(keychainRead, afresh, false);

}  // namespace
}  // namespace corvane::keychain
