/*
 * Gives capture tests their loopback counterparts: printers that record, stall or never accept, a
 * CUPS queue, and small socket helpers. Both polling printers run a thread that waits on an
 * eventfd, the listener and its open connections together. That thread alone owns the client
 * sockets; results reach the test through vectors guarded by a mutex, with a condition variable to
 * announce progress. Each accepted connection takes the next slot in such a vector, and slots are
 * never removed, so an index outlives its socket.
 */
#include "capture/loopback_peers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "base/child_process.h"
#include "base/ids.h"

namespace brimtrace::testing {

namespace {

// The port stays zero in the bind, so the kernel picks one and callers read it back with
// local_port(). Throws if the socket, bind or listen fails, so a returned descriptor is already
// listening.
UniqueFd listen_loopback(int backlog) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd.get(), backlog) != 0) {
    throw std::runtime_error("test listener: " + std::string(strerror(errno)));
  }
  return fd;
}

}  // namespace

void StreamHash::add(std::string_view bytes) {
  // The unsigned type matters: a negative char would sign-extend and flip the upper bits of the
  // hash. State carries over between calls, so adding "ab" equals adding "a" and then "b", however
  // recv splits the stream.
  for (unsigned char c : bytes) {
    hash_ ^= c;
    hash_ *= 0x100000001b3ULL;
  }
}

RecordingPrinter::RecordingPrinter(Options options)
    : options_(options), listener_(listen_loopback(4096)), wake_(::eventfd(0, EFD_CLOEXEC)) {
  port_ = local_port(listener_.get());
  // Started last, because run() uses the listener and the eventfd as soon as it begins.
  thread_ = std::thread([this] { run(); });
}

RecordingPrinter::~RecordingPrinter() {
  // Nothing reads the eventfd, so it stays readable and ends the loop at its next poll, even one
  // blocked without a timeout. The join must come before the members that run() uses are
  // destroyed.
  uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
  thread_.join();
}

void RecordingPrinter::run() {
  struct Open {
    UniqueFd fd;
    size_t index;
    StreamHash hash;
  };
  std::vector<Open> open;
  std::vector<char> buffer(1 << 16);
  for (;;) {
    std::vector<pollfd> fds{{wake_.get(), POLLIN, 0}, {listener_.get(), POLLIN, 0}};
    for (const Open& o : open) fds.push_back({o.fd.get(), POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[0].revents) return;
    if (fds[1].revents & POLLIN) {
      UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (client) {
        std::lock_guard lock(mutex_);
        connections_.emplace_back();
        open.push_back({std::move(client), connections_.size() - 1, {}});
      }
    }
    std::vector<Open> still_open;
    for (size_t i = 0; i < open.size(); ++i) {
      Open& o = open[i];
      // Connection i was polled at fds[i + 2], after the eventfd and the listener. A client
      // accepted in this pass was added to `open` after fds was built, so it has no entry yet and
      // waits for the next pass.
      if (i + 2 >= fds.size() || fds[i + 2].revents == 0) {
        still_open.push_back(std::move(o));
        continue;
      }
      size_t want = buffer.size();
      if (options_.close_after > 0) {
        std::lock_guard lock(mutex_);
        // Caps the read so that the count lands exactly on close_after. With close_after 100000
        // and the 65536-byte buffer, a full first read leaves at most 34464 for the next. The
        // difference cannot reach zero here, since a connection at its limit was already dropped.
        want = std::min(want, options_.close_after - connections_[o.index].count);
      }
      ssize_t got = ::recv(o.fd.get(), buffer.data(), want, 0);
      std::lock_guard lock(mutex_);
      Received& r = connections_[o.index];
      if (got > 0) {
        std::string_view chunk(buffer.data(), static_cast<size_t>(got));
        o.hash.add(chunk);
        // Published after each chunk, so a snapshot taken mid-job has a hash matching its count. A
        // connection that delivers nothing keeps the initial 0, not the hash of an empty stream.
        r.hash = o.hash.value();
        r.count += chunk.size();
        if (options_.keep_bytes) r.bytes.append(chunk);
      }
      bool hang_up = options_.close_after > 0 && r.count >= options_.close_after;
      if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN) || hang_up) {
        // A zero linger time makes the close send a reset instead of the normal end of stream. It
        // applies only when this side hangs up, not when the sender closed first.
        if (hang_up && options_.reset_on_close) {
          linger reset{1, 0};  // hang up hard, as a printer that drops the connection would
          ::setsockopt(o.fd.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        }
        r.closed = true;
        changed_.notify_all();
        continue;  // o.fd closes when `open` is replaced
      }
      still_open.push_back(std::move(o));
    }
    open = std::move(still_open);
  }
}

