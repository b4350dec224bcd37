// Loading the delivered protocol tables, from the library's resources and from their folder.
#include <benchmark/benchmark.h>

#include "core_database.h"
#include "hcpdb_resources.h"
#include "runs.h"
#include "text_utils.h"

using namespace geobridge;

static void BM_LoadFromResources(benchmark::State& state)
{
    cCoreDatabase db;
    for (auto _ : state) {
        benchmark::DoNotOptimize(db.LoadFromResources(GetLibraryModule(), kHcpdbResourceType));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LoadFromResources)->Apply(kelo_bench::WithRange);

static void BM_LoadFromFolder(benchmark::State& state)
{
    cCoreDatabase db;
    const std::wstring folder = Utf8ToWide(GEOBRIDGE_TABLE_DIR);
    for (auto _ : state) {
        benchmark::DoNotOptimize(db.LoadFromFolder(folder));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LoadFromFolder)->Apply(kelo_bench::WithRange);

// Building every entity's navigation tree once after a load, as the first packs and parses do.
static void BM_LoadAndBuildTrees(benchmark::State& state)
{
    cCoreDatabase db;
    for (auto _ : state) {
        db.LoadFromResources(GetLibraryModule(), kHcpdbResourceType);
        for (const auto& [key, entity] : db.GetEntityTable()) {
            benchmark::DoNotOptimize(db.GetNavTree(key));
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LoadAndBuildTrees)->Apply(kelo_bench::WithRange);
