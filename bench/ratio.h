// A measured path beside its baseline in the same run: both run in alternating rounds, so that both see
// the same load on a shared machine, and the benchmark reports their rates and the ratio of their times.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <string>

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

// Seconds spent in a path and in its baseline over all iterations.
struct SecondsBeside {
    double path = 0;
    double baseline = 0;
};

// Each iteration runs `prepare` untimed, then `path` and `baseline` once each, timing each. A call that returns
// false stops the benchmark with its message; the seconds measured until then are returned.
template <class Prepare, class Path, class Baseline>
SecondsBeside TimeEachBesideBaseline(benchmark::State& state, Prepare&& prepare, Path&& path, const char* pathError,
                                     Baseline&& baseline, const char* baselineError)
{
    using Clock = std::chrono::steady_clock;
    SecondsBeside seconds;
    for (auto _ : state) {
        prepare();
        const auto t0 = Clock::now();
        if (!path()) {
            state.SkipWithError(pathError);
            break;
        }
        const auto t1 = Clock::now();
        if (!baseline()) {
            state.SkipWithError(baselineError);
            break;
        }
        const auto t2 = Clock::now();
        seconds.path += std::chrono::duration<double>(t1 - t0).count();
        seconds.baseline += std::chrono::duration<double>(t2 - t1).count();
    }
    return seconds;
}

// Counters of a path beside the module moving the same bytes alone: "<name>_bytes_per_s",
// "module_alone_bytes_per_s" and "<name>_vs_module"; and the bytes processed. Returns the path's rate. A rate
// is the machine's; the ratio is the path's.
inline double ReportBesideModule(benchmark::State& state, const std::string& name, double bytes,
                                 const SecondsBeside& seconds)
{
    const double pathRate = seconds.path > 0 ? bytes / seconds.path : 0;
    const double aloneRate = seconds.baseline > 0 ? bytes / seconds.baseline : 0;
    state.counters[name + "_bytes_per_s"] = pathRate;
    state.counters["module_alone_bytes_per_s"] = aloneRate;
    state.counters[name + "_vs_module"] = aloneRate > 0 ? pathRate / aloneRate : 0;
    state.SetBytesProcessed(int64_t(bytes));
    return pathRate;
}

} // namespace kelo_bench
