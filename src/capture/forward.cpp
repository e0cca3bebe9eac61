#include "capture/forward.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <chrono>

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
  // Writes have no time limit: a printer that is slow to take a job still gets all of it.
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    const int err = errno;
    return connect_failed("make the connection to " + target + " blocking", err);
  }
  return fd;
}

Result<void> write_forward(int fd, std::string_view bytes, std::string_view printer) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL: a printer that closed the connection is an error of this job, not a signal
    // that ends the program.
    ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      const int err = errno;  // before building the message, which may allocate
      return fail("forward write failed", system_error("send to " + std::string(printer), err));
    }
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
  return {};
}

ForwardOutcome forward_to_address(std::string_view forward_addr, std::string_view bytes,
                                  std::chrono::milliseconds timeout) {
  auto connection = connect_forward(forward_addr, timeout);
  if (!connection) return forward_failed(std::move(connection).error());
  if (auto written = write_forward(connection->get(), bytes, forward_addr); !written) {
    return forward_failed(std::move(written).error());
  }
  return {true, std::nullopt, std::nullopt};
}

// lp translates its messages from the desktop's locale; the C locale keeps job texts and logs in
// one wording whatever the desktop's language.
constexpr std::string_view kLpEnvironment[] = {"LC_ALL=C"};

ForwardOutcome forward_to_system_printer(const std::string& queue, std::string_view bytes) {
  const std::string command = "lp -d " + queue;
  auto result = run_child("lp", {"-d", queue, "-o", "raw", "-t", kLpJobTitle},
                          {.input = bytes,
                           .out = ChildStream::Discard,
                           .err = ChildStream::Capture,
                           .environment = kLpEnvironment});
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

}  // namespace brimtrace
