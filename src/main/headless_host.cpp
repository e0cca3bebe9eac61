#include "main/headless_host.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <system_error>
#include <thread>

#include "base/descriptors.h"
#include "base/files.h"
#include "base/log.h"
#include "base/process_setup.h"
#include "base/sockets.h"
#include "core/background_upload.h"
#include "core/commands.h"
#include "core/startup.h"
#include "core/wire.h"

namespace brimtrace {

void LineEventSink::emit(std::string_view event, std::string_view payload_json) {
  out_.event(event_message(event, payload_json));
}

namespace {

// The thread that blocked the signals and reads them with signalfd.
pthread_t signal_reader;

void hand_to_signal_reader(int sig) { ::pthread_kill(signal_reader, sig); }

}  // namespace

Result<void> block_termination_signals() {
  TRY(block_signals({SIGINT, SIGTERM}));
  // Libraries may start threads before main (the JavaScript engine linked for the window does),
  // and those do not block the signals. A signal delivered to one of them is handed on to this
  // thread, where it stays pending for signalfd, instead of ending the process at once.
  signal_reader = ::pthread_self();
  TRY(handle_signal(SIGINT, hand_to_signal_reader));
  TRY(handle_signal(SIGTERM, hand_to_signal_reader));
  return {};
}

namespace {

constexpr std::string_view kCommandDone = "command done eventfd";

// Runs one request on a thread of its own while this one watches for a stop signal, so that a
// command waiting on a peer (a service that does not answer, an administrator prompt) never
// keeps the host from stopping. False when a stop signal came meanwhile: `stopping` has been
// called, and the command, told so, has ended and had its answer queued all the same.
bool serve_watching_signals(const Dispatcher& dispatcher, std::string_view line, LineWriter& out,
                            int signals, int done, const std::function<void()>& stopping) {
  std::string answer;
  std::thread worker;
  try {
    worker = std::thread([&] {
      answer = serve_request(dispatcher, line);
      if (auto raised = raise_event_fd(done, kCommandDone); !raised) {
        log_error("serve commands", raised.error());
      }
    });
  } catch (const std::system_error& e) {
    log_error("serve commands", system_error("start a command thread", e.code().value()));
    out.reply(serve_request(dispatcher, line));
    return true;
  }
  bool stop = false;
  for (;;) {
    // The signal descriptor stays readable once signalled: it is watched until then only.
    std::array<pollfd, 2> fds = {{{done, POLLIN, 0}, {signals, POLLIN, 0}}};
    auto ready = poll_for(std::span(fds).first(stop ? 1 : 2), std::chrono::milliseconds(-1),
                          "wait for a command");
    if (!ready) {
      log_error("serve commands", ready.error());
      break;  // the join below waits for the command instead
    }
    if (fds[0].revents & POLLIN) break;
    if (!stop && (fds[1].revents & POLLIN)) {
      stop = true;
      stopping();
    }
  }
  worker.join();
  if (auto drained = drain_event_fd(done, kCommandDone); !drained) {
    log_error("serve commands", drained.error());
  }
  out.reply(std::move(answer));
  return !stop;
}

}  // namespace

void serve_stdio(const Dispatcher& dispatcher, LineWriter& out,
                 const std::function<void()>& stopping) {
  // Without it the blocked signals could never stop the host.
  auto signals = signal_descriptor({SIGINT, SIGTERM});
  if (!signals) return log_error("serve commands", signals.error());
  auto done = make_event_fd(kCommandDone);
  if (!done) return log_error("serve commands", done.error());

  bool reading = true;
  std::string buffer;
  // False once a stop signal came while the line was served.
  auto serve_line = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find_first_not_of(" \t") == std::string_view::npos) return true;
    return serve_watching_signals(dispatcher, line, out, signals->get(), done->get(), stopping);
  };

  std::array<char, 65536> chunk;
  for (;;) {
    // A full reply backlog waits for the reader instead of standard input.
    const bool room = out.reply_room();
    const int source = room ? STDIN_FILENO : out.room_fd();
    std::array<pollfd, 2> fds = {{{signals->get(), POLLIN, 0}, {source, POLLIN, 0}}};
    auto ready = poll_for(std::span(fds).first(reading ? 2 : 1), std::chrono::milliseconds(-1),
                          "wait for standard input");
    if (!ready) return log_error("serve commands", ready.error());
    if (fds[0].revents & POLLIN) return;
    if (!reading || !(fds[1].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    if (!room) {
      if (auto drained = drain_event_fd(source, "output room event"); !drained) {
        return log_error("serve commands", drained.error());
      }
      continue;
    }

    auto got = read_some(STDIN_FILENO, chunk, "standard input");
    if (!got) log_warning("serve commands", got.error());
    if (!got || *got == 0) {
      reading = false;  // end of input: keep running until told to stop
      if (!serve_line(buffer)) return;
      buffer.clear();
      continue;
    }
    buffer.append(chunk.data(), *got);
    size_t start = 0;
    for (size_t nl; (nl = buffer.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (!serve_line(std::string_view(buffer).substr(start, nl - start))) return;
    }
    buffer.erase(0, start);
  }
}

namespace {

// The message for whoever started the host, and the whole cause chain for the log.
int startup_failed(const Error& error) {
  std::fprintf(stderr, "brimtrace-print: %s\n", error.message().c_str());
  log_error("start-up failed", error);
  return 1;
}

}  // namespace

int run_headless_host() {
  if (auto blocked = block_termination_signals(); !blocked) return startup_failed(blocked.error());
  auto data_dir = resolve_data_dir();
  if (!data_dir) return startup_failed(data_dir.error());
  auto app = start_application(*data_dir);
  if (!app) return startup_failed(app.error());
  auto out = LineWriter::start(STDOUT_FILENO);
  if (!out) return startup_failed(out.error());
  LineEventSink events(**out);
  BackgroundUpload upload(*app->state, events);
  Dispatcher dispatcher;
  CommandContext context{*app->state, upload};
  register_all_commands(dispatcher, context);

  // Capture starts with the host, as the window starts it; without it the host still serves
  // commands, so the settings can be fixed and capture started again.
  if (auto started = dispatcher.call("start_capture", ordered_json::object()); !started) {
    std::fprintf(stderr, "brimtrace-print: capture did not start: %s\n", started.error().c_str());
  }

  // The program ends: a sync waiting on the service gives up, an administrator prompt is killed.
  AppState& state = *app->state;
  serve_stdio(dispatcher, **out, [&state] { state.begin_stopping(); });
  state.begin_stopping();

  // Stop capture so that open jobs finish cleanly before the process ends.
  if (auto stopped = dispatcher.call("stop_capture", ordered_json::object()); !stopped) {
    log(LogLevel::Warning, "stop capture at exit: " + stopped.error());
  }
  upload.stop();
  // A reader that has stopped reading does not hold the exit for longer than this.
  (*out)->finish(std::chrono::seconds(2));
  return 0;
}

}  // namespace brimtrace
