// The RAW proxy next to socat, relaying the same bytes between the same kind of endpoints in the
// same run: a label client on loopback and a printer stand-in that drains what arrives.
//   Relay_Throughput:   one large job, from the client's connect to the printer's last byte.
//   ConnectToFirstByte: from the client's connect to the printer's first byte.
//   Capture_Stop:       how long stopping capture takes (the proxy alone).
// Each iteration runs the proxy and then socat; the counters give both and their ratio.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "capture/capture_runtime.h"

extern char** environ;

namespace brimtrace {
namespace {

using Clock = std::chrono::steady_clock;

sockaddr_in loopback(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

uint16_t port_of(int fd) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  return ntohs(address.sin_port);
}

UniqueFd listen_on(uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address = loopback(port);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd.get(), 128) != 0) {
    throw std::runtime_error(std::string("listen: ") + std::strerror(errno));
  }
  return fd;
}

UniqueFd connect_to(uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address = loopback(port);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
  return fd;
}

void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error(std::string("send: ") + std::strerror(errno));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// The printer: drains every connection, counting bytes and noting when the first byte arrives.
class DrainPrinter {
 public:
  DrainPrinter() : listener_(listen_on(0)), wake_(::eventfd(0, EFD_CLOEXEC)) {
    thread_ = std::thread([this] { run(); });
  }
  ~DrainPrinter() {
    uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
    thread_.join();
  }
  uint16_t port() const { return port_of(listener_.get()); }

  uint64_t total() const {
    std::lock_guard lock(mutex_);
    return total_;
  }
  void wait_total(uint64_t target) const {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return total_ >= target; });
  }
  // The time the first byte arrived after `since` bytes in total had been received.
  Clock::time_point wait_first_byte_after(uint64_t since) const {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return total_ > since; });
    return last_first_byte_;
  }
  // Starts a new first-byte measurement: the next byte to arrive is the one timed.
  void mark() {
    std::lock_guard lock(mutex_);
    marked_ = total_;
  }

 private:
  void run() {
    std::vector<UniqueFd> open;
    std::vector<char> buffer(1 << 20);
    for (;;) {
      std::vector<pollfd> fds{{wake_.get(), POLLIN, 0}, {listener_.get(), POLLIN, 0}};
      for (const UniqueFd& fd : open) fds.push_back({fd.get(), POLLIN, 0});
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents) return;
      std::vector<UniqueFd> still_open;
      for (size_t i = 0; i < open.size(); ++i) {
        if (fds[i + 2].revents == 0) {
          still_open.push_back(std::move(open[i]));
          continue;
        }
        ssize_t got = ::recv(open[i].get(), buffer.data(), buffer.size(), 0);
        if (got <= 0) continue;  // closed: drop it
        auto now = Clock::now();
        {
          std::lock_guard lock(mutex_);
          if (total_ == marked_) last_first_byte_ = now;
          total_ += static_cast<uint64_t>(got);
        }
        changed_.notify_all();
        still_open.push_back(std::move(open[i]));
      }
      open = std::move(still_open);
      if (fds[1].revents & POLLIN) {
        UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (client) open.push_back(std::move(client));
      }
    }
  }

  UniqueFd listener_;
  UniqueFd wake_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  uint64_t total_ = 0;
  uint64_t marked_ = 0;
  Clock::time_point last_first_byte_;
  std::thread thread_;
};

class CountingEvents final : public EventSink {
 public:
  void emit(std::string_view, std::string_view) override {
    {
      std::lock_guard lock(mutex_);
      ++count_;
    }
    changed_.notify_all();
  }
  void wait_for(uint64_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return count_ >= count; });
  }
  uint64_t count() {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t count_ = 0;
};

// A relay under test: the RAW proxy (capture runtime) or socat, forwarding to the printer.
class Relay {
 public:
  virtual ~Relay() = default;
  virtual uint16_t port() const = 0;
  // Waits until the relay has finished with the last job (the proxy records it).
  virtual void settle() {}
};

class ProxyRelay final : public Relay {
 public:
  explicit ProxyRelay(uint16_t printer_port) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "brimtrace-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = pattern;
    state_ = std::make_unique<SharedState>(SharedState::load(dir_ / "data").value());
    AppConfig settings = make_default_config();
    settings.mode = CaptureMode::RawProxy;
    settings.listenAddr = "127.0.0.1:0";
    settings.forwardAddr = "127.0.0.1:" + std::to_string(printer_port);
    SystemPaths paths;
    paths.capture_spool = dir_ / "no-capture-spool";
    auto runtime = CaptureRuntime::start(settings, *state_, events_, paths);
    if (!runtime) throw std::runtime_error(runtime.error().chain());
    runtime_ = std::move(*runtime);
  }
  ~ProxyRelay() override {
    runtime_->stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  uint16_t port() const override { return runtime_->raw_port(); }
  void settle() override { events_.wait_for(++jobs_); }

 private:
  std::filesystem::path dir_;
  std::unique_ptr<SharedState> state_;
  CountingEvents events_;
  std::unique_ptr<CaptureRuntime> runtime_;
  uint64_t jobs_ = 0;
};

class SocatRelay final : public Relay {
 public:
  explicit SocatRelay(uint16_t printer_port) {
    port_ = port_of(listen_on(0).get());  // free a moment ago
    std::string listen = "TCP-LISTEN:" + std::to_string(port_) + ",bind=127.0.0.1,reuseaddr,fork";
    std::string target = "TCP:127.0.0.1:" + std::to_string(printer_port);
    std::vector<char*> argv{const_cast<char*>("socat"), listen.data(), target.data(), nullptr};
    if (::posix_spawnp(&pid_, "socat", nullptr, nullptr, argv.data(), environ) != 0) {
      throw std::runtime_error("socat could not be started (Debian package socat)");
    }
    // Wait until it listens; the probe connection reaches the printer empty.
    for (int i = 0; i < 500; ++i) {
      if (connect_to(port_)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    throw std::runtime_error("socat did not start listening");
  }
  ~SocatRelay() override {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  uint16_t port() const override { return port_; }

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

// Job bytes without ZPL command characters, so recording the job costs the proxy no scans.
std::string job_bytes(size_t size) {
  std::string bytes(size, '\0');
  uint32_t x = 2463534242u;
  for (char& c : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    unsigned char byte = static_cast<unsigned char>(x);
    c = static_cast<char>(byte == '^' || byte == '~' ? 'x' : byte);
  }
  return bytes;
}

// Sends one job through `relay` and returns the seconds from connect to the printer's last byte.
double relay_seconds(Relay& relay, DrainPrinter& printer, const std::string& job) {
  const uint64_t before = printer.total();
  auto start = Clock::now();
  UniqueFd client = connect_to(relay.port());
  send_all(client.get(), job);
  client.reset();
  printer.wait_total(before + job.size());
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  relay.settle();
  return seconds;
}

struct Totals {
  double proxy = 0;
  double socat = 0;
};

// Measures the proxy and then socat within every iteration, so that changing load on a shared
// machine hits both alike. The iteration time is the proxy's; the counters give both.
template <class Measure>
Totals run_in_turn(benchmark::State& state, Measure measure) {
  DrainPrinter proxy_printer, socat_printer;
  ProxyRelay proxy(proxy_printer.port());
  SocatRelay socat(socat_printer.port());
  Totals totals;
  for (auto _ : state) {
    double proxy_seconds = measure(proxy, proxy_printer);
    totals.socat += measure(socat, socat_printer);
    totals.proxy += proxy_seconds;
    state.SetIterationTime(proxy_seconds);
  }
  return totals;
}

void Relay_Throughput(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0)) << 20;
  const std::string job = job_bytes(size);
  Totals totals = run_in_turn(state, [&job](Relay& relay, DrainPrinter& printer) {
    return relay_seconds(relay, printer, job);
  });
  const double mib =
      static_cast<double>(size) / (1 << 20) * static_cast<double>(state.iterations());
  state.counters["proxy_MiB/s"] = mib / totals.proxy;
  state.counters["socat_MiB/s"] = mib / totals.socat;
  state.counters["proxy/socat"] = totals.socat / totals.proxy;
}
BENCHMARK(Relay_Throughput)
    ->ArgNames({"MiB"})
    ->Arg(256)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(5);

// Connects, sends a small label and returns the seconds until the printer's first byte.
double first_byte_seconds(Relay& relay, DrainPrinter& printer, const std::string& label) {
  printer.mark();
  const uint64_t before = printer.total();
  auto start = Clock::now();
  UniqueFd client = connect_to(relay.port());
  send_all(client.get(), label);
  auto first = printer.wait_first_byte_after(before);
  client.reset();
  printer.wait_total(before + label.size());
  relay.settle();
  return std::chrono::duration<double>(first - start).count();
}

void ConnectToFirstByte(benchmark::State& state) {
  const std::string label = "^XA^FO20,20^A0N,30,30^FDno barcode here^FS^XZ\n";
  Totals totals = run_in_turn(state, [&label](Relay& relay, DrainPrinter& printer) {
    return first_byte_seconds(relay, printer, label);
  });
  const double n = static_cast<double>(state.iterations());
  state.counters["proxy_us"] = totals.proxy / n * 1e6;
  state.counters["socat_us"] = totals.socat / n * 1e6;
  state.counters["proxy/socat"] = totals.proxy / totals.socat;
}
BENCHMARK(ConnectToFirstByte)->UseManualTime()->Unit(benchmark::kMicrosecond);

// From the stop request until every capture thread has ended: the RAW listener and two spool
// watchers, each waiting for its next round (a client, its next pass), and an idle client.
void Capture_Stop(benchmark::State& state) {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "brimtrace-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
  const std::filesystem::path dir = pattern;
  std::filesystem::create_directories(dir / "capture-spool");
  SharedState shared = SharedState::load(dir / "data").value();
  CountingEvents events;
  AppConfig settings = make_default_config();
  settings.mode = CaptureMode::Both;
  settings.listenAddr = "127.0.0.1:0";
  settings.spoolDir = (dir / "spool").string();
  SystemPaths paths;
  paths.capture_spool = dir / "capture-spool";
  for (auto _ : state) {
    auto runtime = CaptureRuntime::start(settings, shared, events, paths);
    if (!runtime) throw std::runtime_error(runtime.error().chain());
    UniqueFd idle = connect_to((*runtime)->raw_port());
    // Let every thread finish its first round and settle into its wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    auto start = Clock::now();
    (*runtime)->stop();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(Capture_Stop)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);

}  // namespace
}  // namespace brimtrace
