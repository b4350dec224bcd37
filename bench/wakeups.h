// Thread wake-ups a measured path costs, counted beside its time: waits of the kernel stand-in satisfied by a
// signal (driver threads, clients), idle DPC and work-item threads woken for queued work and, when a module
// is given, sleeps of the module's thread (each answer it gives after one costs it a wake-up). Their sum is
// the path's hand-offs: each is one thread waking another.
//
// Under callgrind (tools/count_work) each measured run is also a counted region: its counts are zeroed as it
// begins and dumped as it ends, so the tool sees the path's own instructions, not the baseline's or the
// set-up's; and each meter marks the start of a benchmark's run with a dump of its own, so that the tool
// divides each run's regions by the units that run reports. Outside callgrind that costs a check of a
// register. A benchmark the tool counts has a fixed iteration count: a run the library makes only to find
// one is not reported, and its regions would have no units to go with.
#pragma once

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_ZERO_STATS
#define CALLGRIND_DUMP_STATS_AT(label)
#endif

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "kelo/kernel_host.h"
#include "kelo/sim/scheduler.h"

namespace kelo_bench {

class WakeupMeter {
public:
    explicit WakeupMeter(const kelo::sim::Scheduler* module = nullptr) : module_(module)
    {
        CALLGRIND_DUMP_STATS_AT("kelo run");
    }

    // Around each measured run only, so that a baseline run beside it is not counted.
    void Begin()
    {
        kernelAtBegin_ = kelo::kernel::SignalWakeups();
        queuesAtBegin_ = kelo::kernel::QueueThreadWakeups();
        moduleAtBegin_ = module_ != nullptr ? module_->Sleeps() : 0;
        CALLGRIND_ZERO_STATS;
    }
    void End()
    {
        CALLGRIND_DUMP_STATS_AT("kelo counted");
        kernel_ += kelo::kernel::SignalWakeups() - kernelAtBegin_;
        queues_ += kelo::kernel::QueueThreadWakeups() - queuesAtBegin_;
        if (module_ != nullptr) {
            moduleTotal_ += module_->Sleeps() - moduleAtBegin_;
        }
    }

    // Counters "kernel_wakeups_per_<unit>", "dpc_wakeups_per_<unit>" (DPC and work-item threads), with a
    // module "module_wakeups_per_<unit>", their sum "handoffs_per_<unit>", and "counted_<unit>s", the units
    // the measured runs moved (the counting tool divides by it).
    void Report(benchmark::State& state, double units, const std::string& unit) const
    {
        if (units <= 0) {
            return;
        }
        state.counters["kernel_wakeups_per_" + unit] = double(kernel_) / units;
        state.counters["dpc_wakeups_per_" + unit] = double(queues_) / units;
        if (module_ != nullptr) {
            state.counters["module_wakeups_per_" + unit] = double(moduleTotal_) / units;
        }
        state.counters["handoffs_per_" + unit] = double(kernel_ + queues_ + moduleTotal_) / units;
        state.counters["counted_" + unit + "s"] = units;
    }

private:
    const kelo::sim::Scheduler* module_;
    uint64_t kernelAtBegin_ = 0;
    uint64_t queuesAtBegin_ = 0;
    uint64_t moduleAtBegin_ = 0;
    uint64_t kernel_ = 0;
    uint64_t queues_ = 0;
    uint64_t moduleTotal_ = 0;
};

} // namespace kelo_bench
