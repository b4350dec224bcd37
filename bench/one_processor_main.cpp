// The benchmarks' main: the process is held to one processor before any benchmark starts a thread, so that
// every thread a measured path runs (the driver's, the platform's, the simulated module's) shares it and each
// figure is what one core does, as the speed goals are stated. KELO_BENCH_CPU names the processor; by default
// it is the one the process started on. Unless the command line says otherwise, each benchmark runs five
// times and shows the median of its runs with their range (bench/runs.h), not each run.
#include <benchmark/benchmark.h>
#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    const char* named = std::getenv("KELO_BENCH_CPU");
    const int cpu = named != nullptr ? std::atoi(named) : sched_getcpu();
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    if (cpu < 0 || sched_setaffinity(0, sizeof(one), &one) != 0) {
        std::fprintf(stderr, "cannot hold the benchmarks to processor %d\n", cpu);
        return 1;
    }
    benchmark::AddCustomContext("processor", std::to_string(cpu) + " (every thread on this one)");
    std::vector<char*> args(argv, argv + argc);
    auto given = [&](const char* flag) {
        return std::any_of(args.begin(), args.end(), [&](const char* a) { return std::strncmp(a, flag, std::strlen(flag)) == 0; });
    };
    char fiveRuns[] = "--benchmark_repetitions=5";
    char aggregatesOnly[] = "--benchmark_display_aggregates_only=true";
    if (!given("--benchmark_repetitions")) {
        args.insert(args.begin() + 1, fiveRuns);
        if (!given("--benchmark_display_aggregates_only") && !given("--benchmark_report_aggregates_only")) {
            args.insert(args.begin() + 1, aggregatesOnly);
        }
    }
    args.push_back(nullptr);
    argc = (int)args.size() - 1;
    argv = args.data();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
