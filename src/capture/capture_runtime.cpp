#include "capture/capture_runtime.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "capture/spool_watcher.h"
#include "base/files.h"

namespace brimtrace {

namespace fs = std::filesystem;

namespace {

// Bursts of label clients must queue rather than be refused; the kernel caps it at somaxconn.
constexpr int kListenBacklog = 4096;

uint16_t local_port(int fd) {
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return 0;
  if (address.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  }
  return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
}

Result<void> set_non_blocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    return std::unexpected(system_error(errno));
  }
  return {};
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
    return fail(context, rc == EAI_SYSTEM ? system_error(errno) : Error(::gai_strerror(rc)));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);

  Error last("no address to bind");
  for (const addrinfo* ai = addresses.get(); ai != nullptr; ai = ai->ai_next) {
    UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
    if (!fd) {
      last = system_error(errno);
      continue;
    }
    int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0 ||
        ::listen(fd.get(), kListenBacklog) != 0) {
      last = system_error(errno);
      continue;
    }
    // Accepting must never block the listener thread, or it could not see the stop flag.
    if (auto made = set_non_blocking(fd.get()); !made) return std::unexpected(made.error());
    return fd;
  }
  return fail(context, last);
}

Result<std::unique_ptr<CaptureRuntime>> CaptureRuntime::start(AppConfig settings, SharedState state,
                                                              EventSink& events,
                                                              const SystemPaths& paths) {
  std::unique_ptr<CaptureRuntime> runtime(new CaptureRuntime());
  const std::atomic<bool>& stop = runtime->stop_;

  // A capture thread that throws ends alone; it must not take the process with it.
  auto spawn = [&runtime](auto body) -> Result<void> {
    try {
      runtime->handles_.emplace_back([body = std::move(body)]() mutable {
        try {
          body();
        } catch (...) {
        }
      });
      return {};
    } catch (const std::system_error& e) {
      runtime->stop();
      return fail("start capture thread", system_error(e.code().value()));
    }
  };

  const bool raw = settings.mode == CaptureMode::RawProxy || settings.mode == CaptureMode::Both;
  const bool spool =
      settings.mode == CaptureMode::SpoolFolder || settings.mode == CaptureMode::Both;

  if (raw) {
    auto listener = bind_raw_listener(settings.listenAddr);
    if (!listener) return std::unexpected(listener.error());
    auto connections = RawConnections::create();
    if (!connections) return std::unexpected(connections.error());
    runtime->raw_port_ = local_port(listener->get());
    runtime->connections_ = *connections;
    auto started = spawn([listener = std::move(*listener), settings, state, &events, &stop,
                          connections = *connections]() mutable {
      raw_proxy_loop(std::move(listener), std::move(settings), std::move(state), events, stop,
                     std::move(connections));
    });
    if (!started) return std::unexpected(started.error());
  }

  if (spool) {
    // An empty spoolDir is watched as given (and fails visibly there); nothing to create.
    if (!settings.spoolDir.empty()) {
      if (auto made = make_directories(settings.spoolDir); !made) {
        runtime->stop();  // frees the RAW port before the caller hears of the failure
        return fail("create spool capture directory " + settings.spoolDir, made.error());
      }
    }
    auto started = spawn([settings, state, &events, &stop]() mutable {
      spool_folder_loop(std::move(settings), std::move(state), events, stop, std::nullopt,
                        kSourceSpoolFolder, false);
    });
    if (!started) return std::unexpected(started.error());
  }

  std::error_code ec;
  if (fs::is_directory(paths.capture_spool, ec) &&
      !same_path(paths.capture_spool, settings.spoolDir)) {
    auto started = spawn([settings, state, &events, &stop, folder = paths.capture_spool]() mutable {
      spool_folder_loop(std::move(settings), std::move(state), events, stop, folder,
                        kSourceCupsOriginal, true);
    });
    if (!started) return std::unexpected(started.error());
  }

  if (runtime->handles_.empty()) return fail(kNoCaptureRouteError);
  return runtime;
}

CaptureRuntime::~CaptureRuntime() { stop(); }

void CaptureRuntime::stop() {
  if (stopped_) return;
  stopped_ = true;
  stop_.store(true, std::memory_order_seq_cst);
  if (connections_) connections_->begin_stop();
  for (std::thread& handle : handles_) {
    if (handle.joinable()) handle.join();
  }
  if (connections_) connections_->wait_until_closed(kRawStopGrace);
}

}  // namespace brimtrace
