#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/unique_fd.h"
#include "core/app_state.h"
#include "core/commands.h"
#include "core/dispatcher.h"
#include "support/test_support.h"

namespace brimtrace::testing {

// A Node.js test server from tests/fixtures. It prints its port as the first line of standard
// output and ends when its standard input closes. The destructor closes that input, waits a
// moment, then kills the child if it is still there and reaps it.
class NodeServer {
 public:
  NodeServer(const std::string& script, const std::vector<std::string>& args = {});
  ~NodeServer();
  NodeServer(const NodeServer&) = delete;
  NodeServer& operator=(const NodeServer&) = delete;

  int port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  pid_t pid_ = -1;
  UniqueFd stdin_;
  int port_ = 0;
};

// The identity server with its realm; approves or denies a pending login as the user would, and
// lets time pass on its clock.
class IdentityServer {
 public:
  explicit IdentityServer(const std::vector<std::string>& args = {});
  std::string issuer() const { return server_.origin() + "/realms/dev"; }
  void approve(const std::string& user_code) { control("approve?user_code=" + user_code); }
  void deny(const std::string& user_code) { control("deny?user_code=" + user_code); }
  // The server's clock moves on by `seconds`: what outlives its lifetime so expires at once.
  void advance_clock(std::chrono::seconds seconds) {
    control("advance?seconds=" + std::to_string(seconds.count()));
  }

 private:
  // POSTs to /test-control/`action`; throws unless the server did it.
  void control(const std::string& action);
  NodeServer server_;
};

// One request as the stand-in received it.
struct RecordedRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;

  // The value of a header, or "<absent>".
  std::string header(const std::string& name) const;
};

// What the stand-in answers.
struct Reply {
  enum class Kind {
    Normal,  // status, content type and body
    Silent,  // never answers; holds the connection until the client gives up
    Huge,    // a 64 MiB body of `status`, streamed
  };
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  Kind kind = Kind::Normal;
};

// The service's answer to a sync request that accepts every event in it.
Reply accept_all(const RecordedRequest& request);

// A stand-in HTTP server on 127.0.0.1 (the BrimTrace service, or an identity server that answers
// as no real one would). Records every request; answers through the handler, which by default
// says 404. One connection at a time, each closed after its answer.
class RecordingServer {
 public:
  using Handler = std::function<Reply(const RecordedRequest&)>;

  RecordingServer();
  ~RecordingServer();
  RecordingServer(const RecordingServer&) = delete;
  RecordingServer& operator=(const RecordingServer&) = delete;

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void set_handler(Handler handler);
  // Answers `path` with `reply`; every other path still gets the previous handler's answer.
  void on(const std::string& path, Reply reply);
  std::vector<RecordedRequest> requests() const;
  // Waits up to `timeout` until `count` requests arrived; returns whether they did.
  bool wait_for_requests(size_t count, std::chrono::milliseconds timeout) const;

 private:
  void serve();
  void handle(UniqueFd connection);

  UniqueFd listener_;
  UniqueFd stop_fd_;  // an eventfd, readable once the server stops: wakes every wait at once
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  mutable std::condition_variable request_arrived_;
  Handler handler_;
  std::vector<RecordedRequest> requests_;
  std::thread thread_;
};

// A port on 127.0.0.1 that nothing listens on (bound, then closed).
int closed_port();

// Every regular file under `dir` whose content contains `secret`.
std::vector<std::filesystem::path> files_containing(const std::filesystem::path& dir,
                                                    const std::string& secret);

// What a command answered: its compact result, or its error text.
struct Outcome {
  bool ok = false;
  std::string text;
  bool operator==(const Outcome&) const = default;
  // A plain text stands for a successful result.
  bool operator==(std::string_view result) const { return ok && text == result; }
};
inline Outcome ok(std::string text) { return Outcome{true, std::move(text)}; }
inline Outcome error(std::string text) { return Outcome{false, std::move(text)}; }
void PrintTo(const Outcome& outcome, std::ostream* out);

// A failure of the sign-in and sync commands names its step first and then, when something lay
// beneath it, its root cause after ": " (the exact composition is the wire's test).
inline ::testing::AssertionResult failed_at(const Outcome& outcome, const std::string& step) {
  if (!outcome.ok && (outcome.text == step || outcome.text.starts_with(step + ": "))) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << (outcome.ok ? "succeeded: " : "failed with: ")
                                       << outcome.text << " (step: " << step << ")";
}
// The same for a table's expected outcome: a success exactly, a failure by its step.
inline ::testing::AssertionResult same_outcome(const Outcome& outcome, const Outcome& expected) {
  if (!expected.ok) return failed_at(outcome, expected.text);
  if (outcome == expected) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "answered " << outcome.text;
}

// Fails the test unless both login states hold the same values.
void expect_same_auth(const AuthState& actual, const AuthState& expected);

// A signed-out program on a fresh data directory, with every command registered.
struct ClientEnv {
  ClientEnv();
  std::filesystem::path data_dir() const { return dir.path() / "data"; }
  void configure(const std::function<void(AppConfig&)>& change);
  // Calls a command without arguments.
  Outcome call(const std::string& command);

  TempDir dir;
  SharedState shared;
  AppState app;
  RecordingEvents events;
  Dispatcher dispatcher;
};

// A self-signed certificate and key for 127.0.0.1, made with openssl in `dir`.
void make_self_signed_certificate(const std::filesystem::path& dir);

}  // namespace brimtrace::testing
