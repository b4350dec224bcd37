// The benchmarks' main: the process is held to one processor before any benchmark starts a thread, so that
// every thread a measured path runs (the driver's, the platform's, the simulated module's) shares it and each
// figure is what one core does, as the speed goals are stated. KELO_BENCH_CPU names the processor; by default
// it is the one the process started on.
#include <benchmark/benchmark.h>
#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <string>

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
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
