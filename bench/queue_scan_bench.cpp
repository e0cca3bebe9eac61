// Cost of queueing one scan with 1,000 and 10,000 events already pending. Every call rewrites
// pending.json, so the cost grows with the queue.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/files.h"
#include "base/ids.h"
#include "model/json_forms.h"
#include "queue_bench_support.h"
#include "state/shared_state.h"

namespace {

namespace fs = std::filesystem;

void BM_QueueScan(benchmark::State& state) {
  ScratchDir dir;
  write_pending(dir.path(), state.range(0));
  auto loaded = brimtrace::SharedState::load(dir.path());
  if (!loaded || loaded->pending_count() != static_cast<size_t>(state.range(0))) {
    state.SkipWithError("could not load the pre-filled queue");
    return;
  }
  brimtrace::SharedState shared = *loaded;
  const std::string job_id = brimtrace::new_uuid();
  for (auto _ : state) {
    auto event = shared.queue_scan("5901234123457", "EAN_13", "raw-proxy", job_id, "Job");
    // Keep the queue at its size; the removal is not what is measured.
    state.PauseTiming();
    shared.remove_pending({event.id});
    state.ResumeTiming();
  }
}

BENCHMARK(BM_QueueScan)->ArgName("pending")->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
