// Which URLs the service client may send tokens to. Checked without any request: a wrong
// answer here would mean traffic to a host that is not this machine.
#include "net/http_client.h"

#include <gtest/gtest.h>

namespace brimtrace {
namespace {

TEST(RequireSecureUrl, PlainHttpOnlyToThisMachine) {
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://auth.example.test/realms/dev", true},
      {"https://203.0.113.9:8443/api", true},
      {"http://127.0.0.1:8080/realms/dev", true},
      {"http://127.8.9.10/", true},
      {"http://[::1]:9000/x", true},
      {"http://localhost:9000/x", true},
      {"HTTP://127.0.0.1/x", true},
      {"http://auth.example.test/realms/dev", false},
      {"http://203.0.113.9/api", false},
      {"http://128.0.0.1/", false},
      {"http://127.0.0.1.example.test/", false},
      {"http://localhost.example.test/", false},
      {"http://[::2]/", false},
      {"ftp://127.0.0.1/realms/dev", false},
      {"file:///etc/passwd", false},
      {"", false},
      {"not a url", false},
      {"127.0.0.1:8080", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(require_secure_url(c.url).has_value(), c.allowed) << c.url;
  }
}

}  // namespace
}  // namespace brimtrace
