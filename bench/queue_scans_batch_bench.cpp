// A batch job from its end to its "capture-job" event (barcode extraction, queueing every scan,
// the write of pending.json, the event), against writing, flushing and renaming the same number
// of bytes in the same folder, measured in the same run. Counters: the plain write's time, the
// ratio, the size of pending.json and the bytes this process wrote for the job (/proc/self/io).
// A second benchmark gives each label a small logo graphic and measures the same batch with
// picture reading off, on with the capture's budget, and on without a budget.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "base/files.h"
#include "base/ids.h"
#include "capture/record_job.h"
#include "model/json_forms.h"
#include "queue_bench_support.h"
#include "state/shared_state.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

class NullEvents : public brimtrace::EventSink {
 public:
  void emit(std::string_view, std::string_view payload) override { last_size = payload.size(); }
  size_t last_size = 0;
};

// A 96 x 48 dot company logo as a ^GFA graphic: noise, so no barcode is found in it and its
// hex data does not compress.
std::string logo_graphic() {
  std::mt19937 rng(20261214);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string hex;
  for (int i = 0; i < 2 * 12 * 48; ++i) hex += kHex[std::uniform_int_distribution(0, 15)(rng)];
  return "^FO600,20^GFA,576,576,12," + hex + "^FS";
}

// Shipping labels of about 800 bytes with `per_label` barcodes each, and a logo if asked.
std::string batch(int64_t labels, int64_t per_label, bool logo = false) {
  const std::string graphic = logo ? logo_graphic() : "";
  std::string zpl;
  for (int64_t label = 0; label < labels; ++label) {
    zpl += "^XA" + graphic + "^CF0,30^FO20,20^FDShip to: Warehouse " + std::to_string(label) +
           ", Dock 4, Industrial Estate North^FS^FO20,60^FDOrder 55-" + std::to_string(label) +
           "^FS^FO20,100^GB760,2,2^FS";
    for (int64_t i = 0; i < per_label; ++i) {
      zpl += "^FO20," + std::to_string(120 + i * 110) + "^BY2^BCN,90,Y,N,N^FD" +
             std::to_string(100000000 + label * per_label + i) + "^FS";
    }
    zpl += "^FO20,700^A0N,24,24^FDHandle with care. Keep dry. Return address on the back.^FS^XZ\n";
  }
  return zpl;
}

uint64_t bytes_written_by_process() {
  std::ifstream io("/proc/self/io");
  std::string key;
  uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "wchar:") return value;
  }
  return 0;
}

// Args: labels, barcodes per label, scans already queued. Pictures are not read: this is the
// queue's cost (the separator boxes of these labels would be read otherwise).
void BM_BatchJobToEvent(benchmark::State& state) {
  ScratchDir dir;
  if (state.range(2) > 0) write_pending(dir.path(), state.range(2));
  auto loaded = brimtrace::SharedState::load(dir.path());
  if (!loaded) {
    state.SkipWithError("could not load the data directory");
    return;
  }
  brimtrace::SharedState shared = *loaded;
  const std::string zpl = batch(state.range(0), state.range(1));
  NullEvents events;
  double write_seconds = 0;
  double job_seconds = 0;
  uint64_t file_bytes = 0;
  uint64_t job_bytes_written = 0;
  for (auto _ : state) {
    const uint64_t written_before = bytes_written_by_process();
    const auto start = Clock::now();
    brimtrace::record_job(shared, events, "raw-proxy", "127.0.0.1:40000", zpl, true, std::nullopt,
                          std::nullopt, std::nullopt);
    job_seconds += std::chrono::duration<double>(Clock::now() - start).count();
    state.PauseTiming();
    job_bytes_written += bytes_written_by_process() - written_before;
    file_bytes = fs::file_size(dir.path() / "pending.json");
    // The same number of bytes written, flushed and renamed in the same folder.
    const std::string same_size(file_bytes, 'x');
    const auto write_start = Clock::now();
    if (!brimtrace::replace_file(dir.path() / "plain.json", same_size)) std::abort();
    write_seconds += std::chrono::duration<double>(Clock::now() - write_start).count();
    // Back to the queue the job started from.
    std::vector<std::string> ids;
    const std::string job_id = shared.jobs().front().id;
    for (const auto& scan : shared.pending()) {
      if (scan.sourceMetadata["jobId"] == job_id) ids.push_back(scan.id);
    }
    shared.remove_pending(ids);
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["scans"] = static_cast<double>(state.range(0) * state.range(1));
  state.counters["job_ms"] = job_seconds / n * 1e3;
  state.counters["write_ms"] = write_seconds / n * 1e3;
  state.counters["ratio"] = job_seconds / write_seconds;
  state.counters["pending_bytes"] = static_cast<double>(file_bytes);
  state.counters["bytes_written_per_job"] = static_cast<double>(job_bytes_written) / n;
}

BENCHMARK(BM_BatchJobToEvent)
    ->ArgNames({"labels", "per_label", "queued"})
    ->Args({1000, 5, 0})
    ->Args({200, 5, 20000})
    ->Args({1, 20000, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Args: labels, barcodes per label, picture reading (0 off, 1 on with the capture's 2 s budget,
// 2 on without a budget). Every label carries the logo. Counters: the job's time, the picture
// barcodes found (none: a logo holds none), whether the budget note was set.
void BM_BatchWithLogosToEvent(benchmark::State& state) {
  ScratchDir dir;
  auto loaded = brimtrace::SharedState::load(dir.path());
  if (!loaded) {
    state.SkipWithError("could not load the data directory");
    return;
  }
  brimtrace::SharedState shared = *loaded;
  const std::string zpl = batch(state.range(0), state.range(1), true);
  std::optional<brimtrace::PictureOptions> pictures;
  if (state.range(2) > 0) pictures.emplace();
  if (state.range(2) == 2) pictures->budget = std::chrono::hours(1);
  NullEvents events;
  double job_seconds = 0;
  bool budget_spent = false;
  size_t barcodes = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    brimtrace::record_job(shared, events, "raw-proxy", "127.0.0.1:40000", zpl, true, std::nullopt,
                          std::nullopt, pictures);
    job_seconds += std::chrono::duration<double>(Clock::now() - start).count();
    state.PauseTiming();
    const brimtrace::JobSummary job = shared.jobs().front();
    budget_spent = budget_spent || job.error.has_value();
    barcodes = job.barcodes.size();
    std::vector<std::string> ids;
    for (const auto& scan : shared.pending()) ids.push_back(scan.id);
    shared.remove_pending(ids);
    state.ResumeTiming();
  }
  state.counters["job_ms"] = job_seconds / static_cast<double>(state.iterations()) * 1e3;
  state.counters["barcodes"] = static_cast<double>(barcodes);
  state.counters["budget_note"] = budget_spent ? 1 : 0;
  state.counters["bytes"] = static_cast<double>(zpl.size());
}

BENCHMARK(BM_BatchWithLogosToEvent)
    ->ArgNames({"labels", "per_label", "pictures"})
    ->Args({1000, 5, 0})
    ->Args({1000, 5, 1})
    ->Args({1000, 5, 2})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
