// Every benchmark runs five times by default (one_processor_main.cpp) and reports, beside the median of each
// time and counter, its range over the runs: "_min" and "_max" next to "_median".
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

namespace kelo_bench {

inline double Least(const std::vector<double>& values)
{
    return values.empty() ? 0 : *std::min_element(values.begin(), values.end());
}

inline double Most(const std::vector<double>& values)
{
    return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
}

// BENCHMARK(...)->Apply(kelo_bench::WithRange): the range beside the median.
inline void WithRange(benchmark::internal::Benchmark* benchmark)
{
    benchmark->ComputeStatistics("min", Least)->ComputeStatistics("max", Most);
}

} // namespace kelo_bench
