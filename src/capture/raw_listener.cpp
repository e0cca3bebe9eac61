#include "capture/raw_listener.h"

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <climits>
#include <optional>
#include <system_error>
#include <thread>

#include "base/files.h"
#include "base/log.h"
#include "base/sockets.h"
#include "capture/forward.h"
#include "capture/job_error.h"
#include "capture/record_job.h"

namespace brimtrace {

namespace {

// Bursts of label clients, and clients waiting while every connection slot is taken, must queue
// rather than be refused: the largest backlog there is, which the kernel caps at somaxconn.
constexpr int kListenBacklog = INT_MAX;

// Binds and listens on one of the addresses `listen_addr` resolved to.
Result<UniqueFd> listen_on(const addrinfo& ai, const std::string& context) {
  const std::string address = socket_address_text(ai.ai_addr, ai.ai_addrlen);
  UniqueFd fd = TRY(open_socket(ai.ai_family, ai.ai_socktype, ai.ai_protocol, address));
  if (auto reuse =
          set_socket_option(fd.get(), SOL_SOCKET, SO_REUSEADDR, "SO_REUSEADDR", 1, address);
      !reuse) {
    // Binding still works; only a quick restart of capture may find the port taken a while.
    log_warning(context, reuse.error());
  }
  TRY(bind_socket(fd.get(), ai.ai_addr, ai.ai_addrlen, address));
  TRY(listen_socket(fd.get(), kListenBacklog, address));
  return fd;
}

}  // namespace

Result<UniqueFd> bind_raw_listener(const std::string& listen_addr) {
  const std::string context = "bind RAW capture listener " + listen_addr;
  size_t colon = listen_addr.rfind(':');
  if (colon == std::string::npos) return fail(context, Error("invalid socket address"));
  std::string host = listen_addr.substr(0, colon);
  std::string port = listen_addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }

  AddressList addresses = TRY_CONTEXT(resolve_stream_addresses(host, port, listen_addr), context);
  Error last("no address to bind");
  for (const addrinfo* ai = addresses.get(); ai != nullptr; ai = ai->ai_next) {
    auto listener = listen_on(*ai, context);
    if (!listener) {
      last = std::move(listener).error();
      continue;
    }
    // Accepting must never block the listener thread, or it could not see the stop signal.
    TRY_CONTEXT(set_non_blocking(listener->get(), "RAW capture listener " + listen_addr), context);
    return listener;
  }
  return fail(context, last);
}

void raw_proxy_loop(const UniqueFd& listener, AppConfig settings, SharedState state,
                    EventSink& events, std::shared_ptr<RawConnections> connections,
                    CaptureTimings timings) {
  const StopSignal& stop = connections->stop();
  const std::string where = "RAW listener " + settings.listenAddr;
  const std::string polling = "poll " + where;

  // Vanished: a client that left before it was accepted, which says nothing about the listener.
  enum class Accept { Served, Vanished, NoneWaiting, Failed };
  std::optional<Error> last_accept_failure;
  // Takes the next client from the backlog and gives it a thread.
  auto accept_next = [&]() -> Accept {
    auto accepted = accept_client(listener.get(), where);
    if (!accepted) {
      last_accept_failure = std::move(accepted).error();
      return Accept::Failed;
    }
    if (accepted->kind == Accepted::Kind::NoneWaiting) return Accept::NoneWaiting;
    if (accepted->kind == Accepted::Kind::ClientGone) return Accept::Vanished;
    std::string label = socket_address_text(accepted->peer);
    RawConnections::Connection connection = connections->add(std::move(accepted->client));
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
    const auto wait = full && freed < 0 ? timings.accept_retry : std::chrono::milliseconds(-1);
    auto ready = poll_for(fds, wait, polling);
    if (!ready || (fds[0].revents & (POLLERR | POLLNVAL))) {
      // Neither can happen to a listening socket that is open; should it, pause rather than spin.
      log_error(where, ready ? system_error(polling, EIO) : ready.error());
      stop.wait_for(timings.accept_retry);
      continue;
    }
    if (fds[1].revents != 0) break;
    if (fds[2].revents != 0) connections->take_freed();
    if (!(fds[0].revents & POLLIN)) continue;

    const Accept accepted = accept_next();
    if (accepted == Accept::Failed) {
      Error failure("accept failed", *last_accept_failure);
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

}  // namespace brimtrace
