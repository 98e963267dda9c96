#pragma once

#include <optional>
#include <utility>

namespace corvane {

// What one request has already read, kept for the rest of that request on its thread: while a
// Scope is open, the first reading is kept and the thread's later readings can answer from it.
// Nested scopes share the outer one's; what is kept is dropped (a secret wiped with its value) when
// the outermost ends, and whenever the holder calls forget(). Only for a request that does not
// wait: what is read after a wait must see what changed meanwhile.
//
// Thread contract: each thread has its own memory of each kind; nothing here is shared between
// threads, so no lock. `Kind` names the memory (two memories of the same value type stay apart).
template <typename Kind, typename Value>
class RequestMemory {
public:
    class Scope {
    public:
        Scope() { ++state().depth; }
        ~Scope() {
            if (--state().depth == 0) state().value.reset();
        }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;
    };

    // What this request kept, or null outside a scope or before its first reading.
    static const Value* recalled() {
        const State& current = state();
        return current.depth > 0 && current.value ? &*current.value : nullptr;
    }

    // Keeps a reading for the rest of the request; nothing outside a scope.
    static void keep(Value value) {
        State& current = state();
        if (current.depth > 0) current.value = std::move(value);
    }

    static void forget() { state().value.reset(); }

private:
    struct State {
        int depth = 0;
        std::optional<Value> value;
    };

    static State& state() {
        thread_local State current;
        return current;
    }
};

}  // namespace corvane
