#include "capture/forward.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstring>
#include <memory>

#include "base/child_process.h"
#include "base/text.h"
#include "capture/job_error.h"

namespace brimtrace {

namespace {

constexpr const char* kInvalidAddressReason = "invalid socket address syntax";

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

std::optional<uint16_t> parse_port(std::string_view text) {
  unsigned value = 0;
  if (text.empty() || text.size() > 5) return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

// Only literal addresses: a printer's address is configured, never looked up, so a host name is
// an error rather than a DNS query on every job.
std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  SocketAddress address;
  if (text.starts_with('[')) {
    size_t close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    std::string host(text.substr(1, close - 1));
    auto port = parse_port(text.substr(close + 2));
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address.storage);
    if (!port || ::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) != 1) return std::nullopt;
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(*port);
    address.length = sizeof(sockaddr_in6);
    return address;
  }
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string host(text.substr(0, colon));
  auto port = parse_port(text.substr(colon + 1));
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address.storage);
  if (!port || ::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) != 1) return std::nullopt;
  v4->sin_family = AF_INET;
  v4->sin_port = htons(*port);
  address.length = sizeof(sockaddr_in);
  return address;
}

std::string_view trim_space(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// "forward connect failed" over what failed and why; the job shows the phrase and the reason.
std::unexpected<Error> connect_failed(std::string operation, int err) {
  return fail("forward connect failed", system_error(std::move(operation), err));
}

// Waits for a non-blocking connect to finish, at most `timeout` in total.
Result<void> finish_connect(int fd, const std::string& target, std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return connect_failed("connect to " + target, ETIMEDOUT);
    pollfd pfd{fd, POLLOUT, 0};
    int ready = ::poll(&pfd, 1, static_cast<int>(left));
    if (ready < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      return connect_failed("wait for the connection to " + target, err);
    }
    if (ready == 0) continue;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
      err = errno;
      return connect_failed("read the connect result for " + target, err);
    }
    if (err != 0) return connect_failed("connect to " + target, err);
    return {};
  }
}

constexpr size_t kFileChunk = 256 * 1024;

ForwardOutcome run_lp(const std::string& queue, ChildOptions options);

// A failed forward: the job shows "{phrase}: {the system's reason}", the log the whole story.
ForwardOutcome forward_failed(Error failure) {
  std::string text = job_error_text(failure);
  return {false, std::move(text), std::move(failure)};
}

// A failed forward whose job text is fixed as given, with `cause` kept for the log.
ForwardOutcome forward_failed(std::string text, Error cause) {
  Error failure(text, std::move(cause));
  return {false, std::move(text), std::move(failure)};
}

}  // namespace

std::string socket_address_text(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    return "[" + std::string(text) + "]:" + std::to_string(ntohs(v6.sin6_port));
  }
  const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
  ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(v4.sin_port));
}

Result<UniqueFd> connect_forward(std::string_view forward_addr, std::chrono::milliseconds timeout) {
  auto address = parse_socket_address(forward_addr);
  const std::string target(forward_addr);
  if (!address) {
    return fail("invalid forward address",
                Error("parse \"" + target + "\"", Error(kInvalidAddressReason)));
  }

  UniqueFd fd(::socket(address->storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) {
    const int err = errno;
    return connect_failed("open a socket for " + target, err);
  }
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address->storage), address->length) !=
      0) {
    const int err = errno;
    if (err != EINPROGRESS && err != EINTR) return connect_failed("connect to " + target, err);
    TRY(finish_connect(fd.get(), target, timeout));
  }
  // The socket stays non-blocking: every write waits in poll, bounded by the stall limit and
  // woken by stop.
  return fd;
}

namespace {

bool is_wildcard(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET6) {
    return IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6&>(address).sin6_addr);
  }
  return reinterpret_cast<const sockaddr_in&>(address).sin_addr.s_addr == htonl(INADDR_ANY);
}

uint16_t port_of(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  }
  return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
}

