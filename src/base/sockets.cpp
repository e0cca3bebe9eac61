#include "base/sockets.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <utility>

#include "base/call_failed.h"

namespace brimtrace {

Result<UniqueFd> open_socket(int family, int type, int protocol, std::string_view name) {
  // Setting close-on-exec in the same call leaves no moment in which another thread could fork and
  // exec with the descriptor open.
  UniqueFd fd(::socket(family, type | SOCK_CLOEXEC, protocol));
  if (!fd) {
    const int err = errno;
    return call_failed("open a socket for", name, err);
  }
  return fd;
}

Result<void> set_socket_option(int fd, int level, int option, std::string_view option_name,
                               int value, std::string_view name) {
  if (::setsockopt(fd, level, option, &value, sizeof value) != 0) {
    const int err = errno;
    return call_failed("set " + std::string(option_name) + " on", name, err);
  }
  return {};
}

Result<void> bind_socket(int fd, const sockaddr* address, socklen_t size, std::string_view name) {
  if (::bind(fd, address, size) != 0) {
    const int err = errno;
    return call_failed("bind", name, err);
  }
  return {};
}

Result<void> listen_socket(int fd, int backlog, std::string_view name) {
  if (::listen(fd, backlog) != 0) {
    const int err = errno;
    return call_failed("listen on", name, err);
  }
  return {};
}

Result<bool> start_connect(int fd, const sockaddr* address, socklen_t size, std::string_view name) {
  if (::connect(fd, address, size) == 0) return true;
  // Calling connect again after EINTR would not restart it, so the caller waits for the outcome
  // just as for EINPROGRESS.
  const int err = errno;
  // An interrupted connect goes on in the background, like one that is in progress.
  if (err == EINPROGRESS || err == EINTR) return false;
  return call_failed("connect to", name, err);
}

Result<int> socket_error(int fd, std::string_view name) {
  int pending = 0;
  socklen_t size = sizeof pending;
  // A failure of getsockopt itself is the error; the connect's outcome is the value. Reading
  // SO_ERROR also clears it, so a second call no longer reports the same failure.
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &size) != 0) {
    const int err = errno;
    return call_failed("read the connect result for", name, err);
  }
  return pending;
}

Result<sockaddr_storage> local_address(int fd, std::string_view name) {
  // sockaddr_storage has room for an address of any family, so the caller can look at ss_family
  // afterwards.
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    const int err = errno;
    return call_failed("read the address of", name, err);
  }
  return address;
}

namespace {

// Failures that belong to one vanished client rather than to the listener (see accept(2)).
bool is_client_accept_error(int err) {
  // Linux hands network errors already pending on the new connection to accept, so these say
  // nothing about the listener. EINTR is here too: the caller simply accepts again. Running out of
  // descriptors (EMFILE) falls to the default and becomes an error.
  switch (err) {
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

}  // namespace

Result<Accepted> accept_client(int listener, std::string_view name) {
  Accepted accepted;
  // Goes in as the room available and comes back as the address's size, so it must be set before
  // the call.
  socklen_t size = sizeof accepted.peer;
  accepted.client = UniqueFd(
      ::accept4(listener, reinterpret_cast<sockaddr*>(&accepted.peer), &size, SOCK_CLOEXEC));
  if (accepted.client) {
    accepted.kind = Accepted::Kind::Client;
    return accepted;
  }
  const int err = errno;
  if (err == EAGAIN || err == EWOULDBLOCK) {
    accepted.kind = Accepted::Kind::NoneWaiting;
    return accepted;
  }
  if (is_client_accept_error(err)) {
    accepted.kind = Accepted::Kind::ClientGone;
    return accepted;
  }
  return call_failed("accept on", name, err);
}

Result<std::optional<size_t>> receive_some(int fd, std::span<char> into, std::string_view name) {
  for (;;) {
    const ssize_t got = ::recv(fd, into.data(), into.size(), 0);
    // 0 is a value of its own, the peer's end of stream, and differs from the empty optional
    // below. An empty `into` can also give 0, so pass room for at least one byte.
    if (got >= 0) return static_cast<size_t>(got);
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) return std::nullopt;
    return call_failed("read from", name, err);
  }
}

Result<std::optional<size_t>> send_some(int fd, std::string_view bytes, std::string_view name) {
  for (;;) {
    // MSG_NOSIGNAL: a peer that closed the connection is an error of this call, not a signal
    // that ends the program.
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    // This may be less than bytes.size(); the caller keeps the rest and sends it later.
    if (sent >= 0) return static_cast<size_t>(sent);
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) return std::nullopt;
    return call_failed("send to", name, err);
  }
}

Result<std::optional<size_t>> send_some_with_descriptor(int fd, std::string_view bytes, int passed,
                                                        std::string_view name) {
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  iovec part{const_cast<char*>(bytes.data()), bytes.size()};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(header), &passed, sizeof passed);
  for (;;) {
    const ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent >= 0) return static_cast<size_t>(sent);
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) return std::nullopt;
    return call_failed("send to", name, err);
  }
}

Result<std::optional<size_t>> receive_some_with_descriptor(int fd, std::span<char> into,
                                                           UniqueFd& passed,
                                                           std::string_view name) {
  // Room for a few, so that extra ones are taken and closed, not left open in this process.
  alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))];
  iovec part{into.data(), into.size()};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  for (;;) {
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t got = ::recvmsg(fd, &message, MSG_CMSG_CLOEXEC);
    if (got < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) return std::nullopt;
      return call_failed("read from", name, err);
    }
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
         header = CMSG_NXTHDR(&message, header)) {
      if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
      const size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < count; ++i) {
        int received = -1;
        std::memcpy(&received, CMSG_DATA(header) + i * sizeof(int), sizeof received);
        UniqueFd taken(received);
        if (!passed) passed = std::move(taken);  // any further one is closed here
      }
    }
    return static_cast<size_t>(got);
  }
}

Result<int> poll_for(std::span<pollfd> fds, std::chrono::milliseconds timeout,
                     std::string_view operation) {
  using Clock = std::chrono::steady_clock;
  const bool forever = timeout.count() < 0;
  // The deadline is fixed once, so interruptions do not lengthen the wait: 500 ms interrupted
  // after 200 ms goes on for about 300 ms.
  const auto deadline = forever ? Clock::time_point::max() : Clock::now() + timeout;
  for (;;) {
    int wait_ms = -1;
    if (!forever) {
      // Rounded up, so 0.4 ms left waits 1 ms instead of ending early with 0. The clamp turns a
      // deadline already passed into 0, a last look without waiting, because poll takes a negative
      // number as no limit.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      wait_ms = static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT_MAX));
    }
    const int ready = ::poll(fds.data(), fds.size(), wait_ms);
    if (ready >= 0) return ready;
    const int err = errno;
    if (err == EINTR) continue;
    return std::unexpected(system_error(std::string(operation), err));
  }
}

Result<AddressList> resolve_stream_addresses(const std::string& host, const std::string& port,
                                             std::string_view name) {
  addrinfo hints{};
  // Asks for IPv4 and IPv6 alike, so the list may mix both and each entry's own family is the one
  // to open a socket with.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) {
    // getaddrinfo has its own error codes; errno means something only with EAI_SYSTEM, and
    // gai_strerror words the others.
    const int err = errno;
    if (rc == EAI_SYSTEM) return call_failed("resolve", name, err);
    return fail("resolve " + std::string(name), Error(::gai_strerror(rc)));
  }
  // The deleter frees the whole list, so pointers to its entries are good only while the
  // AddressList lives.
  return AddressList(found, &::freeaddrinfo);
}

}  // namespace brimtrace
