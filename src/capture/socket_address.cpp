#include "capture/socket_address.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>

#include "base/host_address.h"
#include "base/sockets.h"

namespace brimtrace {

namespace {

std::optional<uint16_t> parse_port(std::string_view text) {
  unsigned value = 0;
  if (text.empty() || text.size() > 5) return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

}  // namespace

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

std::string socket_address_text(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = {};
  const std::string port = std::to_string(port_of(address));
  if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    return "[" + std::string(text) + "]:" + port;
  }
  const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
  ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
  return std::string(text) + ":" + port;
}

std::string socket_address_text(const sockaddr* address, socklen_t size) {
  sockaddr_storage storage{};
  std::memcpy(&storage, address, std::min<size_t>(size, sizeof storage));
  return socket_address_text(storage);
}

namespace {

bool is_wildcard(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET6) {
    return IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6&>(address).sin6_addr);
  }
  return reinterpret_cast<const sockaddr_in&>(address).sin_addr.s_addr == htonl(INADDR_ANY);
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
  if (is_loopback_address(address)) return true;
  if (is_wildcard(address)) return true;  // connecting to 0.0.0.0 reaches this machine
  ifaddrs* found = nullptr;
  // Without the list of interfaces only loopback counts: the guard is a help, not a promise.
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
  // A listener whose address cannot be read cannot be compared; the bind just succeeded, so this
  // does not happen in practice.
  auto bound = local_address(listener, "the RAW capture listener");
  if (!bound) return false;
  if (port_of(*bound) != port_of(target->storage)) return false;
  if (is_wildcard(*bound)) return is_local_host(target->storage);
  return same_host(reinterpret_cast<const sockaddr*>(&*bound), target->storage) ||
         (is_wildcard(target->storage) && is_local_host(*bound));
}

}  // namespace brimtrace