// The same host address, an IPv4 address matching its IPv4-mapped IPv6 form too.
bool same_host(const sockaddr* a, const sockaddr_storage& b) {
  auto v4_of = [](const sockaddr* s, in_addr& out) {
    if (s->sa_family == AF_INET) {
      out = reinterpret_cast<const sockaddr_in*>(s)->sin_addr;
      return true;
    }
    const auto& v6 = reinterpret_cast<const sockaddr_in6*>(s)->sin6_addr;
    if (s->sa_family == AF_INET6 && IN6_IS_ADDR_V4MAPPED(&v6)) {
      std::memcpy(&out, &v6.s6_addr[12], sizeof out);
      return true;
    }
    return false;
  };
  const auto* other = reinterpret_cast<const sockaddr*>(&b);
  in_addr x{}, y{};
  if (v4_of(a, x) && v4_of(other, y)) return x.s_addr == y.s_addr;
  if (a->sa_family == AF_INET6 && other->sa_family == AF_INET6) {
    return IN6_ARE_ADDR_EQUAL(&reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr,
                              &reinterpret_cast<const sockaddr_in6&>(b).sin6_addr);
  }
  return false;
}

// Whether `address` is one of this machine's: loopback, or on one of its interfaces.
bool is_local_host(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    const uint32_t host = ntohl(reinterpret_cast<const sockaddr_in&>(address).sin_addr.s_addr);
    if ((host >> 24) == 127) return true;
  } else if (IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6&>(address).sin6_addr)) {
    return true;
  }
  if (is_wildcard(address)) return true;  // connecting to 0.0.0.0 reaches this machine
  ifaddrs* found = nullptr;
  if (::getifaddrs(&found) != 0) return false;
  std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> interfaces(found, &::freeifaddrs);
  for (const ifaddrs* i = interfaces.get(); i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr != nullptr && same_host(i->ifa_addr, address)) return true;
  }
  return false;
}

}  // namespace

bool forward_reaches_listener(std::string_view forward_addr, int listener) {
  auto target = parse_socket_address(forward_addr);
  if (!target) return false;
  sockaddr_storage bound{};
  socklen_t size = sizeof bound;
  if (::getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &size) != 0) return false;
  if (port_of(bound) != port_of(target->storage)) return false;
  if (is_wildcard(bound)) return is_local_host(target->storage);
  return same_host(reinterpret_cast<const sockaddr*>(&bound), target->storage) ||
         (is_wildcard(target->storage) && is_local_host(bound));
}

ForwardLimits forward_limits(const CaptureTimings& timings, int cut_off_fd) {
  return {timings.connect, timings.forward_stall, timings.lp_no_progress, cut_off_fd};
}

Result<void> write_forward(int fd, std::string_view bytes, std::string_view printer,
                           const ForwardLimits& limits) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL: a printer that closed the connection is an error of this job, not a signal
    // that ends the program.
    ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent >= 0) {
      bytes.remove_prefix(static_cast<size_t>(sent));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      const int err = errno;  // before building the message, which may allocate
      return fail("forward write failed", system_error("send to " + std::string(printer), err));
    }
    // A paused printer that resumes within the stall limit still gets the whole job.
    pollfd fds[2] = {{fd, POLLOUT, 0}, {limits.cut_off_fd, POLLIN, 0}};
    const nfds_t count = limits.cut_off_fd >= 0 ? 2 : 1;
    const int ready =
        ::poll(fds, count, static_cast<int>(std::min<int64_t>(limits.stall.count(), INT_MAX)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      return fail("forward write failed",
                  system_error("wait to send to " + std::string(printer), err));
    }
    if (count == 2 && fds[1].revents != 0) return fail(kStoppedMidJobError);
    if (ready == 0) {
      return fail("forward stalled: the printer accepted no data for " +
                  duration_text(limits.stall));
    }
  }
  return {};
}

