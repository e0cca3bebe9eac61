#pragma once

#include <sys/socket.h>

#include <optional>
#include <string>
#include <string_view>

namespace brimtrace {

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

// A literal IP socket address, "a.b.c.d:port" or "[v6]:port", used exactly as given: no name
// lookup, no trimming. Nothing for anything else.
std::optional<SocketAddress> parse_socket_address(std::string_view text);

// A socket address as text: "a.b.c.d:port" or "[v6]:port".
std::string socket_address_text(const sockaddr_storage& address);
std::string socket_address_text(const sockaddr* address, socklen_t size);

// Whether a connection to `forward_addr` would reach the listening socket `listener` itself:
// the same port and the same address, or the listener on a wildcard address and the forward
// address one of this machine's (loopback included). Forwarding there would loop.
bool forward_reaches_listener(std::string_view forward_addr, int listener);

inline constexpr const char* kForwardLoopError = "forward address is the capture listener itself";

}  // namespace brimtrace
