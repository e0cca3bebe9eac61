#include "capture/capture_runtime.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "capture/forward.h"
#include "capture/spool_watcher.h"
#include "capture/unexpected_exception.h"
#include "model/json_forms.h"

namespace brimtrace {

namespace fs = std::filesystem;

namespace {

// Bursts of label clients, and clients waiting while every connection slot is taken, must queue
// rather than be refused: the largest backlog there is, which the kernel caps at somaxconn.
constexpr int kListenBacklog = INT_MAX;

uint16_t local_port(int fd) {
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return 0;
  if (address.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  }
  return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
}

Result<void> set_non_blocking(int fd, const std::string& listen_addr) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    const int err = errno;
    return std::unexpected(
        system_error("make RAW capture listener " + listen_addr + " non-blocking", err));
  }
  return {};
}

std::string address_text(const addrinfo& ai) {
  sockaddr_storage address{};
  std::memcpy(&address, ai.ai_addr, std::min<size_t>(ai.ai_addrlen, sizeof address));
  return socket_address_text(address);
}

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

Result<UniqueFd> bind_raw_listener(const std::string& listen_addr) {
  const std::string context = "bind RAW capture listener " + listen_addr;
  size_t colon = listen_addr.rfind(':');
  if (colon == std::string::npos) return fail(context, Error("invalid socket address"));
  std::string host = listen_addr.substr(0, colon);
  std::string port = listen_addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    const int err = errno;
    const std::string resolving = "resolve " + listen_addr;
    return fail(context, rc == EAI_SYSTEM ? system_error(resolving, err)
                                          : Error(resolving, Error(::gai_strerror(rc))));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);

  Error last("no address to bind");
  for (const addrinfo* ai = addresses.get(); ai != nullptr; ai = ai->ai_next) {
    const std::string address = address_text(*ai);
    UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
    if (!fd) {
      const int err = errno;
      last = system_error("open a socket for " + address, err);
      continue;
    }
    int on = 1;
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
      const int err = errno;
      // Binding still works; only a quick restart of capture may find the port taken a while.
      log_warning(context, system_error("set SO_REUSEADDR on " + address, err));
    }
    if (::bind(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
      const int err = errno;
      last = system_error("bind " + address, err);
      continue;
    }
    if (::listen(fd.get(), kListenBacklog) != 0) {
      const int err = errno;
      last = system_error("listen on " + address, err);
      continue;
    }
    // Accepting must never block the listener thread, or it could not see the stop signal.
    TRY(set_non_blocking(fd.get(), listen_addr));
    return fd;
  }
  return fail(context, last);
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
      runtime->raw_port_ = local_port(listener.get());
      runtime->connections_ = std::make_shared<RawConnections>(stop, memory);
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
                [settings, state, &events, stop, timings, memory]() mutable {
                  spool_folder_loop(settings, state, events, *stop, std::nullopt,
                                    kSourceSpoolFolder, false, timings, memory);
                }));
    }

    std::error_code ec;
    bool capture_spool = fs::is_directory(paths.capture_spool, ec) &&
                         !same_path(paths.capture_spool, settings.spoolDir);
    // The capture spool is closed to all but the account that installed the capture printer; for
    // any other it is as absent, rather than a listing failure every second.
    if (capture_spool && ::access(paths.capture_spool.c_str(), R_OK | W_OK | X_OK) != 0) {
      log_info("capture spool " + path_text(paths.capture_spool) +
               " belongs to another account: not watched");
      capture_spool = false;
    }
    // Absent is the normal case before the capture printer is installed; anything else is odd.
    if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
      log_warning("capture spool not watched",
                  Error("look at " + path_text(paths.capture_spool), Error(ec.message())));
    }
    if (capture_spool) {
      const std::string folder = path_text(paths.capture_spool);
      TRY(spawn("capture-spool watcher for " + folder, kSourceSpoolFolder, folder,
                [settings, state, &events, stop, timings, memory,
                 folder = paths.capture_spool]() mutable {
                  spool_folder_loop(settings, state, events, *stop, folder, kSourceCupsOriginal,
                                    true, timings, memory);
                }));
    }

    if (runtime->handles_.empty()) return fail(kNoCaptureRouteError);
    log_info(describe_capture(settings, runtime->raw_port_,
                              capture_spool ? &paths.capture_spool : nullptr));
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
