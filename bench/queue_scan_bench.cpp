// Cost of queueing one scan with 1,000 and 10,000 events already pending. Every call rewrites
// pending.json, so the cost grows with the queue.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/files.h"
#include "base/ids.h"
#include "model/json_forms.h"
#include "scratch_dir.h"
#include "state/shared_state.h"

namespace {

namespace fs = std::filesystem;

// Writes a queue of `count` events the way the program stores it, so that load starts with them.
void write_pending(const fs::path& dir, int64_t count) {
  brimtrace::ordered_json events = brimtrace::ordered_json::array();
  for (int64_t i = 0; i < count; ++i) {
    brimtrace::ScanEvent event;
    event.id = brimtrace::new_uuid();
    event.rawValue = "0001234567" + std::to_string(i);
    event.format = "CODE_128";
    event.capturedAt = "2026-12-14T13:00:00.000+00:00";
    event.source = "raw-proxy";
    event.sourceMetadata = {{"jobId", brimtrace::new_uuid()},
                            {"label", "Job " + std::to_string(i)}};
    events.push_back(brimtrace::to_json(event));
  }
  if (!brimtrace::replace_file(dir / "pending.json", brimtrace::pretty(events))) std::abort();
}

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
