// A run bundle's output redacted as the run-bundle branch does it: one stream at the keep bound
// (1 MiB) with the job's secrets, for plain text, accented text in both spellings, and the output
// that costs canonical reordering most: one letter carrying a run of marks of two alternating
// classes (U+0323 and U+0301), the whole stream one character. Each should take a few times what
// plain text takes, not time growing with the square of the run.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "actuator/exact_use/exact_use_redaction.hpp"

namespace corvane {
namespace {

// The bound a run bundle's output stream is kept to.
constexpr std::size_t kStreamBytes = 1 << 20;

// Copies of `unit` after `start`, to the stream's bound.
std::string stream(const std::string& start, const std::string& unit) {
    std::string out = start;
    while (out.size() + unit.size() <= kStreamBytes) out += unit;
    return out;
}

const std::vector<std::string>& secrets() {
    static const std::vector<std::string> bound{"s3cret-db-password", "p\u00e4sswort", "Caf\u00e92024"};
    return bound;
}

void redact(benchmark::State& state, const std::string& output) {
    for (auto _ : state) benchmark::DoNotOptimize(useRedact(output, secrets(), text::TextEnd::cut));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(output.size()));
}

void plainText(benchmark::State& state) {
    redact(state, stream("", "2024-05-01 12:00:00 INFO worker 7 finished job 1234 in 15 ms\n"));
}

void accentedText(benchmark::State& state) {
    redact(state, stream("", "Caf\u00e9 cr\u00e8me br\u00fbl\u00e9e, cafe\u0301 cre\u0300me bru\u0302le\u0301e\n"));
}

void alternatingMarks(benchmark::State& state) { redact(state, stream("a", "\u0323\u0301")); }

void oneClassOfMarks(benchmark::State& state) { redact(state, stream("a", "\u0301")); }

BENCHMARK(plainText)->Unit(benchmark::kMillisecond);
BENCHMARK(accentedText)->Unit(benchmark::kMillisecond);
BENCHMARK(alternatingMarks)->Unit(benchmark::kMillisecond);
BENCHMARK(oneClassOfMarks)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane
