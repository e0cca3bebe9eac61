/*
 * Sends a job's bytes to a printer over TCP, from memory or from an open file, and reports any
 * failure as a ForwardOutcome holding both the job's text and the full error for the log. Each
 * whole-job function connects first, then passes its bytes to write_forward, which sends until the
 * socket takes no more and then waits in poll for the printer or the cut-off descriptor. The
 * connection is held by a UniqueFd, so it is closed on return, after a failure too.
 */
#include "capture/forward.h"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <span>
#include <string>

#include "base/descriptors.h"
#include "base/sockets.h"
#include "base/text.h"
#include "capture/job_error.h"

namespace brimtrace {

namespace {

constexpr const char* kInvalidAddressReason = "invalid socket address syntax";
constexpr size_t kFileChunk = 256 * 1024;

// "forward connect failed" over what failed and why; the job shows the phrase and the reason.
std::unexpected<Error> connect_failed(Error cause) {
  return fail("forward connect failed", std::move(cause));
}

// Waits for a non-blocking connect to finish, at most `timeout` in total.
Result<void> finish_connect(int fd, const std::string& target, std::chrono::milliseconds timeout) {
  pollfd pfd{fd, POLLOUT, 0};
  auto ready = poll_for(std::span(&pfd, 1), timeout, "wait for the connection to " + target);
  if (!ready) return connect_failed(std::move(ready).error());
  // A poll that runs out of time reports no system error, so ETIMEDOUT is supplied to give the job
  // a reason like that of any other failed connect.
  if (*ready == 0) return connect_failed(system_error("connect to " + target, ETIMEDOUT));
  // Writable only means the attempt has ended, not that it succeeded: a refused connection wakes
  // the poll too. The socket's pending error tells them apart, with 0 meaning connected.
  auto pending = socket_error(fd, target);
  if (!pending) return connect_failed(std::move(pending).error());
  if (*pending != 0) return connect_failed(system_error("connect to " + target, *pending));
  return {};
}

}  // namespace

ForwardOutcome forward_failed(Error failure) {
  // The text must be made before `failure` is moved into the outcome.
  std::string text = job_error_text(failure);
  return {false, std::move(text), std::move(failure)};
}

Result<UniqueFd> connect_forward(std::string_view forward_addr, std::chrono::milliseconds timeout) {
  auto address = parse_socket_address(forward_addr);
  const std::string target(forward_addr);
  if (!address) {
    return fail("invalid forward address",
                Error("parse \"" + target + "\"", Error(kInvalidAddressReason)));
  }

  auto fd = open_socket(address->storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK, 0, target);
  if (!fd) return connect_failed(std::move(fd).error());
  auto connected = start_connect(fd->get(), reinterpret_cast<const sockaddr*>(&address->storage),
                                 address->length, target);
  if (!connected) return connect_failed(std::move(connected).error());
  // False means the connect is still under way; one that completed at once skips the wait.
  if (!*connected) TRY(finish_connect(fd->get(), target, timeout));
  // The socket stays non-blocking: every write waits in poll, bounded by the stall limit and
  // woken by stop.
  return std::move(*fd);
}

ForwardLimits forward_limits(const CaptureTimings& timings, int cut_off_fd) {
  return {timings.connect, timings.forward_stall, timings.lp_no_progress, cut_off_fd};
}

// Empty `bytes` succeed without touching the socket. The stall limit covers each wait, not the
// whole job: with 120 s, a printer that takes a few bytes every 100 s never reaches it, because
// each new wait starts from the full limit.
Result<void> write_forward(int fd, std::string_view bytes, std::string_view printer,
                           const ForwardLimits& limits) {
  while (!bytes.empty()) {
    auto sent = send_some(fd, bytes, printer);
    if (!sent) return fail("forward write failed", std::move(sent).error());
    if (*sent) {
      bytes.remove_prefix(**sent);
      continue;
    }
    // A paused printer that resumes within the stall limit still gets the whole job.
    pollfd fds[2] = {{fd, POLLOUT, 0}, {limits.cut_off_fd, POLLIN, 0}};
    // Without a cut-off descriptor only the printer is polled, and the second entry is not looked
    // at below.
    const size_t count = limits.cut_off_fd >= 0 ? 2 : 1;
    auto ready =
        poll_for(std::span(fds, count), limits.stall, "wait to send to " + std::string(printer));
    if (!ready) return fail("forward write failed", std::move(ready).error());
    // Tested before the printer's own readiness, so a cut-off wins when both arrive together. Any
    // event counts, a hang-up or error on the descriptor included.
    if (count == 2 && fds[1].revents != 0) return fail(kStoppedMidJobError);
    if (*ready == 0) {
      return fail("forward stalled: the printer accepted no data for " +
                  duration_text(limits.stall));
    }
  }
  return {};
}

ForwardOutcome forward_to_address(std::string_view forward_addr, std::string_view bytes,
                                  std::chrono::milliseconds timeout) {
  // Only the connect limit is replaced: the stall limit keeps its default and cut_off_fd stays -1,
  // so stop does not interrupt this overload.
  ForwardLimits limits;
  limits.connect = timeout;
  return forward_to_address(forward_addr, bytes, limits);
}

ForwardOutcome forward_to_address(std::string_view forward_addr, std::string_view bytes,
                                  const ForwardLimits& limits) {
  auto connection = connect_forward(forward_addr, limits.connect);
  if (!connection) return forward_failed(std::move(connection).error());
  if (auto written = write_forward(connection->get(), bytes, forward_addr, limits); !written) {
    return forward_failed(std::move(written).error());
  }
  // Forwarded means that the socket took every byte, not that the printer has printed them.
  return {true, std::nullopt, std::nullopt};
}

ForwardOutcome forward_file_to_address(std::string_view forward_addr, int file,
                                       const ForwardLimits& limits) {
  auto connection = connect_forward(forward_addr, limits.connect);
  if (!connection) return forward_failed(std::move(connection).error());
  std::string buffer(kFileChunk, '\0');
  for (;;) {
    auto got = read_some(file, buffer, "spool file");
    if (!got) return forward_failed(Error("spool file read failed", std::move(got).error()));
    // A read of 0 bytes is the end of the file, so an empty file counts as forwarded once the
    // connection has opened.
    if (*got == 0) return {true, std::nullopt, std::nullopt};
    // A read may fill less than the buffer; only the part just read is sent, never what an earlier
    // chunk left behind it.
    std::string_view chunk(buffer.data(), *got);
    if (auto written = write_forward(connection->get(), chunk, forward_addr, limits); !written) {
      return forward_failed(std::move(written).error());
    }
  }
}

}  // namespace brimtrace
