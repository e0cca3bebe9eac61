// What the RAW port refuses as a web page's request, and what it lets through as print data.
#include "capture/http_request_guard.h"

#include <gtest/gtest.h>

#include <string>

namespace brimtrace {
namespace {

TEST(HttpRequestGuard, TellsARequestLineFromPrintData) {
  struct Case {
    std::string start;
    RequestLine expected;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\n", RequestLine::Http},
      {"POST /print HTTP/1.0\n", RequestLine::Http},
      {"M-SEARCH * HTTP/1.1\r\n", RequestLine::Http},
      // Could still become one: held back.
      {"", RequestLine::Undecided},
      {"GET", RequestLine::Undecided},
      {"GET /x HTTP/1.", RequestLine::Undecided},
      {"GET /x HTTP/1.1\r", RequestLine::Undecided},
      // Print data, and look-alikes that no HTTP client sends.
      {"^XA^FO10,10^FDGET / HTTP/1.1^FS^XZ", RequestLine::NotHttp},
      {"get / HTTP/1.1\r\n", RequestLine::NotHttp},
      {"GET  / HTTP/1.1\r\n", RequestLine::NotHttp},
      {"GET / HTTP/1.2\r\n", RequestLine::NotHttp},
      {"GET / HTTP/2.0\r\n", RequestLine::NotHttp},
      {"GET / HTTP/1.1\rX", RequestLine::NotHttp},
      {"SIZE 100 mm,50 mm\r\n", RequestLine::NotHttp},
      {std::string(40, 'A') + " / HTTP/1.1\r\n", RequestLine::NotHttp},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    EXPECT_EQ(http_request_line(c.start), c.expected);
  }
}

}  // namespace
}  // namespace brimtrace
