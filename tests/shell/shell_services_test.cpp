#include "shell/shell_services.h"

#include <gtest/gtest.h>

namespace brimtrace {
namespace {

// The URLs the page asks to open come from servers: a login's verification address or a
// release's download address. Only web pages open, and plain http only on this machine.
TEST(OpenableUrl, OnlyHttpsOrHttpToThisMachine) {
  struct Case {
    const char* url;
    bool openable;
  } cases[] = {
      {"https://id.example.com/realms/dev/device?user_code=ABCD-EFGH", true},
      {"HTTPS://id.example.com/", true},
      {"https://[2001:db8::1]/device", true},
      {"http://127.0.0.1:8080/realms/dev/device", true},
      {"http://127.9.8.7/", true},
      {"http://localhost:3000/device", true},
      {"http://LOCALHOST/", true},
      {"http://[::1]:8080/device", true},
      // The IPv6 loopback in its long form is this machine too.
      {"http://[0:0:0:0:0:0:0:1]:8080/device", true},
      {"http://id.example.com/device", false},
      {"http://128.0.0.1/", false},
      {"http://127.0.0.1.example.com/", false},
      {"http://localhost.example.com/", false},
      {"http://[::2]/", false},
      {"https:///no-host", false},
      {"mailto:support@example.com", false},
      {"tel:+4930123456", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"x-scheme-handler://run", false},
      {"not a url", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_openable_url(c.url), c.openable) << c.url;
  }
}

TEST(OpenableUrl, RefusedUrlsNeverReachTheDesktop) {
  auto opened = open_url("mailto:support@example.com");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(),
            "refusing to open mailto:support@example.com: only https pages, or http pages on "
            "this machine, open");
}

}  // namespace
}  // namespace brimtrace
