/*
 * Supplies both ends of the service tests: servers to talk to and a client to drive. Node scripts
 * run as child processes that report their port through a pipe and stop when their input closes,
 * while RecordingServer answers plain HTTP from a thread inside the test process. That thread
 * shares the handler and the recorded requests with the test under one mutex, and an eventfd
 * interrupts its waits at shutdown. ClientEnv puts the program's state and commands on a temporary
 * directory, and the remaining helpers make certificates, search files and compare results.
 */
#include "service_fixtures.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <stdexcept>

#include "base/child_process.h"
#include "support/test_support.h"

// POSIX leaves this declaration to the program; it hands the test's own environment on to the node
// child.
extern char** environ;

namespace brimtrace::testing {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// Turns a failed system call into an exception that ends in the errno number, so use it only for
// calls that set errno.
void check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what + ": " + std::to_string(errno));
}

UniqueFd loopback_socket(int port, bool listen_on_it) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  check(fd.valid(), "socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (listen_on_it) {
    check(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "bind");
    check(::listen(fd.get(), 16) == 0, "listen");
  } else {
    check(::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "connect");
  }
  return fd;
}

int bound_port(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  check(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0, "getsockname");
  return ntohs(addr.sin_port);
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // A send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
    // closed connection into an error return; otherwise SIGPIPE would end the whole test process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string lower(std::string text) {
  // The unsigned char parameter matters: tolower is undefined for negative values, which a plain
  // char can hold.
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Waits until `fd` is readable, `stop` is signalled or `timeout_ms` passed (-1: no limit); true
// only in the first case.
bool readable_unless_stopped(int fd, int stop, int timeout_ms) {
  pollfd p[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
  if (::poll(p, 2, timeout_ms) <= 0) return false;
  // Any event on fd counts, including a hang-up, which the caller's next read then reports. A stop
  // signal wins when both are ready.
  return p[1].revents == 0 && p[0].revents != 0;
}

const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

}  // namespace

NodeServer::NodeServer(const std::string& script, const std::vector<std::string>& args) {
  int in[2];
  int out[2];
  // O_CLOEXEC keeps these ends out of other children. If one inherited the write end of the input
  // pipe, closing stdin_ would no longer give the server end of input.
  check(::pipe2(in, O_CLOEXEC) == 0 && ::pipe2(out, O_CLOEXEC) == 0, "pipe");
  UniqueFd in_read(in[0]), out_read(out[0]), out_write(out[1]);
  stdin_ = UniqueFd(in[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicates on 0 and 1 do not carry the close-on-exec flag, so the child keeps exactly
  // these two pipe ends.
  posix_spawn_file_actions_adddup2(&actions, in_read.get(), 0);
  posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
  std::string path = std::string(BRIMTRACE_FIXTURES_DIR) + "/" + script;
  std::vector<std::string> argv_text{"node", path};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers refer into argv_text, which must stay unchanged until the spawn returns.
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  int spawned = ::posix_spawnp(&pid_, "node", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns its error number instead of setting errno, so check() would report the
  // wrong value here.
  if (spawned != 0) throw std::runtime_error("cannot start node: " + std::to_string(spawned));
  // With the parent's copy closed, a child that dies early gives end of file and ends the loop
  // below at once instead of after 60 s.
  out_write.reset();

  // The first line is the port; the server needs a moment to load its packages.
  std::string line;
  auto deadline = Clock::now() + std::chrono::seconds(60);
  while (line.find('\n') == std::string::npos && Clock::now() < deadline) {
    pollfd p{out_read.get(), POLLIN, 0};
    // Polling in slices of 200 ms brings the loop back to its deadline test even when the child
    // prints nothing.
    if (::poll(&p, 1, 200) <= 0) continue;
    char buffer[256];
    ssize_t n = ::read(out_read.get(), buffer, sizeof buffer);
    if (n <= 0) break;
    line.append(buffer, static_cast<size_t>(n));
  }
  // atoi stops at the newline, so "4321\n" gives 4321; no output or text without a leading number
  // gives 0 and is rejected.
  port_ = std::atoi(line.c_str());
  if (port_ <= 0) throw std::runtime_error("test server " + script + " reported no port");
}

NodeServer::~NodeServer() {
  // This has to come first, since the closed input is what tells the server to end.
  stdin_.reset();
  // The server ends when its input closes; its pidfd turns readable the moment it has.
  UniqueFd exited(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
  // If no pidfd can be had, the wait is skipped and a child still running is killed right away.
  if (exited) {
    pollfd p{exited.get(), POLLIN, 0};
    ::poll(&p, 1, 5000);
  }
  // WNOHANG reaps a child that has already ended and returns its pid; for one still running it
  // returns 0, and the kill follows.
  if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

IdentityServer::IdentityServer(const std::vector<std::string>& args)
    : server_("oidc/server.mjs", args) {}

// The action goes into the request line as it stands, so its query values must already be fit for
// a URL. "Connection: close" lets the read loop take end of file as the end of the answer.
void IdentityServer::control(const std::string& action) {
  UniqueFd fd = loopback_socket(server_.port(), false);
  std::string request = "POST /test-control/" + action +
                        " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n"
                        "Connection: close\r\n\r\n";
  check(send_all(fd.get(), request), "send");
  std::string answer;
  char buffer[512];
  ssize_t n;
  while ((n = ::read(fd.get(), buffer, sizeof buffer)) > 0) answer.append(buffer, n);
  if (!answer.starts_with("HTTP/1.1 204")) {
    throw std::runtime_error("identity server refused to " + action + ": " + answer);
  }
}

std::string RecordedRequest::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    // The stored names are in lower case, so lowering the asked name makes the lookup ignore case.
    // The first match wins when a header is repeated.
    if (key == lower(name)) return value;
  }
  return "<absent>";
}

RecordingServer::RecordingServer()
    : listener_(loopback_socket(0, true)),
      stop_fd_(::eventfd(0, EFD_CLOEXEC)),
      handler_([](const RecordedRequest&) {
        return Reply{404, "", "text/plain"};
      }) {
  check(stop_fd_.valid(), "eventfd");
  port_ = bound_port(listener_.get());
  // Started last, because serve() uses the listener, the eventfd and the handler from its first
  // moment.
  thread_ = std::thread([this] { serve(); });
}

RecordingServer::~RecordingServer() {
  stop_ = true;
  const uint64_t one = 1;
  // An eventfd takes writes of exactly eight bytes. Nothing reads it back, so it stays readable
  // and ends later waits too, not just the current one.
  check(::write(stop_fd_.get(), &one, sizeof one) == sizeof one, "stop the recording server");
  // The thread uses the members, so it must be finished before they are destroyed.
  thread_.join();
}

void RecordingServer::set_handler(Handler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

void RecordingServer::on(const std::string& path, Reply reply) {
  std::lock_guard lock(mutex_);
  // The lambda holds a copy of the previous handler, so calls stack up and the latest one for a
  // path wins; set_handler drops the whole stack. The comparison covers the full request target,
  // so "/a" does not match "/a?x=1".
  handler_ = [path, reply, previous = handler_](const RecordedRequest& request) {
    return request.path == path ? reply : previous(request);
  };
}

std::vector<RecordedRequest> RecordingServer::requests() const {
  // Returns a copy made under the lock, so the caller can walk it while the thread records more.
  std::lock_guard lock(mutex_);
  return requests_;
}

bool RecordingServer::wait_for_requests(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return request_arrived_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

void RecordingServer::serve() {
  while (!stop_) {
    if (!readable_unless_stopped(listener_.get(), stop_fd_.get(), -1)) continue;
    UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    // Handled on this same thread: further clients wait in the listen queue, for as long as a
    // Silent reply holds the current one.
    if (connection) handle(std::move(connection));
  }
}

void RecordingServer::handle(UniqueFd connection) {
  // Read the head, then exactly Content-Length bytes of body.
  std::string data;
  size_t head_end = std::string::npos;
  size_t length = 0;
  auto deadline = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < deadline && !stop_) {
    // The 4 is the blank line's "\r\n\r\n". With the head ending at 100 and a length of 20, the
    // request is complete at 124 bytes.
    if (head_end != std::string::npos && data.size() >= head_end + 4 + length) break;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // The cast rounds down, so 0.4 ms left would become 0 and make poll return at once in a busy
    // loop; adding 1 avoids that.
    if (!readable_unless_stopped(connection.get(), stop_fd_.get(), static_cast<int>(left + 1))) {
      continue;
    }
    char buffer[65536];
    ssize_t n = ::read(connection.get(), buffer, sizeof buffer);
    if (n <= 0) return;
    data.append(buffer, static_cast<size_t>(n));
    // Runs until the blank line is first found, so the length is parsed once and bytes in the body
    // cannot change it.
    if (head_end == std::string::npos && (head_end = data.find("\r\n\r\n")) != std::string::npos) {
      std::string head = lower(data.substr(0, head_end));
      size_t at = head.find("\r\ncontent-length:");
      // 17 is the length of "\r\ncontent-length:"; stoul skips the space after it and stops at the
      // line's end. Searching with the leading line break matches the name only at the start of a
      // line.
      if (at != std::string::npos) length = std::stoul(head.substr(at + 17));
    }
  }
  if (head_end == std::string::npos) return;

  RecordedRequest request;
  std::string head = data.substr(0, head_end);
  size_t line_end = head.find("\r\n");
  std::string request_line = head.substr(0, line_end);
  size_t first = request_line.find(' ');
  size_t second = request_line.find(' ', first + 1);
  request.method = request_line.substr(0, first);
  // For "POST /a HTTP/1.1" the spaces are at 4 and 7, so the path is the 2 characters from 5.
  request.path = request_line.substr(first + 1, second - first - 1);
  size_t pos = line_end;
  // pos stands on the line break before each header, so the text starts at pos + 2. The head was
  // cut before its final break, so the last header runs to the end of the string.
  while (pos != std::string::npos && pos < head.size()) {
    size_t next = head.find("\r\n", pos + 2);
    std::string line =
        head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      size_t value_start = line.find_first_not_of(' ', colon + 1);
      request.headers.emplace_back(lower(line.substr(0, colon)), value_start == std::string::npos
                                                                     ? ""
                                                                     : line.substr(value_start));
    }
    pos = next;
  }
  request.body = data.substr(head_end + 4, length);

  Handler handler;
  {
    std::lock_guard lock(mutex_);
    // Recorded before it is answered, so wait_for_requests can return while the client is still
    // waiting, even for a Silent reply.
    requests_.push_back(request);
    handler = handler_;
  }
  request_arrived_.notify_all();
  // Runs on a copy with the mutex released, so a handler may itself call requests() or on()
  // without deadlock.
  Reply reply = handler(request);

  if (reply.kind == Reply::Kind::Silent) {
    // Say nothing until the client hangs up (or the server stops).
    while (!stop_) {
      if (readable_unless_stopped(connection.get(), stop_fd_.get(), -1)) {
        char buffer[256];
        // Whatever else the client sends is thrown away; 0 or an error means it has hung up.
        if (::read(connection.get(), buffer, sizeof buffer) <= 0) return;
      }
    }
    return;
  }
  size_t body_size = reply.kind == Reply::Kind::Huge ? 64u << 20 : reply.body.size();
  std::string answer = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) +
                       "\r\nContent-Type: " + reply.content_type +
                       "\r\nContent-Length: " + std::to_string(body_size) +
                       "\r\nConnection: close\r\n\r\n";
  if (!send_all(connection.get(), answer)) return;
  if (reply.kind == Reply::Kind::Huge) {
    std::string chunk(1 << 16, 'x');
    // 64 MiB in chunks of 65,536 bytes is exactly 1024 chunks, matching the announced length.
    for (size_t sent = 0; sent < body_size && !stop_; sent += chunk.size()) {
      if (!send_all(connection.get(), chunk)) return;  // the client stopped reading
    }
  } else {
    send_all(connection.get(), reply.body);
  }
}

int closed_port() {
  // The descriptor closes on return, after the port number has been read, and from then on
  // connections to that port are refused.
  UniqueFd fd = loopback_socket(0, true);
  return bound_port(fd.get());
}

std::vector<fs::path> files_containing(const fs::path& dir, const std::string& secret) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    // A plain byte search; an empty secret would match every regular file.
    if (entry.is_regular_file() && read_text(entry.path()).find(secret) != std::string::npos) {
      found.push_back(entry.path());
    }
  }
  return found;
}

void expect_same_auth(const AuthState& actual, const AuthState& expected) {
  EXPECT_EQ(actual.device_code, expected.device_code);
  EXPECT_EQ(actual.access_token, expected.access_token);
  EXPECT_EQ(actual.refresh_token, expected.refresh_token);
  EXPECT_EQ(actual.expires_at, expected.expires_at);
}

// Members are built in declaration order: the directory exists before the state is loaded from it,
// and the state before the app that uses it. value() throws if loading fails.
ClientEnv::ClientEnv() : shared(SharedState::load(dir.path() / "data").value()), app(shared) {
  register_all_commands(dispatcher, CommandContext{app, events});
}

void ClientEnv::configure(const std::function<void(AppConfig&)>& change) {
  shared.update_config(change);
}

Outcome ClientEnv::call(const std::string& command) {
  auto result = dispatcher.call(command, ordered_json::object());
  // Both outcomes keep their text, so tests can compare errors as easily as results.
  return result ? Outcome{true, *result} : Outcome{false, result.error()};
}

void PrintTo(const Outcome& outcome, std::ostream* out) {
  *out << (outcome.ok ? "result " : "error ") << outcome.text;
}

void make_self_signed_certificate(const fs::path& dir) {
  // The address is also given as a subjectAltName because clients match an IP address against that
  // entry. -nodes leaves the key unencrypted, so the server can read it without a passphrase.
  auto made =
      run_child("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                            "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
                            (dir / "key.pem").string(), "-out", (dir / "cert.pem").string()});
  if (!made || !made->success()) throw std::runtime_error("openssl could not make a certificate");
}

Reply accept_all(const RecordedRequest& request) {
  ordered_json acks = ordered_json::array();
  // The body must be JSON with an "events" member; parse throws on malformed text.
  // Acknowledgements follow the order of the events.
  const ordered_json body = ordered_json::parse(request.body);
  for (const auto& event : body["events"]) {
    acks.push_back({{"eventId", event["id"]}, {"status", "accepted"}});
  }
  return Reply{200, compact(ordered_json{{"acknowledgements", acks}})};
}

}  // namespace brimtrace::testing
