#pragma once

#include <cstddef>
#include <iterator>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace corvane {

// A map of at most `capacity` entries that forgets the least recently used one when full: the
// memory of facts that are expensive to establish and cheap to look up (a verified chain, a
// decoded key, a file's digest). Only for values that are a pure function of their key, so an
// entry that is forgotten or was never stored is simply computed again.
//
// Thread contract: every member may be called from any thread; one mutex guards the entries and is
// held only for the lookup or the insertion, never while a value is computed. Two threads that
// miss the same key both compute it and both store the same answer.
template <typename Key, typename Value>
class BoundedCache {
public:
    explicit BoundedCache(std::size_t capacity) : capacity_(capacity) {}
    BoundedCache(const BoundedCache&) = delete;
    BoundedCache& operator=(const BoundedCache&) = delete;

    std::optional<Value> find(const Key& key) {
        const std::lock_guard<std::mutex> lock(mutex_);
        auto found = entries_.find(key);
        if (found == entries_.end()) return std::nullopt;
        recency_.splice(recency_.begin(), recency_, found->second.position);
        return found->second.value;
    }

    void insert(const Key& key, Value value) {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (capacity_ == 0) return;
        auto found = entries_.find(key);
        if (found != entries_.end()) {
            found->second.value = std::move(value);
            recency_.splice(recency_.begin(), recency_, found->second.position);
            return;
        }
        if (entries_.size() >= capacity_) {
            entries_.erase(recency_.back());
            recency_.pop_back();
        }
        recency_.push_front(key);
        entries_.emplace(key, Entry{std::move(value), recency_.begin()});
    }

    // The value for `key`, computed by `compute` (outside the lock) when not remembered; a result
    // that `compute` gives as none is not remembered.
    template <typename Compute>
    std::optional<Value> findOrCompute(const Key& key, Compute&& compute) {
        if (auto known = find(key)) return known;
        std::optional<Value> computed = std::forward<Compute>(compute)();
        if (computed) insert(key, *computed);
        return computed;
    }

    // Forgets every entry whose key and value satisfy `drop` (called under the lock: it must not
    // call back into this cache). The values are released after the lock, so that what a value's
    // release does (a secret's wipe) runs outside it.
    template <typename Predicate>
    void eraseIf(Predicate&& drop) {
        std::vector<Value> released;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            for (auto entry = entries_.begin(); entry != entries_.end();) {
                if (!drop(entry->first, entry->second.value)) {
                    ++entry;
                    continue;
                }
                recency_.erase(entry->second.position);
                released.push_back(std::move(entry->second.value));
                entry = entries_.erase(entry);
            }
        }
    }

    // Calls `visit` with every key and value, under the lock (it must not call back into this cache).
    template <typename Visit>
    void forEach(Visit&& visit) {
        const std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& [key, entry] : entries_) visit(key, entry.value);
    }

    std::size_t size() {
        const std::lock_guard<std::mutex> lock(mutex_);
        return entries_.size();
    }

    void clear() {
        eraseIf([](const Key&, const Value&) { return true; });
    }

private:
    struct Entry {
        Value value;
        typename std::list<Key>::iterator position;
    };
    const std::size_t capacity_;
    std::mutex mutex_;
    std::list<Key> recency_;  // most recently used first
    std::map<Key, Entry> entries_;
};

}  // namespace corvane
