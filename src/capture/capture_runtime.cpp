#include "capture/capture_runtime.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "base/files.h"
#include "base/host_address.h"
#include "base/log.h"
#include "base/sockets.h"
#include "base/text.h"
#include "capture/forward.h"
#include "capture/spool_watcher.h"
#include "capture/unexpected_exception.h"
#include "model/json_forms.h"

namespace brimtrace {

namespace fs = std::filesystem;

namespace {

std::vector<std::string> path_components(const fs::path& path) {
  std::vector<std::string> parts;
  for (const fs::path& part : path) {
    const std::string& text = part.native();
    // Empty parts come from trailing separators; "." inside a path names nothing new.
    if (text.empty() || (text == "." && !parts.empty())) continue;
    parts.push_back(text);
  }
  return parts;
}

}  // namespace

bool same_path(const fs::path& a, const fs::path& b) {
  return path_components(a) == path_components(b);
}

namespace {

// What capture runs, for the log: mode, addresses and folders.
std::string describe_capture(const AppConfig& settings, uint16_t raw_port,
                             const fs::path* capture_spool) {
  std::string text = "capture started: mode " + std::string(to_wire(settings.mode));
  if (raw_port != 0) {
    text += "; RAW listener on " + settings.listenAddr + " (port " + std::to_string(raw_port) + ")";
  }
  if (settings.mode == CaptureMode::SpoolFolder || settings.mode == CaptureMode::Both) {
    text += "; spool folder \"" + settings.spoolDir + "\"";
  }
  if (!is_blank(settings.forwardAddr)) {
    text += "; forwarding to " + settings.forwardAddr;
  } else if (!is_blank(settings.forwardPrinter)) {
    text += "; forwarding to CUPS queue " + settings.forwardPrinter;
  } else {
    text += "; not forwarding";
  }
  if (capture_spool != nullptr) text += "; capture spool " + path_text(*capture_spool);
  return text;
}

}  // namespace

Result<std::unique_ptr<CaptureRuntime>> CaptureRuntime::start(AppConfig settings, SharedState state,
                                                              EventSink& events,
                                                              const SystemPaths& paths,
                                                              CaptureTimings timings) {
  auto started = [&]() -> Result<std::unique_ptr<CaptureRuntime>> {
    std::shared_ptr<StopSignal> stop = TRY(StopSignal::create());
    // On any failure below, `runtime` goes out of scope before the caller hears of it, and its
    // destructor stops what was started, so the RAW port is free again by then.
    std::unique_ptr<CaptureRuntime> runtime(new CaptureRuntime(stop, timings));
    auto memory = std::make_shared<JobMemory>(timings.total_keep_limit);
    // One store of label formats for the session, as the printer has: a format sent on one
    // route is recalled on any. Those on non-volatile drives come back from the last session.
    auto formats = std::make_shared<StoredFormats>(state.data_dir() / kStoredFormatsFolder);
    // One set of picture readers for every route, so that many open jobs never mean many
    // readers each. Every route records through it.
    runtime->reading_ = std::make_shared<ReadingPool>(state, events, timings, stop, ReadingLimits{},
                                                      reader_program_path(), std::move(formats));
    auto reading = runtime->reading_;
    // Files the watchers handled but could not move away, remembered across restarts.
    auto handled = std::make_shared<HandledFiles>(state.data_dir() / kUnmovedSpoolFilesName);

    // Starts one route thread. Should its body throw, only that route ends, and visibly: its
    // failure is logged and recorded as a job of `source` named `label`.
    auto spawn = [&](std::string what, std::string source, std::string label,
                     auto body) -> Result<void> {
      try {
        runtime->handles_.emplace_back([what, source, label, state, &events, stop, timings,
                                        body = std::move(body)]() mutable {
          run_route_thread(what, state, events, source, label, *stop, timings.listing_retry, body);
        });
        return {};
      } catch (const std::system_error& e) {
        return std::unexpected(
            system_error("start capture thread for the " + what, e.code().value()));
      }
    };

    const bool raw = settings.mode == CaptureMode::RawProxy || settings.mode == CaptureMode::Both;
    const bool spool =
        settings.mode == CaptureMode::SpoolFolder || settings.mode == CaptureMode::Both;

    if (raw) {
      UniqueFd listener = TRY(bind_raw_listener(settings.listenAddr));
      if (!is_blank(settings.forwardAddr) &&
          forward_reaches_listener(settings.forwardAddr, listener.get())) {
        return fail(kForwardLoopError);
      }
      runtime->raw_port_ = port_of(
          TRY(local_address(listener.get(), "RAW capture listener " + settings.listenAddr)));
      runtime->connections_ = std::make_shared<RawConnections>(stop, memory, reading);
      TRY(spawn("RAW listener " + settings.listenAddr, kSourceRawProxy, "listener",
                [listener = std::move(listener), settings, state, &events,
                 connections = runtime->connections_, timings]() mutable {
                  raw_proxy_loop(listener, settings, state, events, connections, timings);
                }));
    }

    if (spool) {
      // A relative (or empty) spoolDir is watched as given and fails visibly there; nothing is
      // created relative to the working directory.
      if (fs::path(settings.spoolDir).is_absolute()) {
        TRY_CONTEXT(make_directories(settings.spoolDir),
                    "create spool capture directory " + settings.spoolDir);
      }
      TRY(spawn("spool watcher for " + settings.spoolDir, kSourceSpoolFolder, settings.spoolDir,
                [settings, state, &events, stop, timings, memory, reading, handled]() mutable {
                  spool_folder_loop_reading(settings, state, events, *stop,
                                            WatchedFolder{.handled = handled}, timings, memory,
                                            reading);
                }));
    }

    // Watched for as long as capture runs, though it may not be there yet: installing the capture
    // printer makes it, and removing the printer takes it away (the watcher follows both).
    const bool capture_spool = !same_path(paths.capture_spool, settings.spoolDir);
    if (capture_spool) {
      const std::string folder = path_text(paths.capture_spool);
      TRY(spawn("capture-spool watcher for " + folder, kSourceSpoolFolder, folder,
                [settings, state, &events, stop, timings, memory, reading, handled,
                 folder = paths.capture_spool]() mutable {
                  spool_folder_loop_reading(settings, state, events, *stop,
                                            WatchedFolder{.path = folder,
                                                          .source = kSourceCupsOriginal,
                                                          .kind = SpoolFolderKind::CaptureSpool,
                                                          .handled = handled},
                                            timings, memory, reading);
                }));
    }

    if (runtime->handles_.empty()) return fail(kNoCaptureRouteError);
    // Named when it is there now; its watcher says when it comes later.
    std::error_code ec;
    const bool spool_there = capture_spool && fs::is_directory(paths.capture_spool, ec);
    log_info(describe_capture(settings, runtime->raw_port_,
                              spool_there ? &paths.capture_spool : nullptr));
    runtime->announced_ = true;
    return runtime;
  }();
  if (!started) log_error("capture did not start", started.error());
  return started;
}

CaptureRuntime::~CaptureRuntime() { stop(); }

void CaptureRuntime::stop() {
  if (stopped_) return;
  stopped_ = true;
  stop_->request();

  // Past the grace, whatever still waits on a printer, a client or lp is cut off, so that stop
  // never waits on a peer for longer than that.
  std::mutex mutex;
  std::condition_variable changed;
  bool finished = false;
  size_t cut_off = 0;
  std::optional<std::thread> cutter;
  try {
    cutter.emplace([&] {
      std::unique_lock lock(mutex);
      if (changed.wait_for(lock, timings_.stop_grace, [&] { return finished; })) return;
      lock.unlock();
      stop_->cut_off();
      const size_t forced = connections_ ? connections_->cut_off() : 0;
      lock.lock();
      cut_off = forced;
    });
  } catch (const std::system_error& e) {
    // Without a thread to wait out the grace, cut off at once rather than risk waiting for ever.
    log_error("wait out the capture stop grace",
              system_error("start a thread for the stop grace", e.code().value()));
    stop_->cut_off();
    if (connections_) cut_off = connections_->cut_off();
  }
  for (std::thread& handle : handles_) {
    if (handle.joinable()) handle.join();
  }
  if (connections_) connections_->wait_until_closed();
  // Last: the routes hand jobs over until they end. Reading ends at the stop signal, so what is
  // still queued is recorded at once.
  if (reading_) reading_->stop();
  if (cutter) {
    {
      std::lock_guard lock(mutex);
      finished = true;
    }
    changed.notify_all();
    cutter->join();
  }
  if (!announced_) return;  // a start that failed half-way: its failure is what the log shows
  if (cut_off == 0) {
    log_info("capture stopped");
  } else {
    log_info("capture stopped; " + std::to_string(cut_off) +
             (cut_off == 1 ? " RAW connection was" : " RAW connections were") +
             " still in a job after the stop grace and cut off");
  }
}

}  // namespace brimtrace
