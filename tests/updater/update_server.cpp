/*
 * Runs a small HTTP server on a background thread so that tests can serve manifests and update
 * files, including broken ones. The constructor binds and listens before starting the thread, so
 * url works as soon as the object exists. The thread takes one connection at a time, reads the
 * request head, notes the path and answers from files_; mutex_ guards that map and the request
 * list against the test's thread.
 */
#include "update_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <stdexcept>
#include <string_view>

namespace brimtrace::testing {

namespace {

bool wait_readable(int fd, int timeout_ms) {
  pollfd entry{.fd = fd, .events = POLLIN, .revents = 0};
  return ::poll(&entry, 1, timeout_ms) > 0;
}

void send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; SIGPIPE would end the whole
    // test program.
    ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return;  // the client went away; nothing more to do
    data.remove_prefix(static_cast<size_t>(sent));
  }
}

}  // namespace

UpdateServer::UpdateServer() : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; getsockname then writes the chosen one back into
  // address.
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (!listener_ || ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listener_.get(), 16) != 0 ||
      ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("update server: cannot listen on 127.0.0.1");
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { run(); });
}

UpdateServer::~UpdateServer() {
  stop_ = true;
  // run looks at stop_ at least every 50 ms while idle, and the join must come before the members
  // it uses are destroyed.
  thread_.join();
}

void UpdateServer::serve(const std::string& path, ServedFile file) {
  std::lock_guard lock(mutex_);
  files_[path] = std::move(file);
}

std::vector<std::string> UpdateServer::requested() const {
  std::lock_guard lock(mutex_);
  return requested_;
}

void UpdateServer::run() {
  while (!stop_) {
    if (!wait_readable(listener_.get(), 50)) continue;
    UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (connection) answer(connection.get());
  }
}

void UpdateServer::answer(int connection) {
  std::string head;
  char buffer[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (!wait_readable(connection, 5000)) return;
    ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
    if (got <= 0) return;
    head.append(buffer, static_cast<size_t>(got));
  }
  // "GET /path HTTP/1.1"
  size_t start = head.find(' ') + 1;
  // For "GET /latest.json HTTP/1.1" start is 4 and the next space is at 16, which leaves the 12
  // characters of "/latest.json".
  std::string path = head.substr(start, head.find(' ', start) - start);

  ServedFile file{.status = 404, .body = "not found"};
  {
    std::lock_guard lock(mutex_);
    // Noted before the reply is sent, so a client that has its answer finds its path in requested
    // already.
    requested_.push_back(path);
    if (auto found = files_.find(path); found != files_.end()) file = found->second;
  }
  std::string reply = "HTTP/1.1 " + std::to_string(file.status) +
                      " Answer\r\nContent-Length: " + std::to_string(file.body.size()) +
                      "\r\nConnection: close\r\n\r\n";
  send_all(connection, reply);
  send_all(connection,
           std::string_view(file.body).substr(0, file.cut_after.value_or(file.body.size())));
}

}  // namespace brimtrace::testing
