/*
 * Checks with tables which hosts, URLs and socket addresses count as this machine, and which port
 * a written address ends in. The text checks take strings directly, while the socket checks first
 * build a binary address with address_of. Most rows sit close to a limit or imitate an accepted
 * form, so a looser comparison would fail one of them.
 */
#include "base/host_address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <string>

namespace brimtrace {
namespace {

TEST(IsLoopbackHost, NamesOfThisMachineOnly) {
  struct Case {
    const char* host;
    bool loopback;
  };
  const Case cases[] = {
      {"localhost", true},
      {"LocalHost", true},
      {"127.0.0.1", true},
      {"127.255.3.4", true},
      {"::1", true},
      {"[::1]", true},
      {"0:0:0:0:0:0:0:1", true},
      {"[0000::0001]", true},
      // Look-alikes that reach somewhere else.
      {"localhost.example.com", false},
      {"127.0.0.1.example.com", false},
      {"128.0.0.1", false},
      {"126.255.255.255", false},
      {"0.0.0.0", false},
      {"::", false},
      {"::2", false},
      {"[::1", false},
      {"::1]", false},
      {"[127.0.0.1]", false},
      {"::ffff:127.0.0.1", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(is_loopback_host(c.host), c.loopback);
  }
}

// Where tokens may travel: the scheme decides, and plain http only with a loopback host.
TEST(IsHttpsOrLocalHttp, SchemeAndHostTogether) {
  struct Case {
    const char* scheme;
    const char* host;
    bool allowed;
  };
  // Case is ignored in the scheme, but it must match whole: "httpx" fails even with a loopback
  // host.
  const Case cases[] = {
      {"https", "id.example.com", true}, {"HTTPS", "id.example.com", true},
      {"http", "127.0.0.1", true},       {"HTTP", "[::1]", true},
      {"http", "localhost", true},       {"http", "id.example.com", false},
      {"ftp", "127.0.0.1", false},       {"httpx", "localhost", false},
      {"", "localhost", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.scheme) + "://" + c.host);
    EXPECT_EQ(is_https_or_local_http(c.scheme, c.host), c.allowed);
  }
}

// Picks the family by the colon, which each IPv6 address has and a dotted IPv4 address never does.
sockaddr_storage address_of(const std::string& text, uint16_t port) {
  sockaddr_storage storage{};
  if (text.find(':') != std::string::npos) {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(storage);
    v6.sin6_family = AF_INET6;
    // Stored in network byte order, as the system does; port_of has to turn it back.
    v6.sin6_port = htons(port);
    // inet_pton returns 1 only for a valid address. EXPECT is used because ASSERT cannot return
    // from a function that has a value to return.
    EXPECT_EQ(::inet_pton(AF_INET6, text.c_str(), &v6.sin6_addr), 1) << text;
  } else {
    auto& v4 = reinterpret_cast<sockaddr_in&>(storage);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    EXPECT_EQ(::inet_pton(AF_INET, text.c_str(), &v4.sin_addr), 1) << text;
  }
  return storage;
}

TEST(SocketAddress, LoopbackAndPortOfBothFamilies) {
  struct Case {
    const char* address;
    uint16_t port;
    bool loopback;
  };
  const Case cases[] = {
      {"127.0.0.1", 9100, true}, {"127.8.9.10", 1, true}, {"10.0.0.1", 65535, false},
      {"::1", 631, true},        {"::2", 9100, false},    {"fe80::1", 80, false},
      {"0.0.0.0", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    const sockaddr_storage storage = address_of(c.address, c.port);
    EXPECT_EQ(is_loopback_address(storage), c.loopback);
    EXPECT_EQ(port_of(storage), c.port);
  }
  // A Unix socket has neither an IP address nor a port: it is not loopback, and its port reads as
  // 0, the same as a real port 0.
  sockaddr_storage unix_socket{};
  unix_socket.ss_family = AF_UNIX;
  EXPECT_FALSE(is_loopback_address(unix_socket));
  EXPECT_EQ(port_of(unix_socket), 0);
}

TEST(WrittenPort, OnlyAPortFrom1To65535AtTheEnd) {
  struct Case {
    const char* address;
    std::optional<uint16_t> port;
  };
  // 65535 and 65536 lie on either side of the limit, and 0 is refused although it is a number.
  // Signs and trailing letters are refused as well. In "[::1]" the last colon belongs to the
  // address, so there is no port.
  const Case cases[] = {
      {"127.0.0.1:9100", 9100},
      {"[::1]:65535", 65535},
      {"printer.local:1", 1},
      {"127.0.0.1:99999", std::nullopt},  // would wrap to 34463
      {"127.0.0.1:65536", std::nullopt},
      {"127.0.0.1:0", std::nullopt},
      {"127.0.0.1:", std::nullopt},
      {"127.0.0.1", std::nullopt},
      {"127.0.0.1:91a", std::nullopt},
      {"127.0.0.1:+91", std::nullopt},
      {"127.0.0.1:-1", std::nullopt},
      {"[::1]", std::nullopt},
      {"[::1:9100", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(written_port(c.address), c.port) << c.address;
}

}  // namespace
}  // namespace brimtrace
