/*
 * Decides whether a host, written as text or held in a socket address, is this machine, and reads
 * ports from both forms. The text checks go by spelling alone, so a name other than "localhost"
 * that is not an IP literal counts as remote. The scheme check relies on the loopback check, so
 * widening what counts as loopback also widens where plain http is accepted.
 */
#include "base/host_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>
#include <string>

#include "base/text.h"

namespace brimtrace {

bool is_loopback_host(std::string_view host) {
  if (ascii_lower(host) == "localhost") return true;
  // Brackets are how a URL writes an IPv6 address, and only that.
  const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  // inet_pton needs a terminating null, which a string_view does not promise.
  const std::string text(host);
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  in_addr v4{};
  return !bracketed && ::inet_pton(AF_INET, text.c_str(), &v4) == 1 &&
         (ntohl(v4.s_addr) >> 24) == 127;
}

bool is_https_or_local_http(std::string_view scheme, std::string_view host) {
  const std::string name = ascii_lower(scheme);
  return name == "https" || (name == "http" && is_loopback_host(host));
}

bool is_loopback_address(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    return (ntohl(reinterpret_cast<const sockaddr_in&>(address).sin_addr.s_addr) >> 24) == 127;
  }
  if (address.ss_family == AF_INET6) {
    return IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6&>(address).sin6_addr);
  }
  return false;
}

uint16_t port_of(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  }
  if (address.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  }
  return 0;
}

std::optional<uint16_t> written_port(std::string_view address) {
  // After the last colon, which for a bracketed IPv6 address must follow its closing bracket.
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  // In "[::1]" the last colon lies inside the brackets, so there is no port.
  if (address.starts_with('[') && (colon == 0 || address[colon - 1] != ']')) return std::nullopt;
  const std::string_view digits = address.substr(colon + 1);
  unsigned value = 0;
  const char* end = digits.data() + digits.size();
  auto [stop, ec] = std::from_chars(digits.data(), end, value);
  // Parsing stops at the first non-digit, so "80x" fails on `stop != end`; "70000" parses and
  // fails on the range.
  if (digits.empty() || ec != std::errc() || stop != end || value < 1 || value > 65535) {
    return std::nullopt;
  }
  return static_cast<uint16_t>(value);
}

}  // namespace brimtrace
