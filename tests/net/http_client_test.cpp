// The one HTTP client: where it may send requests, what it sends, and how it ends a request that
// goes wrong. Against a scripted server on 127.0.0.1 with shortened time limits.
#include "net/http_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/unique_fd.h"

namespace brimtrace {
namespace {

using namespace std::chrono_literals;

TEST(RequireSecureUrl, HttpsAnywherePlainHttpOnlyToThisMachine) {
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://auth.example.test/realms/dev", true},
      {"HTTPS://git.example.test/latest.json", true},
      {"https://203.0.113.9:8443/api", true},
      {"http://127.0.0.1:8080/realms/dev", true},
      {"http://127.0.0.1/latest.json", true},
      {"http://127.8.9.10/", true},
      {"http://127.255.255.255:1/", true},
      {"http://[::1]:9000/x", true},
      {"http://[0:0:0:0:0:0:0:1]/x", true},
      {"http://localhost:9000/x", true},
      {"http://LOCALHOST/x", true},
      {"HTTP://127.0.0.1/x", true},
      {"http://auth.example.test/realms/dev", false},
      {"http://203.0.113.9/api", false},
      {"http://128.0.0.1/", false},
      {"http://126.255.255.255/", false},
      {"http://0.0.0.0/", false},
      {"http://[::2]/", false},
      {"http://[::ffff:10.0.0.1]/", false},
      {"http://127.0.0.1.example.test/", false},
      {"http://127.0.0.1@evil.example.test/latest.json", false},
      {"http://localhost.example.test/", false},
      {"ftp://127.0.0.1/realms/dev", false},
      {"file:///etc/passwd", false},
      {"", false},
      {"not a url", false},
      {"127.0.0.1:8080", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(require_secure_url(c.url).has_value(), c.allowed) << c.url;
  }
  EXPECT_EQ(require_secure_url("http://auth.example.test/x").error().message(),
            "refused http to auth.example.test: only https may leave this machine");
}

// --- a scripted server ------------------------------------------------------------------------

// What the server does with one request: send `bytes`, then close, or hold the connection open
// until the client hangs up.
struct Script {
  std::string bytes;
  bool hold = false;
};

std::string answer(int status, std::string_view body, std::string_view extra_headers = "") {
  return "HTTP/1.1 " + std::to_string(status) +
         " Answer\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         std::string(extra_headers) + "Connection: close\r\n\r\n" + std::string(body);
}

// One connection at a time on 127.0.0.1; records each request's head and body. Stops with the
// object.
class ScriptedServer {
 public:
  explicit ScriptedServer(Script script) : script_(std::move(script)) {
    listener_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (!listener_ || ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), length) ||
        ::listen(listener_.get(), 8) ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length)) {
      throw std::runtime_error("scripted server: cannot listen on 127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~ScriptedServer() {
    stop_ = true;
    thread_.join();
  }

  int port() const { return port_; }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  static bool readable(int fd, int timeout_ms) {
    pollfd entry{.fd = fd, .events = POLLIN, .revents = 0};
    return ::poll(&entry, 1, timeout_ms) > 0;
  }

  void run() {
    while (!stop_) {
      if (!readable(listener_.get(), 50)) continue;
      UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (connection) serve(connection.get());
    }
  }

  void serve(int fd) {
    std::string request;
    char buffer[4096];
    size_t head_end = std::string::npos;
    size_t length = 0;
    while (head_end == std::string::npos || request.size() < head_end + 4 + length) {
      if (stop_ || !readable(fd, 5000)) return;
      ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) return;
      request.append(buffer, static_cast<size_t>(got));
      if (head_end == std::string::npos &&
          (head_end = request.find("\r\n\r\n")) != std::string::npos) {
        size_t at = request.find("Content-Length: ");
        if (at != std::string::npos && at < head_end) length = std::stoul(request.substr(at + 16));
      }
    }
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    std::string_view rest = script_.bytes;
    while (!rest.empty()) {
      ssize_t sent = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (sent <= 0) return;  // the client went away
      rest.remove_prefix(static_cast<size_t>(sent));
    }
    // Holding: wait for the client to hang up (or the test to end).
    while (script_.hold && !stop_) {
      if (readable(fd, 50) && ::recv(fd, buffer, sizeof buffer, 0) <= 0) return;
    }
  }

  Script script_;
  UniqueFd listener_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

int closed_port() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), length) ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length)) {
    throw std::runtime_error("cannot bind a port on 127.0.0.1");
  }
  return ntohs(address.sin_port);
}

// Short limits, so that every case here ends in about a second at most.
HttpOptions quick(HttpOptions options = {}) {
  options.timeouts = {.answer = 300ms, .body = 0ms, .stall = 300ms};
  return options;
}

HttpClient client(HttpOptions options = quick()) { return HttpClient::create(options).value(); }

// --- requests ---------------------------------------------------------------------------------

TEST(HttpClient, SendsOnlyTheHeadersTheBodyNeeds) {
  ScriptedServer server({answer(200, "{}")});
  HttpClient http = client(quick({.bypass_caches = true}));
  ASSERT_TRUE(http.post_form(server.url("/form"), {{"a b", "1&2"}, {"c", ""}}));
  ASSERT_TRUE(http.post_json(server.url("/json"), R"({"x":1})", "tok"));
  ASSERT_TRUE(http.get(server.url("/file")));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
  EXPECT_EQ(requests[0], "POST /form HTTP/1.1\r\n" + host +
                             "Content-Type: application/x-www-form-urlencoded\r\n"
                             "Content-Length: 14\r\n\r\na%20b=1%262&c=");
  EXPECT_EQ(requests[1], "POST /json HTTP/1.1\r\n" + host +
                             "Content-Type: application/json\r\nAuthorization: Bearer tok\r\n"
                             "Content-Length: 7\r\n\r\n{\"x\":1}");
  EXPECT_EQ(requests[2], "GET /file HTTP/1.1\r\n" + host + "Cache-Control: no-cache\r\n\r\n");
}

