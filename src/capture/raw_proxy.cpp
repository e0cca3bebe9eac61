#include "capture/raw_proxy.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "capture/forward.h"
#include "capture/job_error.h"
#include "capture/record_job.h"
#include "capture/unexpected_exception.h"

namespace brimtrace {

// ---- RawConnections -------------------------------------------------------------------------

RawConnections::RawConnections(std::shared_ptr<const StopSignal> stop,
                               std::shared_ptr<JobMemory> memory)
    : stop_(std::move(stop)),
      memory_(std::move(memory)),
      freed_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!freed_) {
    const int err = errno;
    log_warning("RAW listener", system_error("create the connection-ended eventfd", err));
  }
}

void RawConnections::take_freed() const {
  uint64_t count = 0;
  while (::read(freed_.get(), &count, sizeof count) < 0 && errno == EINTR) {
  }
}

RawConnections::Connection RawConnections::add(UniqueFd client) {
  std::lock_guard lock(mutex_);
  open_.push_back(Connection::Sockets{std::move(client), UniqueFd(), false});
  return Connection(shared_from_this(), std::prev(open_.end()));
}

size_t RawConnections::cut_off() {
  std::lock_guard lock(mutex_);
  const size_t forced = open_.size();
  // shutdown() only wakes the connection's own thread, which records what it has and closes;
  // a failure would mean the socket is gone already, which ends that thread too.
  for (Connection::Sockets& sockets : open_) {
    sockets.forced = true;
    if (sockets.client) ::shutdown(sockets.client.get(), SHUT_RDWR);
    if (sockets.destination) ::shutdown(sockets.destination.get(), SHUT_RDWR);
  }
  return forced;
}

void RawConnections::wait_until_closed() {
  std::unique_lock lock(mutex_);
  closed_.wait(lock, [&] { return open_.empty(); });
}

size_t RawConnections::open_count() const {
  std::lock_guard lock(mutex_);
  return open_.size();
}

