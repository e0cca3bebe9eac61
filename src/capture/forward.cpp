#include "capture/forward.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <chrono>

#include "base/text.h"
#include "base/child_process.h"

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

std::unexpected<Error> connect_failed(int err) {
  return fail("forward connect failed: " + errno_text(err));
}

// Waits for a non-blocking connect to finish, at most the forward timeout in total.
Result<void> finish_connect(int fd) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(kForwardConnectTimeoutMs);
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return connect_failed(ETIMEDOUT);
    pollfd pfd{fd, POLLOUT, 0};
    int ready = ::poll(&pfd, 1, static_cast<int>(left));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return connect_failed(errno);
    }
    if (ready == 0) continue;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return connect_failed(errno);
    if (err != 0) return connect_failed(err);
    return {};
  }
}

}  // namespace

Result<UniqueFd> connect_forward(std::string_view forward_addr) {
  auto address = parse_socket_address(forward_addr);
  if (!address) return fail(std::string("invalid forward address: ") + kInvalidAddressReason);

  UniqueFd fd(::socket(address->storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return connect_failed(errno);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address->storage), address->length) !=
      0) {
    if (errno != EINPROGRESS && errno != EINTR) return connect_failed(errno);
    if (auto connected = finish_connect(fd.get()); !connected) return std::unexpected(connected.error());
  }
  // Writes have no time limit: a printer that is slow to take a job still gets all of it.
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return connect_failed(errno);
  return fd;
}

Result<void> write_forward(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL: a printer that closed the connection is an error of this job, not a signal
    // that ends the program.
    ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return fail("forward write failed: " + errno_text(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
  return {};
}

ForwardOutcome forward_to_address(std::string_view forward_addr, std::string_view bytes) {
  auto connection = connect_forward(forward_addr);
  if (!connection) return {false, connection.error().message()};
  if (auto written = write_forward(connection->get(), bytes); !written) {
    return {false, written.error().message()};
  }
  return {true, std::nullopt};
}

ForwardOutcome forward_to_system_printer(const std::string& queue, std::string_view bytes) {
  auto result = run_child("lp", {"-d", queue, "-o", "raw", "-t", kLpJobTitle},
                          {.input = bytes, .out = ChildStream::Discard, .err = ChildStream::Capture});
  if (!result) {
    const ChildFailure& failure = result.error();
    switch (failure.kind) {
      case ChildFailure::Kind::NotFound:
        return {false, "CUPS client tools are missing; install cups-client"};
      case ChildFailure::Kind::StartFailed:
      case ChildFailure::Kind::InputFailed:
        return {false, "forward to CUPS printer failed: " + failure.error.message()};
      case ChildFailure::Kind::WaitFailed:
        return {false, "CUPS forward failed: " + failure.error.message()};
    }
  }
  if (!result->success()) return {false, "CUPS forward failed: " + std::string(trim_space(utf8_lossy(result->err)))};
  return {true, std::nullopt};
}

}  // namespace brimtrace