TEST(HttpClient, ErrorsNameTheMethodAndTheAddressWithoutSecrets) {
  const std::string port = std::to_string(closed_port());
  struct Case {
    std::string url;
    std::string message;
    std::string root;  // empty: the system's own text, not checked
  } cases[] = {
      {"http://127.0.0.1:" + port + "/realms/dev?code=secret#x",
       "GET http://127.0.0.1:" + port + "/realms/dev", ""},
      {"http://user:secret@127.0.0.1:" + port + "/", "GET http://127.0.0.1:" + port + "/", ""},
      {"http://updates.example.test/latest.json", "GET http://updates.example.test/latest.json",
       "refused http to updates.example.test: only https may leave this machine"},
      {"not a url", "GET \"not a url\"", "not a usable URL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = client().get(c.url);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.message);
    if (!c.root.empty()) {
      EXPECT_EQ(got.error().root().message(), c.root);
    }
    EXPECT_EQ(got.error().chain().find("secret"), std::string::npos) << got.error().chain();
  }
}

// --- answers ----------------------------------------------------------------------------------

TEST(HttpClient, AnswerBodyGoesToTheResponseOrTheSink) {
  const std::string body(5000, 'b');
  struct Case {
    const char* name;
    std::string bytes;
    long status;
    bool streamed;  // a success with a sink: the body arrives in chunks, not in the response
  } cases[] = {
      {"success", answer(200, body), 200, true},
      {"empty success", answer(204, ""), 204, true},
      {"error page", answer(404, body), 404, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server({c.bytes});
    std::optional<std::optional<uint64_t>> started;
    std::string chunks;
    auto got = client().get(server.url("/f"), {.on_start = [&](auto length) { started = length; },
                                               .on_chunk = [&](auto chunk) { chunks += chunk; }});
    ASSERT_TRUE(got) << got.error().chain();
    EXPECT_EQ(got->status, c.status);
    EXPECT_FALSE(got->body_error);
    const std::string expected = c.status == 204 ? "" : body;
    EXPECT_EQ(chunks, c.streamed ? expected : "");
    EXPECT_EQ(got->body, c.streamed ? "" : expected);
    if (c.streamed) {
      EXPECT_EQ(started, std::optional<uint64_t>(expected.size()));
    } else {
      EXPECT_FALSE(started);
    }
  }
}

TEST(HttpClient, UnreadableBodyStillGivesTheAnswerWithTheReason) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n";
  struct Case {
    const char* name;
    Script script;
    std::string reason;  // the root of body_error; empty: libcurl's own text
  } cases[] = {
      {"larger than the limit",
       {answer(200, std::string(1001, 'x'))},
       "answer is larger than 1000 bytes"},
      {"cut off", {head + std::string(10, 'x')}, ""},
      {"stalled", {head + std::string(10, 'x'), true}, "answer body stalled for 300 ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.script);
    auto got = client(quick({.max_body_bytes = 1000})).get(server.url("/f"));
    ASSERT_TRUE(got) << got.error().chain();
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(got->body, "");
    ASSERT_TRUE(got->body_error);
    EXPECT_EQ(got->body_error->message(), "read the answer body of GET " + server.url("/f"));
    if (!c.reason.empty()) {
      EXPECT_EQ(got->body_error->root().message(), c.reason);
    }
  }
}

TEST(HttpClient, ServerThatNeverAnswersIsCutOffAtTheAnswerLimit) {
  ScriptedServer server({"", true});
  auto got = client().post_json(server.url("/api"), "{}", std::nullopt);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "POST " + server.url("/api"));
  EXPECT_EQ(got.error().root().message(), "no answer within 300 ms");
}

TEST(HttpClient, RedirectsAreFollowedOnlyWhenAskedAndOnlyToHttps) {
  ScriptedServer target({answer(200, "moved here")});
  ScriptedServer server({answer(302, "", "Location: " + target.url("/new") + "\r\n")});
  // Not asked: the redirect is the answer.
  auto plain = client().get(server.url("/old"));
  ASSERT_TRUE(plain) << plain.error().chain();
  EXPECT_EQ(plain->status, 302);
  // Asked: plain http is not a place a redirect may lead, even on this machine.
  auto followed = client(quick({.follow_redirects = true})).get(server.url("/old"));
  ASSERT_FALSE(followed);
  EXPECT_EQ(followed.error().message(), "GET " + server.url("/old"));
  EXPECT_TRUE(target.requests().empty());
}

TEST(HttpClient, CancelEndsARequestBeforeOrWhileItWaits) {
  std::atomic<bool> cancel{true};
  ScriptedServer server({"", true});
  HttpOptions options = quick({.cancel = &cancel});
  options.timeouts.answer = 60s;  // only the cancel can end it in time
  auto before = client(options).get(server.url("/f"));
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().root().message(), "cancelled");
  EXPECT_TRUE(server.requests().empty());

  cancel = false;
  std::thread canceller([&] {
    while (server.requests().empty()) std::this_thread::sleep_for(10ms);
    cancel = true;
  });
  auto waiting = client(options).get(server.url("/f"));
  canceller.join();
  ASSERT_FALSE(waiting);
  EXPECT_EQ(waiting.error().message(), "GET " + server.url("/f"));
  EXPECT_EQ(waiting.error().root().message(), "cancelled");
}

}  // namespace
}  // namespace brimtrace
