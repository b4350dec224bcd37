// A measured path beside its baseline in the same run: both run in alternating rounds, so that both see
// the same load on a shared machine, and the benchmark reports their rates and the ratio of their times.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>

namespace kelo_bench {

// Seconds per call of each, as measured.
struct sPerCall {
    double path = 0;
    double baseline = 0;
};

// Each benchmark iteration runs `subject` and then `baseline` kRound times each, timing each run.
// Counters: "ratio" (subject time per call over baseline time per call), and the two rates in items per
// second of their own time ("items" counts `itemsPerCall` per call). A call that returns false stops the
// benchmark with an error.
template <class Subject, class Baseline>
sPerCall RunBesideBaseline(benchmark::State& state, Subject&& subject, Baseline&& baseline, int64_t itemsPerCall = 1)
{
    using Clock = std::chrono::steady_clock;
    constexpr int kRound = 32;
    Clock::duration subjectTime{};
    Clock::duration baselineTime{};
    int64_t calls = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        for (int i = 0; i < kRound; ++i) {
            if (!subject()) {
                state.SkipWithError("measured path failed");
                return {};
            }
        }
        const auto middle = Clock::now();
        for (int i = 0; i < kRound; ++i) {
            if (!baseline()) {
                state.SkipWithError("baseline failed");
                return {};
            }
        }
        const auto end = Clock::now();
        subjectTime += middle - start;
        baselineTime += end - middle;
        calls += kRound;
    }
    const double subjectSeconds = std::chrono::duration<double>(subjectTime).count();
    const double baselineSeconds = std::chrono::duration<double>(baselineTime).count();
    if (calls == 0 || subjectSeconds <= 0 || baselineSeconds <= 0) {
        return {};
    }
    const double items = static_cast<double>(calls * itemsPerCall);
    state.counters["ratio"] = subjectSeconds / baselineSeconds;
    state.counters["path/s"] = items / subjectSeconds;
    state.counters["baseline/s"] = items / baselineSeconds;
    return {subjectSeconds / static_cast<double>(calls), baselineSeconds / static_cast<double>(calls)};
}

} // namespace kelo_bench