std::vector<RecordingPrinter::Received> RecordingPrinter::wait_closed(size_t count,
                                                                      int timeout_ms) const {
  std::unique_lock lock(mutex_);
  // A timeout is not reported: the snapshot comes back either way, so callers must check its size
  // and `closed` flags.
  changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
    size_t closed = 0;
    for (const Received& r : connections_) closed += r.closed ? 1 : 0;
    return closed >= count;
  });
  return connections_;
}

std::vector<RecordingPrinter::Received> RecordingPrinter::received() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

StallingPrinter::StallingPrinter(std::optional<std::chrono::milliseconds> resume_after)
    : resume_after_(resume_after),
      listener_(listen_loopback(64)),
      wake_(::eventfd(0, EFD_CLOEXEC)) {
  port_ = local_port(listener_.get());
  thread_ = std::thread([this] { run(); });
}

StallingPrinter::~StallingPrinter() {
  uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
  thread_.join();
}

void StallingPrinter::run() {
  using Clock = std::chrono::steady_clock;
  struct Open {
    UniqueFd fd;
    size_t index;
    Clock::time_point resume;
  };
  std::vector<Open> open;
  std::vector<char> buffer(1 << 16);
  for (;;) {
    const auto now = Clock::now();
    std::vector<pollfd> fds{{wake_.get(), POLLIN, 0}, {listener_.get(), POLLIN, 0}};
    int timeout = -1;
    for (const Open& o : open) {
      const bool reading = resume_after_ && now >= o.resume;
      // With no events requested, poll ignores waiting data but still reports POLLHUP and POLLERR.
      // A stalled connection therefore leaves its bytes in the socket buffers, yet a reset by the
      // sender is noticed.
      fds.push_back({o.fd.get(), static_cast<short>(reading ? POLLIN : 0), 0});
      if (resume_after_ && !reading) {
        // Rounded up so that poll does not wake early: 0.4 ms left becomes 1, where 0 would spin.
        // The nearest resume wins, so 120 ms and 45 ms give 45; with nobody due to resume the
        // timeout stays -1.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(o.resume - now).count();
        timeout = timeout < 0 ? static_cast<int>(left) : std::min(timeout, static_cast<int>(left));
      }
    }
    if (::poll(fds.data(), fds.size(), timeout) < 0) continue;
    if (fds[0].revents) return;
    if (fds[1].revents & POLLIN) {
      UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (client) {
        std::lock_guard lock(mutex_);
        ++accepted_;
        read_.push_back(0);
        // Without resume_after_ this time is never consulted, because `reading` is then false
        // whatever it holds.
        open.push_back({std::move(client), read_.size() - 1,
                        Clock::now() + resume_after_.value_or(std::chrono::milliseconds(0))});
        changed_.notify_all();
      }
    }
    std::vector<Open> still_open;
    for (size_t i = 0; i < open.size(); ++i) {
      Open& o = open[i];
      if (i + 2 >= fds.size() || !(fds[i + 2].revents & (POLLIN | POLLHUP | POLLERR))) {
        still_open.push_back(std::move(o));
        continue;
      }
      ssize_t got = ::recv(o.fd.get(), buffer.data(), buffer.size(), 0);
      std::lock_guard lock(mutex_);
      if (got > 0) {
        read_[o.index] += static_cast<size_t>(got);
        still_open.push_back(std::move(o));
        continue;
      }
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
        still_open.push_back(std::move(o));
        continue;
      }
      // Counts the sender's close and a failed connection alike; wait_read() waits on this total,
      // not on particular connections.
      ++closed_;
      changed_.notify_all();
    }
    open = std::move(still_open);
  }
}