void RawConnections::remove(std::list<Connection::Sockets>::iterator entry) {
  Connection::Sockets sockets;
  {
    std::lock_guard lock(mutex_);
    sockets = std::move(*entry);
  }
  // Closed outside the lock; the entry no longer names them, so a forced stop cannot reach them.
  sockets.client.reset();
  sockets.destination.reset();
  {
    std::lock_guard lock(mutex_);
    open_.erase(entry);
  }
  closed_.notify_all();
  if (freed_) {
    const uint64_t one = 1;
    while (::write(freed_.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
  }
}

RawConnections::Connection::Connection(Connection&& other) noexcept
    : owner_(std::move(other.owner_)), entry_(other.entry_) {}

RawConnections::Connection::~Connection() {
  if (owner_) owner_->remove(entry_);
}

int RawConnections::Connection::client() const { return entry_->client.get(); }

int RawConnections::Connection::destination() const {
  std::lock_guard lock(owner_->mutex_);
  return entry_->destination.get();
}

void RawConnections::Connection::set_destination(UniqueFd destination) {
  std::lock_guard lock(owner_->mutex_);
  entry_->destination = std::move(destination);
}

void RawConnections::Connection::close_destination() {
  UniqueFd closing;
  {
    std::lock_guard lock(owner_->mutex_);
    closing = std::move(entry_->destination);
  }
}

bool RawConnections::Connection::stopping() const { return owner_->stopping(); }
int RawConnections::Connection::stop_fd() const { return owner_->stop().fd(); }
int RawConnections::Connection::cut_off_fd() const { return owner_->stop().cut_off_fd(); }
std::stop_token RawConnections::Connection::stop_token() const { return owner_->stop().token(); }
JobMemory& RawConnections::Connection::memory() const { return *owner_->memory_; }

bool RawConnections::Connection::forced() const {
  std::lock_guard lock(owner_->mutex_);
  return entry_->forced;
}

// ---- Listener -------------------------------------------------------------------------------

namespace {

// Failures that belong to one vanished client rather than to the listener (see accept(2)):
// the next accept simply goes on.
bool is_client_accept_error(int err) {
  switch (err) {
    case EINTR:
    case EAGAIN:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

}  // namespace

void raw_proxy_loop(const UniqueFd& listener, AppConfig settings, SharedState state,
                    EventSink& events, std::shared_ptr<RawConnections> connections,
                    CaptureTimings timings) {
  const StopSignal& stop = connections->stop();
  const std::string where = "RAW listener " + settings.listenAddr;

  // Vanished: a client that left before it was accepted, which says nothing about the listener.
  enum class Accept { Served, Vanished, NoneWaiting, Failed };
  int last_accept_error = 0;
  // Takes the next client from the backlog and gives it a thread.
  auto accept_next = [&]() -> Accept {
    sockaddr_storage peer{};
    socklen_t peer_size = sizeof peer;
    UniqueFd client(
        ::accept4(listener.get(), reinterpret_cast<sockaddr*>(&peer), &peer_size, SOCK_CLOEXEC));
    if (!client) {
      const int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) return Accept::NoneWaiting;
      if (is_client_accept_error(err)) return Accept::Vanished;
      last_accept_error = err;
      return Accept::Failed;
    }
    std::string label = socket_address_text(peer);
    RawConnections::Connection connection = connections->add(std::move(client));
    try {
      std::thread(handle_raw_connection, std::move(connection), settings, state, std::ref(events),
                  label, timings)
          .detach();
    } catch (const std::system_error& e) {
      // No thread to serve it: the connection is closed unread, and the client sees a refused
      // job it can send again rather than one that silently vanishes.
      log_error(where, system_error("start a thread for RAW client " + label, e.code().value()));
    }
    return Accept::Served;
  };

  // Accept failures (out of descriptors, say) repeat on every retry while they last; they are
  // recorded once per episode, which ends with the next accepted client, so that they do not
  // push every real job out of the recent-jobs list.
  size_t failed_accepts = 0;
  while (!stop.requested()) {
    // Nothing to do until a client knocks or capture stops. While every slot is taken the
    // listener is not watched at all: further clients wait in the listen backlog, costing no
    // thread, until a connection ends.
    const bool full = connections->open_count() >= timings.max_connections;
    const int freed = connections->freed_fd();
    pollfd fds[3] = {
        {full ? -1 : listener.get(), POLLIN, 0}, {stop.fd(), POLLIN, 0}, {freed, POLLIN, 0}};
    const int wait_ms = full && freed < 0 ? static_cast<int>(timings.accept_retry.count()) : -1;
    const int ready = ::poll(fds, 3, wait_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || (fds[0].revents & (POLLERR | POLLNVAL))) {
      // Neither can happen to a listening socket that is open; should it, pause rather than spin.
      const int err = ready < 0 ? errno : EIO;
      log_error(where, system_error("poll " + where, err));
      stop.wait_for(timings.accept_retry);
      continue;
    }
    if (fds[1].revents != 0) break;
    if (fds[2].revents != 0) connections->take_freed();
    if (!(fds[0].revents & POLLIN)) continue;

    const Accept accepted = accept_next();
    if (accepted == Accept::Failed) {
      Error failure("accept failed", system_error("accept on " + where, last_accept_error));
      if (failed_accepts++ == 0) {
        log_error(where, failure);
        push_failure_job(state, events, kSourceRawProxy, "listener", job_error_text(failure));
      } else {
        log(LogLevel::Debug, where + ", still", failure);
      }
      stop.wait_for(timings.accept_retry);
      continue;
    }
    if (accepted == Accept::Served && failed_accepts > 0) {
      log_info(where + " accepts clients again after " + std::to_string(failed_accepts) +
               (failed_accepts == 1 ? " failed accept" : " failed accepts"));
      failed_accepts = 0;
    }
  }

  // Clients that the system connected before the stop may have sent a whole job already, and
  // closing the listener would reset them: that job would be lost without a trace. They are
  // served like any other (slots or not), within the same stop grace: a job already waiting is
  // read and forwarded, a connection with nothing sent closes at once. Bounded, so that clients
  // that keep connecting cannot hold the stop.
  constexpr size_t kMostDrained = 4096;
  size_t drained = 0;
  for (size_t taken = 0; taken < kMostDrained; ++taken) {
    const Accept accepted = accept_next();
    if (accepted == Accept::NoneWaiting || accepted == Accept::Failed) break;
    if (accepted == Accept::Served) ++drained;
  }
  if (drained > 0) {
    log_info(where + " served " + std::to_string(drained) +
             (drained == 1 ? " client" : " clients") + " that connected as capture stopped");
  }
}

// ---- One connection -------------------------------------------------------------------------

namespace {

enum class JobEnd { ClientClosed, Silence, ReadFailed, Stopped, Idle, Refused };

enum class RequestLine { Undecided, Http, NotHttp };

// Longer than any HTTP method: a job of upper-case text is not held back for long.
constexpr size_t kLongestMethod = 32;

// Whether `start` begins with an HTTP request line ("GET /x HTTP/1.1" and a line end): what a
// web page's fetch() sends, and what no label job starts with. Undecided while it could still
// become one.
RequestLine http_request_line(std::string_view start) {
  size_t i = 0;
  auto at_end = [&] { return i >= start.size(); };
  auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  // The method: upper-case letters (and the '-' or '_' some methods carry).
  if (at_end()) return RequestLine::Undecided;
  if (!upper(start[i])) return RequestLine::NotHttp;
  while (!at_end() && i < kLongestMethod &&
         (upper(start[i]) || start[i] == '-' || start[i] == '_')) {
    ++i;
  }
  if (at_end()) return RequestLine::Undecided;
  if (start[i++] != ' ') return RequestLine::NotHttp;
  // The target: visible characters.
  const size_t target = i;
  while (!at_end() && static_cast<unsigned char>(start[i]) > ' ' && start[i] != 0x7f) ++i;
  if (at_end()) return RequestLine::Undecided;
  if (i == target || start[i++] != ' ') return RequestLine::NotHttp;
  for (std::string_view rest : {"HTTP/1.", "01"}) {
    if (rest.size() == 2) {
      if (at_end()) return RequestLine::Undecided;
      if (start[i] != '0' && start[i] != '1') return RequestLine::NotHttp;
      ++i;
      continue;
    }
    for (char c : rest) {
      if (at_end()) return RequestLine::Undecided;
      if (start[i++] != c) return RequestLine::NotHttp;
    }
  }
  if (at_end()) return RequestLine::Undecided;
  if (start[i] == '\n') return RequestLine::Http;
  if (start[i++] != '\r') return RequestLine::NotHttp;
  if (at_end()) return RequestLine::Undecided;
  return start[i] == '\n' ? RequestLine::Http : RequestLine::NotHttp;
}

// How much of a job is held back while it might still be a request line; a "target" longer than
// this is refused rather than relayed on trust.
constexpr size_t kRequestLineHold = 64 * 1024;

// The bytes of one job that are kept for reading its barcodes, read straight into place. It grows
// by remapping, so the bytes already there are never copied again, and asks for huge pages once
// it is large, so a job of hundreds of megabytes costs few page faults: keeping the job must not
// slow its relay to the printer. It keeps at most `limit` bytes, and grows past its first piece
// only while the memory of all jobs has room.
class JobBuffer {
 public:
  JobBuffer(JobMemory& memory, size_t limit) : memory_(memory), limit_(limit) {}
  JobBuffer(const JobBuffer&) = delete;
  JobBuffer& operator=(const JobBuffer&) = delete;
  ~JobBuffer() {
    if (data_ != nullptr) ::munmap(data_, capacity_);
    memory_.give_back(charged_);
  }

  // Room for up to `n` more bytes at the end, valid until the next call; empty once the job
  // keeps no more (its limit, the memory of all jobs, or the system's memory ran out).
  std::span<char> room(size_t n) {
    if (size_ >= limit_) return {};
    n = std::min(n, limit_ - size_);
    if (size_ + n > capacity_) {
      size_t capacity = std::max(kInitialCapacity, capacity_);
      while (capacity < size_ + n) capacity *= 2;
      capacity = std::min(capacity, limit_);
      // The first piece is every job's own; only growth beyond it counts against all jobs.
      const size_t charge =
          capacity > kInitialCapacity ? capacity - std::max(capacity_, kInitialCapacity) : 0;
      if (charge > 0) {
        const size_t taken = memory_.take(charge);
        if (taken < charge) {
          memory_.give_back(taken);
          limit_ = size_;
          return {};
        }
      }
      void* grown = data_ == nullptr ? ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE,
                                              MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                                     : ::mremap(data_, capacity_, capacity, MREMAP_MAYMOVE);
      if (grown == MAP_FAILED) {
        memory_.give_back(charge);
        limit_ = size_;
        return {};
      }
      charged_ += charge;
      data_ = static_cast<char*>(grown);
      capacity_ = capacity;
      // Only a hint: without huge pages a large job costs more page faults, nothing else.
      if (capacity_ >= kHugePageThreshold) ::madvise(data_, capacity_, MADV_HUGEPAGE);
    }
    return {data_ + size_, n};
  }
  void grow(size_t n) { size_ += n; }

  std::string_view view() const { return {data_, size_}; }

 private:
  static constexpr size_t kInitialCapacity = 64 * 1024;
  static constexpr size_t kHugePageThreshold = 4 * 1024 * 1024;

  JobMemory& memory_;
  size_t limit_;
  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  size_t charged_ = 0;
};

// An unnamed temporary file holding every byte of a job for lp, which is fed afterwards: a job
// for a CUPS queue must reach it whole even when it is larger than what is kept in memory.
class SpillFile {
 public:
  // Opened at the first byte; a failure is the job's forward error.
  Result<void> append(std::string_view bytes) {
    if (!fd_) {
      const std::string folder = path_text(std::filesystem::temp_directory_path());
      fd_ = UniqueFd(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
      if (!fd_) {
        const int err = errno;
        return std::unexpected(system_error("open a temporary file in " + folder, err));
      }
    }
    TRY(write_all(fd_.get(), bytes, "the temporary job file"));
    return {};
  }
  // The file from its start, for lp.
  Result<int> rewound() {
    if (::lseek(fd_.get(), 0, SEEK_SET) != 0) {
      const int err = errno;
      return std::unexpected(system_error("rewind the temporary job file", err));
    }
    return fd_.get();
  }

 private:
  UniqueFd fd_;
};

struct RawJob {
  RawJob(JobMemory& memory, size_t limit) : bytes(memory, limit) {}
  JobBuffer bytes;
  // Every byte received, kept or not.
  uint64_t total = 0;
  // More arrived than was kept.
  bool truncated = false;
  // Where bytes go that are not kept.
  std::vector<char> overflow;
  std::optional<SpillFile> spill;
  // Held back from the printer until it is clear that the job is no HTTP request.
  bool holding = false;
  std::optional<Error> spill_failure;
  std::optional<std::string> error;
};

// One client connection and what serving it needs.
struct RawClient {
  RawConnections::Connection& connection;
  const AppConfig& settings;
  const std::string& label;
  const CaptureTimings& timings;

  ForwardLimits limits() const { return forward_limits(timings, connection.cut_off_fd()); }

  // Makes `failure` the job's error (a later one replaces an earlier one, as the last word on
  // the job) and logs the whole of it.
  void fail_job(RawJob& job, const Error& failure) const {
    log_warning("RAW job from " + label, failure);
    job.error = job_error_text(failure);
  }
};

void open_destination(const RawClient& client, RawJob& job) {
  auto destination = connect_forward(client.settings.forwardAddr, client.timings.connect);
  if (!destination) {
    client.fail_job(job, destination.error());
    return;
  }
  client.connection.set_destination(std::move(*destination));
}

// A destination kept from the previous job is reused only while the printer has not hung up;
// writing into a connection the printer already closed could "succeed" and lose the job.
bool destination_hung_up(int fd) {
  pollfd check{fd, POLLRDHUP, 0};
  return ::poll(&check, 1, 0) > 0 && (check.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

Error read_failed(const RawClient& client, int err) {
  return Error("capture read failed", system_error("read from RAW client " + client.label, err));
}

// Reads one job: until the client closes, a read fails, or the job silence passes without data
// once the job has its first byte. Each chunk goes to the destination before the next read.
// A later job on a kept-open connection gets its printer connection with its first byte: the
// one kept from the job before while it is still good, else a new one.
JobEnd receive_job(const RawClient& client, bool by_tcp, bool by_cups, bool later_job,
                   RawJob& job) {
  RawConnections::Connection& connection = client.connection;
  for (;;) {
    const bool idle = job.total == 0;
    // Stop is watched only between jobs: a job that has begun is always read to its end (stop
    // cuts it off after its grace by shutting the socket down, which ends the read). Between
    // jobs a client may take its time, up to the idle limit.
    pollfd fds[2] = {{connection.client(), POLLIN, 0}, {connection.stop_fd(), POLLIN, 0}};
    const int ready = idle ? ::poll(fds, 2,
                                    static_cast<int>(std::min<int64_t>(
                                        client.timings.idle_connection.count(), INT_MAX)))
                           : ::poll(fds, 1, static_cast<int>(client.timings.job_silence.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      client.fail_job(job, read_failed(client, err));
      return JobEnd::ReadFailed;
    }
    if (ready == 0) return idle ? JobEnd::Idle : JobEnd::Silence;
    if (fds[0].revents == 0) return JobEnd::Stopped;

    std::span<char> into = job.bytes.room(kRawReadBufferSize);
    const bool keeping = !into.empty();
    if (!keeping) {
      // Past what the job keeps: the rest is relayed all the same, just not kept.
      job.overflow.resize(kRawReadBufferSize);
      into = job.overflow;
    }
    ssize_t got = ::recv(connection.client(), into.data(), into.size(), 0);
    if (got == 0) return JobEnd::ClientClosed;
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      const int err = errno;
      client.fail_job(job, read_failed(client, err));
      return JobEnd::ReadFailed;
    }

    std::string_view chunk(into.data(), static_cast<size_t>(got));
    if (idle && later_job && by_tcp) {
      // Checked only now: the printer may have hung up at any time while the client was quiet.
      if (connection.destination() >= 0 && destination_hung_up(connection.destination())) {
        connection.close_destination();
      }
      if (connection.destination() < 0) open_destination(client, job);
    }
    if (keeping) job.bytes.grow(chunk.size());
    job.truncated = job.truncated || !keeping;
    job.total += chunk.size();
    if (idle && chunk.front() >= 'A' && chunk.front() <= 'Z') job.holding = true;
    if (job.holding) {
      // Only a job that starts with upper-case text waits for this; every other streams at once.
      RequestLine line = http_request_line(job.bytes.view());
      if (line == RequestLine::Undecided && (!keeping || job.total >= kRequestLineHold)) {
        line = RequestLine::Http;
      }
      if (line == RequestLine::Http) return JobEnd::Refused;
      if (line == RequestLine::Undecided) continue;
      job.holding = false;
      chunk = job.bytes.view();  // everything held back goes now
    }
    if (by_cups && !job.spill_failure) {
      if (!job.spill) job.spill.emplace();
      if (auto spilled = job.spill->append(chunk); !spilled) {
        job.spill_failure = std::move(spilled).error();
      }
    }
    if (int destination = connection.destination(); destination >= 0) {
      if (auto written =
              write_forward(destination, chunk, client.settings.forwardAddr, client.limits());
          !written) {
        client.fail_job(job, written.error());
        connection.close_destination();
      }
    }
  }
}

// A job that ended while still held back was no request line: it goes to the printer whole.
void release_held(const RawClient& client, RawJob& job) {
  if (!job.holding) return;
  job.holding = false;
  if (int destination = client.connection.destination(); destination >= 0) {
    if (auto written = write_forward(destination, job.bytes.view(), client.settings.forwardAddr,
                                     client.limits());
        !written) {
      client.fail_job(job, written.error());
      client.connection.close_destination();
    }
  }
}

// Hands a finished job to its CUPS queue, from the file that holds all of its bytes.
ForwardOutcome forward_raw_job_to_cups(const RawClient& client, RawJob& job) {
  auto file =
      job.spill_failure ? Result<int>(std::unexpected(*job.spill_failure)) : job.spill->rewound();
  if (!file) {
    Error failure("forward to CUPS printer failed", std::move(file).error());
    return {false, job_error_text(failure), failure};
  }
  return forward_file_to_system_printer(client.settings.forwardPrinter, *file, client.limits());
}

void serve_raw_client(const RawClient& client, SharedState& state, EventSink& events) {
  const AppConfig& settings = client.settings;
  const bool by_tcp = !is_blank(settings.forwardAddr);
  const bool by_cups = !by_tcp && !is_blank(settings.forwardPrinter);

  for (bool first_job = true;; first_job = false) {
    RawJob job(client.connection.memory(), client.timings.job_keep_limit);
    if (by_tcp && first_job) {
      // The printer connection opens as soon as the client connects, as a printer's would.
      open_destination(client, job);
    }

    JobEnd end = receive_job(client, by_tcp, by_cups, !first_job, job);
    if (end == JobEnd::Refused) {
      // A web page's request to the printer port: nothing reaches the printer, nothing is read
      // from it, and the connection closes.
      log(LogLevel::Warning, "RAW connection from " + client.label + " refused: " +
                                 kRefusedHttpError + " (" + std::to_string(job.total) + " bytes)");
      record_job(state, events, kSourceRawProxy, client.label, {}, false,
                      std::string(kRefusedHttpError), job.total);
      return;
    }
    release_held(client, job);

    const bool cut_off = client.connection.forced() && job.total > 0;
    if (cut_off) {
      log(LogLevel::Warning, "RAW job from " + client.label + " cut off after " +
                                 std::to_string(job.total) + " bytes: " + kStoppedMidJobError);
      job.error = kStoppedMidJobError;
    }
    // Nothing received and nothing to report. A later job on a kept-open connection that ends
    // before its first byte (the client reset an idle connection) lost nothing either.
    if (job.total == 0 && (!job.error || !first_job)) return;

    bool forwarded = false;
    if (job.error) {
      forwarded = false;
    } else if (by_tcp) {
      forwarded = true;  // every byte went to the printer as it arrived
    } else if (by_cups) {
      ForwardOutcome outcome = forward_raw_job_to_cups(client, job);
      if (outcome.failure) log_warning("RAW job from " + client.label, *outcome.failure);
      forwarded = outcome.forwarded;
      job.error = std::move(outcome.error);
    }
    if (job.truncated) {
      job.error = joined_job_error(job.error, job_too_large_error(client.timings.job_keep_limit));
    }
    record_job(state, events, kSourceRawProxy, client.label, job.bytes.view(), forwarded,
                    std::move(job.error), job.total,
                    capture_picture_options(client.timings, client.connection.stop_token()));

    if (end != JobEnd::Silence || client.connection.stopping()) return;
  }
}

}  // namespace

void handle_raw_connection(RawConnections::Connection connection, AppConfig settings,
                           SharedState state, EventSink& events, std::string label,
                           CaptureTimings timings) {
  // Guarded here, while `connection` still counts as open: stop waits for it, so a failure is
  // recorded before stop returns and never after the event sink is gone.
  const RawClient client{connection, settings, label, timings};
  run_capture_thread("RAW connection " + label, state, events, kSourceRawProxy, label,
                     [&] { serve_raw_client(client, state, events); });
}

}  // namespace brimtrace
