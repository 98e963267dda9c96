// A run bundle's output redacted as the run-bundle branch does it: one stream at the keep bound
// (1 MiB) with the job's secrets, for plain text, accented text in both spellings, and the outputs
// that cost most: one letter carrying a run of marks of two alternating classes (U+0323 and
// U+0301), the whole stream one character, where canonical reordering could cost the square of the
// run; a secret that repeats itself against output that keeps almost matching it (a run of `a`
// against 4095 `a` and a `b`, in its own spelling and, for the accented letter, in the other), where
// a search that starts afresh at each character costs the output times the secret; and eight
// secrets that are runs of one letter against a run of that letter, an occurrence at every
// character for each. Each should take a few times what plain text takes, and the heap it peaks at
// (`peak_heap_MiB`, everything allocated through operator new while redacting, beyond what the
// matcher kept from the redaction before, `kept_heap_MiB`) should stay a few times the output,
// however many occurrences there are. Outputs are redacted one after another, as a service redacts
// job after job: `faults_per_call` counts the fresh pages each took from the kernel (minor page
// faults), which a matcher that keeps its arrays takes few of.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "actuator/exact_use/exact_use_redaction.hpp"

namespace {

std::atomic<std::size_t> heapNow{0};
std::atomic<std::size_t> heapPeak{0};

void* counted(std::size_t size) {
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr) throw std::bad_alloc();
    const std::size_t now = heapNow.fetch_add(malloc_usable_size(block)) + malloc_usable_size(block);
    std::size_t peak = heapPeak.load();
    while (now > peak && !heapPeak.compare_exchange_weak(peak, now)) {
    }
    return block;
}

void uncounted(void* block) noexcept {
    if (block == nullptr) return;
    heapNow.fetch_sub(malloc_usable_size(block));
    std::free(block);
}

}  // namespace

void* operator new(std::size_t size) { return counted(size); }
void* operator new[](std::size_t size) { return counted(size); }
void operator delete(void* block) noexcept { uncounted(block); }
void operator delete[](void* block) noexcept { uncounted(block); }
void operator delete(void* block, std::size_t) noexcept { uncounted(block); }
void operator delete[](void* block, std::size_t) noexcept { uncounted(block); }

namespace corvane {
namespace {

// The bound a run bundle's output stream is kept to.
constexpr std::size_t kStreamBytes = 1 << 20;
// The repeating secret's length: as long as a stored secret may reasonably be, a page.
constexpr std::size_t kRepeatingSecretCharacters = 4096;
constexpr double kMiB = 1024.0 * 1024.0;

// Copies of `unit` after `start`, to the stream's bound.
std::string stream(const std::string& start, const std::string& unit) {
    std::string out = start;
    while (out.size() + unit.size() <= kStreamBytes) out += unit;
    return out;
}

std::string repeated(const std::string& unit, std::size_t times) {
    std::string out;
    for (std::size_t k = 0; k < times; ++k) out += unit;
    return out;
}

const std::vector<std::string>& jobSecrets() {
    static const std::vector<std::string> bound{"s3cret-db-password", "p\u00e4sswort", "Caf\u00e92024"};
    return bound;
}

// Page faults this process took so far that the kernel met without reading from disk: the fresh
// pages of memory it was handed.
long minorFaults() {
    rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

void redact(benchmark::State& state, const std::string& output, const std::vector<std::string>& secrets) {
    std::size_t peak = 0;
    // The heap before anything was ever redacted in this process (the library runs each benchmark
    // more than once): what is held beyond it after a redaction is what the matcher kept.
    static const std::size_t heldBeforeAnyRedaction = heapNow.load();
    // One redaction before the timing, as a service that has redacted before: the faults counted
    // are what each further output costs.
    benchmark::DoNotOptimize(useRedact(output, secrets, text::TextEnd::cut));
    const std::size_t kept = heapNow.load() - std::min(heapNow.load(), heldBeforeAnyRedaction);
    const long faultsBefore = minorFaults();
    for (auto _ : state) {
        heapPeak.store(heapNow.load());
        const std::size_t before = heapNow.load();
        benchmark::DoNotOptimize(useRedact(output, secrets, text::TextEnd::cut));
        peak = std::max(peak, heapPeak.load() - before);
    }
    const long faults = minorFaults() - faultsBefore;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(output.size()));
    state.counters["peak_heap_MiB"] = static_cast<double>(peak) / kMiB;
    state.counters["kept_heap_MiB"] = static_cast<double>(kept) / kMiB;
    state.counters["faults_per_call"] = static_cast<double>(faults) / static_cast<double>(state.iterations());
}

void plainText(benchmark::State& state) {
    redact(state, stream("", "2024-05-01 12:00:00 INFO worker 7 finished job 1234 in 15 ms\n"), jobSecrets());
}

void accentedText(benchmark::State& state) {
    redact(state, stream("", "Caf\u00e9 cr\u00e8me br\u00fbl\u00e9e, cafe\u0301 cre\u0300me bru\u0302le\u0301e\n"),
           jobSecrets());
}

void alternatingMarks(benchmark::State& state) { redact(state, stream("a", "\u0323\u0301"), jobSecrets()); }

void oneClassOfMarks(benchmark::State& state) { redact(state, stream("a", "\u0301"), jobSecrets()); }

void repeatingSecret(benchmark::State& state) {
    redact(state, stream("", "a"), {repeated("a", kRepeatingSecretCharacters - 1) + "b"});
}

// The output decomposed, the secret composed: only the search by canonical pieces can find it.
void repeatingAccentedSecret(benchmark::State& state) {
    redact(state, stream("", "e\u0301"), {repeated("\u00e9", kRepeatingSecretCharacters - 1) + "b"});
}

void oneLetterRunSecrets(benchmark::State& state) {
    std::vector<std::string> secrets;
    for (std::size_t length = 1; length <= 8; ++length) secrets.emplace_back(length, 'a');
    redact(state, stream("", "a"), secrets);
}

BENCHMARK(plainText)->Unit(benchmark::kMillisecond);
BENCHMARK(accentedText)->Unit(benchmark::kMillisecond);
BENCHMARK(alternatingMarks)->Unit(benchmark::kMillisecond);
BENCHMARK(oneClassOfMarks)->Unit(benchmark::kMillisecond);
BENCHMARK(repeatingSecret)->Unit(benchmark::kMillisecond);
BENCHMARK(repeatingAccentedSecret)->Unit(benchmark::kMillisecond);
BENCHMARK(oneLetterRunSecrets)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane
