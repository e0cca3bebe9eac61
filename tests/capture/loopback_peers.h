#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/unique_fd.h"

namespace brimtrace::testing {

// 64-bit FNV-1a, to compare large streams without keeping them.
class StreamHash {
 public:
  void add(std::string_view bytes);
  uint64_t value() const { return hash_; }

 private:
  uint64_t hash_ = 0xcbf29ce484222325ULL;
};

// Stands in for the physical printer's raw port: listens on 127.0.0.1 (port of the system's
// choosing) and records exactly what each connection delivers, in accept order. Can hang up
// mid-job like a printer that drops the connection. Stops by itself when destroyed.
class RecordingPrinter {
 public:
  struct Options {
    // Hang up (with a reset) once a connection has delivered this many bytes. 0: read all.
    size_t close_after = 0;
    // Keep the received bytes (otherwise only their count and hash).
    bool keep_bytes = true;
    // Hang up with a reset (as a printer that drops the connection) rather than an orderly close.
    bool reset_on_close = true;
  };
  struct Received {
    std::string bytes;
    size_t count = 0;
    uint64_t hash = 0;
    bool closed = false;  // the sender closed, or the printer hung up
  };

  RecordingPrinter() : RecordingPrinter(Options{}) {}
  explicit RecordingPrinter(Options options);
  ~RecordingPrinter();
  RecordingPrinter(const RecordingPrinter&) = delete;
  RecordingPrinter& operator=(const RecordingPrinter&) = delete;

  uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Waits up to `timeout_ms` until `count` connections have ended; returns what every connection
  // received so far.
  std::vector<Received> wait_closed(size_t count, int timeout_ms = 30000) const;
  std::vector<Received> received() const;

 private:
  void run();

  Options options_;
  UniqueFd listener_;
  UniqueFd wake_;
  uint16_t port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Received> connections_;
  std::thread thread_;
};

// A printer that accepts connections and then reads nothing, as one that is paused or out of
// media: its sender stalls once the socket buffers are full. With `resume_after`, it starts
// reading (and counting) that long after each accept, as a printer that is resumed.
class StallingPrinter {
 public:
  explicit StallingPrinter(std::optional<std::chrono::milliseconds> resume_after = std::nullopt);
  ~StallingPrinter();
  StallingPrinter(const StallingPrinter&) = delete;
  StallingPrinter& operator=(const StallingPrinter&) = delete;

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Waits up to `timeout_ms` for `count` accepted connections; returns how many there are.
  size_t wait_accepted(size_t count, int timeout_ms = 20000) const;
  // Bytes read once resumed, per connection, after waiting up to `timeout_ms` for the first
  // `count` connections to close.
  std::vector<size_t> wait_read(size_t count, int timeout_ms = 30000) const;

 private:
  void run();

  std::optional<std::chrono::milliseconds> resume_after_;
  UniqueFd listener_;
  UniqueFd wake_;
  uint16_t port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  size_t accepted_ = 0;
  std::vector<size_t> read_;
  size_t closed_ = 0;
  std::thread thread_;
};

// A listening socket on 127.0.0.1 whose accept queue is full, so further connection attempts get
// no answer at all: a printer that never accepts.
class UnansweringListener {
 public:
  UnansweringListener();
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  UniqueFd listener_;
  std::vector<UniqueFd> queued_;
  uint16_t port_ = 0;
};

// A raw CUPS queue whose device is `printer` (socket://127.0.0.1:port), removed again when the
// object goes away. Needs the CUPS scheduler running (the test command starts it).
class PrinterQueue {
 public:
  explicit PrinterQueue(const RecordingPrinter& printer);
  ~PrinterQueue();
  PrinterQueue(const PrinterQueue&) = delete;
  PrinterQueue& operator=(const PrinterQueue&) = delete;
  const std::string& name() const { return name_; }
  bool created() const { return created_; }

 private:
  std::string name_;
  bool created_ = false;
};

// Whether the CUPS scheduler answers; the reason it does not otherwise.
std::string cups_missing_reason();

// Test-side TCP helpers, loopback only.
UniqueFd connect_loopback(uint16_t port, bool v6 = false);
// The same for a listener another process is still starting: tries for up to 10 s.
UniqueFd connect_when_listening(uint16_t port);
void send_all(int fd, std::string_view bytes);
uint16_t local_port(int fd);
// A port that was free a moment ago (bound and released), for settings that need a fixed port.
uint16_t free_port();
// Whether a listener could bind and listen on 127.0.0.1:`port` now (as a restarted capture
// would, with SO_REUSEADDR).
bool port_is_free(uint16_t port);

// A ZPL label printing one CODE_128 barcode, padded with a comment to `size` bytes or more.
std::string zpl_label(std::string_view value, size_t size = 0);

}  // namespace brimtrace::testing
