#pragma once

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/unique_fd.h"

namespace brimtrace {

// Checked socket calls. Every error names the call's purpose and the address or socket it was on
// ("bind 127.0.0.1:9100", "accept on RAW listener 0.0.0.0:9100") and wraps the system's text,
// which stays reachable as the error's root(). `name` is what the caller calls the socket.

// socket(2) with SOCK_CLOEXEC added.
Result<UniqueFd> open_socket(int family, int type, int protocol, std::string_view name);

// setsockopt(2) for an int option; `option_name` is its constant's name ("SO_REUSEADDR").
Result<void> set_socket_option(int fd, int level, int option, std::string_view option_name,
                               int value, std::string_view name);

Result<void> bind_socket(int fd, const sockaddr* address, socklen_t size, std::string_view name);
Result<void> listen_socket(int fd, int backlog, std::string_view name);

// Starts a connect. True when connected at once; false when a non-blocking socket is still
// connecting (wait for POLLOUT, then read socket_error()).
Result<bool> start_connect(int fd, const sockaddr* address, socklen_t size, std::string_view name);

// The pending error of a socket (SO_ERROR): 0 once a connect has succeeded, else its errno value.
Result<int> socket_error(int fd, std::string_view name);

// The address a socket is bound to.
Result<sockaddr_storage> local_address(int fd, std::string_view name);

// What accept found on a non-blocking listener.
struct Accepted {
  enum class Kind {
    Client,
    // The backlog is empty.
    NoneWaiting,
    // A client left before it was taken (see accept(2)): says nothing about the listener.
    ClientGone,
  };
  Kind kind = Kind::NoneWaiting;
  UniqueFd client;  // with SOCK_CLOEXEC; only for Kind::Client
  sockaddr_storage peer{};
};

// accept4(2); an error is a failure of the listener itself (out of descriptors, say).
Result<Accepted> accept_client(int listener, std::string_view name);

// recv(2) into `into`, resuming after interruptions: the bytes read (0 once the peer closed), or
// nothing when a non-blocking socket has none yet.
Result<std::optional<size_t>> receive_some(int fd, std::span<char> into, std::string_view name);

// send(2) without waiting and without SIGPIPE: the bytes taken, or nothing when the socket's
// buffer is full.
Result<std::optional<size_t>> send_some(int fd, std::string_view bytes, std::string_view name);

// send_some with the descriptor `passed` attached (sendmsg(2), SCM_RIGHTS): it travels with the
// first byte taken.
Result<std::optional<size_t>> send_some_with_descriptor(int fd, std::string_view bytes, int passed,
                                                        std::string_view name);

// receive_some that also takes a descriptor sent along with these bytes (recvmsg(2), SCM_RIGHTS,
// close-on-exec) into `passed`; any further ones are closed.
Result<std::optional<size_t>> receive_some_with_descriptor(int fd, std::span<char> into,
                                                           UniqueFd& passed, std::string_view name);

// poll(2) for at most `timeout` (negative: no limit), resuming after interruptions with the time
// that is left. Returns the number of ready descriptors, 0 when the time ran out. `operation` is
// the whole phrase of the error ("wait for the connection to 127.0.0.1:9100").
Result<int> poll_for(std::span<pollfd> fds, std::chrono::milliseconds timeout,
                     std::string_view operation);

using AddressList = std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)>;

// getaddrinfo(3) for a stream socket on `host` and a numeric `port`. `name` is what the caller
// calls the pair ("0.0.0.0:9100").
Result<AddressList> resolve_stream_addresses(const std::string& host, const std::string& port,
                                             std::string_view name);

}  // namespace brimtrace