size_t StallingPrinter::wait_accepted(size_t count, int timeout_ms) const {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                    [&] { return accepted_ >= count; });
  return accepted_;
}

std::vector<size_t> StallingPrinter::wait_read(size_t count, int timeout_ms) const {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return closed_ >= count; });
  return read_;
}

UnansweringListener::UnansweringListener() : listener_(listen_loopback(0)) {
  port_ = local_port(listener_.get());
  // Fill the accept queue (backlog 0 still queues one) with connections nobody accepts.
  for (int i = 0; i < 2; ++i) {
    // Non-blocking, because a connect that finds the queue full would otherwise hang the
    // constructor. The result is ignored, and queued_ keeps the descriptors open so that the
    // connections hold their places.
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    queued_.push_back(std::move(fd));
  }
}

PrinterQueue::PrinterQueue(const RecordingPrinter& printer)
    : name_("brimtrace-raw-test-" + new_uuid().substr(0, 8)) {
  const std::string uri = "socket://127.0.0.1:" + std::to_string(printer.port());
  // After -p, the -E flag enables the queue and makes it accept jobs.
  auto made = run_child("lpadmin", {"-p", name_, "-E", "-v", uri, "-m", "raw"});
  if (!made || !made->success()) {
    // Later CUPS versions drop raw queues; its sample ZPL driver passes raw jobs unchanged too.
    made =
        run_child("lpadmin", {"-p", name_, "-E", "-v", uri, "-m", "drv:///sample.drv/zebra.ppd"});
  }
  created_ = made && made->success();
}

PrinterQueue::~PrinterQueue() {
  if (created_) (void)run_child("lpadmin", {"-x", name_});
}

std::string cups_missing_reason() {
  auto running = run_child("lpstat", {"-r"});
  if (!running) return "lpstat could not be run: " + running.error().error.message();
  if (running->out.find("scheduler is running") == std::string::npos ||
      running->out.find("not running") != std::string::npos) {
    return "the CUPS scheduler is not running (the test command starts it with cupsd)";
  }
  return "";
}

UniqueFd connect_loopback(uint16_t port, bool v6) {
  UniqueFd fd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int rc;
  if (v6) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    address.sin6_addr = in6addr_loopback;
    rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  } else {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  if (rc != 0) throw std::runtime_error("test connect: " + std::string(strerror(errno)));
  return fd;
}

UniqueFd connect_when_listening(uint16_t port) {
  for (int attempt = 0;; ++attempt) {
    try {
      return connect_loopback(port);
    } catch (const std::exception&) {
      // 200 pauses of 50 ms make the 10 s; the 201st failure passes the last error to the caller.
      if (attempt == 200) throw;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
}

void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error that can be thrown, where
    // SIGPIPE would end the test process. A send may take only part of the bytes, so the loop
    // continues with the rest.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("test send: " + std::string(strerror(errno)));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

uint16_t local_port(int fd) {
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  if (address.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  }
  return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
}

// The temporary listener lives until the end of the full expression, so its port is read before
// the socket closes.
uint16_t free_port() { return local_port(listen_loopback(1).get()); }

bool port_is_free(uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Lets the bind succeed over old connections in TIME_WAIT, while an active listener on the port
  // still makes it fail.
  int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
         ::listen(fd.get(), 1) == 0;
}

std::string zpl_label(std::string_view value, size_t size) {
  std::string label = "^XA^FO50,50^BCN,100,Y,N,N^FD" + std::string(value) + "^FS";
  const std::string end = "^XZ\n";
  if (label.size() + end.size() + 6 < size) {
    label += "^FX";
    // The 3 reserves room for the closing ^FS. For a 7-character value and size 100, the label is
    // 38 bytes, 41 with ^FX; 52 fillers make 93, ^FS 96, and the 4-byte end reaches 100.
    label.append(size - label.size() - end.size() - 3, 'x');
    label += "^FS";
  }
  return label + end;
}

}  // namespace brimtrace::testing
