/*
 * Keeps recently used restored keys in memory, so that a representation seen again need not be
 * derived again. Signing and decapsulation keys have separate tables, each with its own lock and
 * made on first use.
 */
#include "platform/secure_enclave/restored_key_cache.hpp"

#include <list>
#include <mutex>
#include <utility>

namespace corvane::secure_enclave::detail {
namespace {

// Most recently used first.
template <typename Key>
class RestoredKeyTable {
public:
    std::shared_ptr<const Key> find(const Bytes& representation,
                                    const std::function<std::shared_ptr<const Key>()>& derive) {
        {
            std::lock_guard<std::mutex> guard(lock_);
            for (auto entry = entries_.begin(); entry != entries_.end(); ++entry) {
                if (entry->first == representation) {
                    // Relinks the node without copying it; `entry` stays valid and is now the
                    // front.
                    entries_.splice(entries_.begin(), entries_, entry);
                    return entries_.front().second;
                }
            }
        }
        // Runs unlocked, so a slow derivation does not hold up other lookups; if it throws, the
        // table is unchanged.
        std::shared_ptr<const Key> key = derive();
        std::lock_guard<std::mutex> guard(lock_);
        // Two threads can miss together and both derive: the first to insert wins, and the other
        // drops its own key.
        for (const auto& entry : entries_) {
            if (entry.first == representation) return entry.second;  // derived meanwhile by another thread
        }
        entries_.emplace_front(representation, key);
        // Drops the least recently used entry; callers still holding that key keep it alive.
        if (entries_.size() > kRestoredKeyCacheEntries) entries_.pop_back();
        return key;
    }

private:
    std::mutex lock_;
    std::list<std::pair<Bytes, std::shared_ptr<const Key>>> entries_;  // lock_
};

}  // namespace

std::shared_ptr<const RestoredSigningKey> restoredSigningKey(
    const Bytes& representation, const std::function<std::shared_ptr<const RestoredSigningKey>()>& derive) {
    static RestoredKeyTable<RestoredSigningKey> table;
    return table.find(representation, derive);
}

std::shared_ptr<const RestoredDecapsulationKey> restoredDecapsulationKey(
    const Bytes& representation, const std::function<std::shared_ptr<const RestoredDecapsulationKey>()>& derive) {
    static RestoredKeyTable<RestoredDecapsulationKey> table;
    return table.find(representation, derive);
}

}  // namespace corvane::secure_enclave::detail
