/*
 * Runs a real capture runtime inside a test and gives the test ways to feed it and observe it. The
 * harness loads state from a temporary directory, starts the runtime on it and reads results back
 * from the recorded events. The free helpers prepare spool files and poll conditions, and the log
 * capture points descriptor 2 at a file for its lifetime.
 */
#include "capture/capture_harness.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <stdexcept>
#include <thread>

namespace brimtrace::testing {

namespace {

SharedState load_state(const std::filesystem::path& dir) {
  auto state = SharedState::load(dir);
  if (!state) throw std::runtime_error("load state: " + state.error().chain());
  return std::move(*state);
}

}  // namespace

// Member order matters: `tmp_` must exist before `state_` loads from it, and `runtime_`, declared
// last, is destroyed before the state and events it was started with.
CaptureHarness::CaptureHarness(AppConfig settings, std::filesystem::path capture_spool,
                               CaptureTimings timings)
    : state_(load_state(tmp_.path() / "data")) {
  if (settings.listenAddr == kDefaultListenAddr) settings.listenAddr = "127.0.0.1:0";
  SystemPaths paths;
  paths.capture_spool = capture_spool.empty() ? tmp_.path() / "no-capture-spool" : capture_spool;
  auto runtime = CaptureRuntime::start(std::move(settings), state_, events_, paths, timings);
  if (!runtime) throw std::runtime_error("start capture: " + runtime.error().chain());
  runtime_ = std::move(*runtime);
}

std::vector<ordered_json> CaptureHarness::jobs(size_t count, int timeout_ms) const {
  // A timeout is not reported here, so callers must check the size of the result.
  events_.wait_for(count, timeout_ms);
  std::vector<ordered_json> jobs;
  for (const auto& event : events_.events()) {
    if (event.name == "capture-job") jobs.push_back(ordered_json::parse(event.payload));
  }
  return jobs;
}

std::vector<ordered_json> CaptureHarness::stop_and_jobs() {
  runtime_->stop();
  return jobs();
}

void write_settled(const std::filesystem::path& path, const std::string& bytes) {
  const std::filesystem::path part = path.string() + ".part";
  write_text(part, bytes);
  timespec old[2] = {{::time(nullptr) - 60, 0}, {::time(nullptr) - 60, 0}};
  ::utimensat(AT_FDCWD, part.c_str(), old, 0);
  // Renaming within one folder is atomic and keeps the backdated time, so a watcher never sees
  // `a.zpl` half written, only `a.zpl.part`.
  std::filesystem::rename(part, path);
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    // Checked only after `done` fails, so even a zero timeout tests the condition once.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

CapturedLog::CapturedLog() {
  UniqueFd file(
      ::open((tmp_.path() / "log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  saved_stderr_ = UniqueFd(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0));
  // `dup2` comes last, so a throw leaves standard error untouched; on success descriptor 2 keeps
  // the log open after `file` closes.
  if (!file || !saved_stderr_ || ::dup2(file.get(), STDERR_FILENO) < 0) {
    throw std::runtime_error("redirect standard error");
  }
}

CapturedLog::~CapturedLog() { ::dup2(saved_stderr_.get(), STDERR_FILENO); }

std::string CapturedLog::text() const { return read_text(tmp_.path() / "log"); }

}  // namespace brimtrace::testing
