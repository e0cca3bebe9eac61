#include "capture/raw_client.h"

#include <poll.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "base/sockets.h"
#include "base/text.h"
#include "capture/forward.h"
#include "capture/http_request_guard.h"
#include "capture/job_buffer.h"
#include "capture/job_error.h"
#include "capture/record_job.h"
#include "capture/spill_file.h"
#include "capture/unexpected_exception.h"

namespace brimtrace {

namespace {

enum class JobEnd { ClientClosed, Silence, ReadFailed, Stopped, Idle, Refused };

// Where a connection's jobs go: the printer by TCP as they arrive, or a CUPS queue once whole.
enum class ForwardRoute { None, Tcp, Cups };

// The first job of a connection gets its printer connection as the client connects; a later one
// with its first byte.
enum class JobOnConnection { First, Later };

ForwardRoute forward_route(const AppConfig& settings) {
  if (!is_blank(settings.forwardAddr)) return ForwardRoute::Tcp;
  if (!is_blank(settings.forwardPrinter)) return ForwardRoute::Cups;
  return ForwardRoute::None;
}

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
  ForwardRoute route;
  // The client as its errors name it: "RAW client 127.0.0.1:50000".
  std::string name;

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
  // A failed check keeps the connection: a real fault shows on the next write, as the job's error.
  auto ready = poll_for(std::span(&check, 1), std::chrono::milliseconds(0), "check the printer");
  return ready && *ready > 0 && (check.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

void fail_read(const RawClient& client, RawJob& job, Error cause) {
  client.fail_job(job, Error("capture read failed", std::move(cause)));
}

// Sends `bytes` on to the printer connection, if the job has one; a failure closes it.
void relay(const RawClient& client, RawJob& job, std::string_view bytes) {
  const int destination = client.connection.destination();
  if (destination < 0) return;
  if (auto written =
          write_forward(destination, bytes, client.settings.forwardAddr, client.limits());
      !written) {
    client.fail_job(job, written.error());
    client.connection.close_destination();
  }
}

// Keeps a job's first chunk, read apart from its buffer, as far as the buffer has room: what
// does not fit is relayed all the same, just not kept, as with any later chunk. True when all of
// it was kept.
bool keep_first_read(RawJob& job, std::string_view chunk) {
  const std::span<char> room = job.bytes.room(chunk.size());
  const size_t kept = std::min(room.size(), chunk.size());
  if (kept > 0) std::memcpy(room.data(), chunk.data(), kept);
  job.bytes.grow(kept);
  job.truncated = job.truncated || kept < chunk.size();
  return kept == chunk.size();
}

// Reads one job: until the client closes, a read fails, or the job silence passes without data
// once the job has its first byte. Each chunk goes to the destination before the next read.
// A later job on a kept-open connection gets its printer connection with its first byte: the
// one kept from the job before while it is still good, else a new one.
JobEnd receive_job(const RawClient& client, JobOnConnection order, RawJob& job) {
  RawConnections::Connection& connection = client.connection;
  const std::string reading = "read from " + client.name;
  std::array<char, kRawFirstReadSize> first_read;
  for (;;) {
    const bool idle = job.total == 0;
    // Stop is watched only between jobs: a job that has begun is always read to its end (stop
    // cuts it off after its grace by shutting the socket down, which ends the read). Between
    // jobs a client may take its time, up to the idle limit.
    pollfd fds[2] = {{connection.client(), POLLIN, 0}, {connection.stop_fd(), POLLIN, 0}};
    auto ready = idle ? poll_for(fds, client.timings.idle_connection, reading)
                      : poll_for(std::span(fds, 1), client.timings.job_silence, reading);
    if (!ready) {
      fail_read(client, job, std::move(ready).error());
      return JobEnd::ReadFailed;
    }
    if (*ready == 0) return idle ? JobEnd::Idle : JobEnd::Silence;
    if (fds[0].revents == 0) return JobEnd::Stopped;

    // A job's first chunk is read apart from its buffer and kept only once it is on its way:
    // the buffer's first bytes may land in a large mapping kept from an earlier job, whose pages
    // the system may have taken back (a fresh huge page to clear, perhaps memory to compact),
    // and that must not delay the first byte to the printer.
    std::span<char> into = idle ? std::span<char>(first_read) : job.bytes.room(kRawReadBufferSize);
    bool keeping = idle || !into.empty();
    if (!keeping) {
      // Past what the job keeps: the rest is relayed all the same, just not kept.
      job.overflow.resize(kRawReadBufferSize);
      into = job.overflow;
    }
    auto got = receive_some(connection.client(), into, client.name);
    if (!got) {
      fail_read(client, job, std::move(got).error());
      return JobEnd::ReadFailed;
    }
    if (!*got) continue;  // nothing after all; wait again
    if (**got == 0) return JobEnd::ClientClosed;

    std::string_view chunk(into.data(), **got);
    if (idle && order == JobOnConnection::Later && client.route == ForwardRoute::Tcp) {
      // Checked only now: the printer may have hung up at any time while the client was quiet.
      if (connection.destination() >= 0 && destination_hung_up(connection.destination())) {
        connection.close_destination();
      }
      if (connection.destination() < 0) open_destination(client, job);
    }
    if (!idle && keeping) job.bytes.grow(chunk.size());
    job.truncated = job.truncated || !keeping;
    job.total += chunk.size();
    if (idle && chunk.front() >= 'A' && chunk.front() <= 'Z') job.holding = true;
    // The first chunk is kept at once only when it is held back, since the check reads it there.
    bool first_unkept = idle;
    if (first_unkept && job.holding) {
      keeping = keep_first_read(job, chunk);
      first_unkept = false;
    }
    if (job.holding) {
      // Only a job that starts with upper-case text waits for this; every other streams at once.
      RequestLine line = http_request_line(job.bytes.view());
      if (line == RequestLine::Undecided && (!keeping || job.total >= kRequestLineHold)) {
        line = RequestLine::Http;
      }
      if (line == RequestLine::Http) return JobEnd::Refused;
      if (line == RequestLine::Undecided) continue;
      job.holding = false;
      // Everything held back goes now: the first chunk itself when it decided, whether or not the
      // job could keep all of it.
      if (!idle) chunk = job.bytes.view();
    }
    if (client.route == ForwardRoute::Cups && !job.spill_failure) {
      if (!job.spill) job.spill.emplace();
      if (auto spilled = job.spill->append(chunk); !spilled) {
        job.spill_failure = std::move(spilled).error();
      }
    }
    relay(client, job, chunk);
    if (first_unkept) keep_first_read(job, chunk);
  }
}

// A job that ended while still held back was no request line: it goes to the printer whole.
void release_held(const RawClient& client, RawJob& job) {
  if (!job.holding) return;
  job.holding = false;
  relay(client, job, job.bytes.view());
}

// Hands a finished job to its CUPS queue, from the file that holds all of its bytes.
ForwardOutcome forward_raw_job_to_cups(const RawClient& client, RawJob& job) {
  auto file =
      job.spill_failure ? Result<int>(std::unexpected(*job.spill_failure)) : job.spill->rewound();
  if (!file)
    return forward_failed(Error("forward to CUPS printer failed", std::move(file).error()));
  return forward_file_to_system_printer(client.settings.forwardPrinter, *file, client.limits());
}

void serve_raw_client(const RawClient& client, SharedState& state, EventSink& events) {
  for (JobOnConnection order = JobOnConnection::First;; order = JobOnConnection::Later) {
    RawJob job(client.connection.memory(), client.timings.job_keep_limit);
    if (client.route == ForwardRoute::Tcp && order == JobOnConnection::First) {
      // The printer connection opens as soon as the client connects, as a printer's would.
      open_destination(client, job);
    }

    JobEnd end = receive_job(client, order, job);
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
    if (job.total == 0 && (!job.error || order == JobOnConnection::Later)) return;

    bool forwarded = false;
    if (job.error) {
      forwarded = false;
    } else if (client.route == ForwardRoute::Tcp) {
      forwarded = true;  // every byte went to the printer as it arrived
    } else if (client.route == ForwardRoute::Cups) {
      ForwardOutcome outcome = forward_raw_job_to_cups(client, job);
      if (outcome.failure) log_warning("RAW job from " + client.label, *outcome.failure);
      forwarded = outcome.forwarded;
      job.error = std::move(outcome.error);
    }
    if (job.truncated) {
      job.error = joined_job_error(
          job.error, job_cut_error(client.timings.job_keep_limit, job.bytes.view().size()));
    }
    // Reading its pictures never holds up the next job on this connection.
    if (ReadingPool* reading = client.connection.reading()) {
      // The job's buffer goes with it, so that waiting costs no copy; its memory stays counted.
      auto held = std::make_shared<const JobBuffer>(std::move(job.bytes));
      const std::string_view bytes = held->view();
      reading->record(kSourceRawProxy, client.label, JobBytes{bytes, std::move(held)}, forwarded,
                      std::move(job.error), job.total);
    } else {
      record_job(state, events, kSourceRawProxy, client.label, job.bytes.view(), forwarded,
                 std::move(job.error), job.total,
                 capture_picture_options(client.timings, client.connection.stop_token()));
    }

    if (end != JobEnd::Silence || client.connection.stopping()) return;
  }
}

}  // namespace

void handle_raw_connection(RawConnections::Connection connection, AppConfig settings,
                           SharedState state, EventSink& events, std::string label,
                           CaptureTimings timings) {
  // Guarded here, while `connection` still counts as open: stop waits for it, so a failure is
  // recorded before stop returns and never after the event sink is gone.
  const RawClient client{connection,           settings, label, timings, forward_route(settings),
                         "RAW client " + label};
  run_capture_thread("RAW connection " + label, state, events, kSourceRawProxy, label,
                     [&] { serve_raw_client(client, state, events); });
}

}  // namespace brimtrace