ForwardOutcome forward_to_address(std::string_view forward_addr, std::string_view bytes,
                                  std::chrono::milliseconds timeout) {
  ForwardLimits limits;
  limits.connect = timeout;
  return forward_to_address(forward_addr, bytes, limits);
}

ForwardOutcome forward_to_address(std::string_view forward_addr, std::string_view bytes,
                                  const ForwardLimits& limits) {
  auto connection = connect_forward(forward_addr, limits.connect);
  if (!connection) return forward_failed(std::move(connection).error());
  if (auto written = write_forward(connection->get(), bytes, forward_addr, limits); !written) {
    return forward_failed(std::move(written).error());
  }
  return {true, std::nullopt, std::nullopt};
}

ForwardOutcome forward_file_to_address(std::string_view forward_addr, int file,
                                       const ForwardLimits& limits) {
  auto connection = connect_forward(forward_addr, limits.connect);
  if (!connection) return forward_failed(std::move(connection).error());
  std::string buffer(kFileChunk, '\0');
  for (;;) {
    ssize_t got = ::read(file, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      return forward_failed(Error("spool file read failed", system_error("read spool file", err)));
    }
    if (got == 0) return {true, std::nullopt, std::nullopt};
    std::string_view chunk(buffer.data(), static_cast<size_t>(got));
    if (auto written = write_forward(connection->get(), chunk, forward_addr, limits); !written) {
      return forward_failed(std::move(written).error());
    }
  }
}

ForwardOutcome forward_to_system_printer(const std::string& queue, std::string_view bytes,
                                         const ForwardLimits& limits) {
  return run_lp(queue, {.input = bytes,
                        .out = ChildStream::Discard,
                        .err = ChildStream::Capture,
                        .no_progress_limit = limits.lp_no_progress,
                        .cancel_fd = limits.cut_off_fd});
}

ForwardOutcome forward_file_to_system_printer(const std::string& queue, int file,
                                              const ForwardLimits& limits) {
  return run_lp(queue, {.input_file = file,
                        .out = ChildStream::Discard,
                        .err = ChildStream::Capture,
                        .no_progress_limit = limits.lp_no_progress,
                        .cancel_fd = limits.cut_off_fd});
}

namespace {

// lp translates its messages from the desktop's locale; the C locale keeps job texts and logs in
// one wording whatever the desktop's language.
constexpr std::string_view kLpEnvironment[] = {"LC_ALL=C"};

ForwardOutcome run_lp(const std::string& queue, ChildOptions options) {
  options.environment = kLpEnvironment;
  const std::string command = "lp -d " + queue;
  auto result = run_child("lp", {"-d", queue, "-o", "raw", "-t", kLpJobTitle}, options);
  if (!result) {
    const ChildFailure& failure = result.error();
    // The job texts carry the system's reason only; the log gets the command as well.
    Error cause(command, failure.error);
    switch (failure.kind) {
      case ChildFailure::Kind::NotFound:
        return forward_failed("CUPS client tools are missing; install cups-client", cause);
      case ChildFailure::Kind::StartFailed:
      case ChildFailure::Kind::InputFailed:
        return forward_failed(Error("forward to CUPS printer failed", cause));
      case ChildFailure::Kind::WaitFailed:
        return forward_failed(Error("CUPS forward failed", cause));
      case ChildFailure::Kind::TimedOut:
        return forward_failed("CUPS forward failed: lp " + failure.error.message(), cause);
      case ChildFailure::Kind::Cancelled:
        return forward_failed(kStoppedMidJobError, cause);
    }
  }
  if (!result->success()) {
    std::string status = result->exited ? "exited with status " + std::to_string(result->status)
                                        : "was ended by a signal";
    return forward_failed(
        "CUPS forward failed: " + std::string(trim_space(utf8_lossy(result->err))),
        Error(command + " " + status));
  }
  return {true, std::nullopt, std::nullopt};
}

}  // namespace

}  // namespace brimtrace
