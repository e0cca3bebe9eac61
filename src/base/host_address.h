#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace brimtrace {

// Whether a host names this machine by its loopback: "localhost" in any case, an IPv4 address in
// 127.0.0.0/8, or the IPv6 loopback written in any form, bracketed as in a URL or not.
bool is_loopback_host(std::string_view host);

// The rule for where tokens and downloads may travel: https to any host, plain http only to
// this machine (see is_loopback_host). The scheme is compared without regard to case.
bool is_https_or_local_http(std::string_view scheme, std::string_view host);

// Whether a socket address is a loopback one (127.0.0.0/8 or the IPv6 loopback).
bool is_loopback_address(const sockaddr_storage& address);

// The port of an IPv4 or IPv6 socket address, in host order; 0 for any other family.
uint16_t port_of(const sockaddr_storage& address);

// The port written at the end of an address as the settings hold it ("host:port",
// "[v6 address]:port"), when it is a decimal number from 1 to 65535; nothing otherwise (no
// port, 0, too large, not a number). Nothing is resolved.
std::optional<uint16_t> written_port(std::string_view address);

}  // namespace brimtrace
