#include "main/headless_host.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "base/log.h"
#include "base/unique_fd.h"
#include "model/json_forms.h"

namespace brimtrace {

void LineWriter::write_line(std::string_view line) {
  std::string data(line);
  data.push_back('\n');
  std::lock_guard lock(mutex_);
  auto written = write_all(fd_, data, "standard output");
  // Nobody reads any more: the host keeps running as a service. Said once, not once per line.
  if (!written && !write_failed_) {
    write_failed_ = true;
    log_warning("later replies and events are dropped", written.error());
  }
}

void LineEventSink::emit(std::string_view event, std::string_view payload_json) {
  std::string line = "{\"event\":" + compact(ordered_json(std::string(event))) + ",\"payload\":";
  line += payload_json;
  line += '}';
  out_.write_line(line);
}

namespace {

std::string reply_error(const ordered_json& id, const std::string& text) {
  return "{\"id\":" + compact(id) + ",\"error\":" + compact(ordered_json(text)) + "}";
}

}  // namespace

std::string handle_request_line(const Dispatcher& dispatcher, std::string_view line) {
  auto request = parse_json_strict(line);
  if (!request) return reply_error(nullptr, "bad request: " + request.error().message());
  if (!request->is_object()) return reply_error(nullptr, "request must be a JSON object");

  ordered_json id = request->contains("id") ? (*request)["id"] : ordered_json(nullptr);
  auto cmd = request->find("cmd");
  if (cmd == request->end() || !cmd->is_string()) {
    return reply_error(id, "request needs a \"cmd\" text naming the command");
  }
  ordered_json args = ordered_json::object();
  if (auto given = request->find("args"); given != request->end()) {
    if (!given->is_object()) return reply_error(id, "\"args\" must be a JSON object");
    args = *given;
  }
  auto result = dispatcher.call(cmd->get<std::string>(), args);
  if (!result) return reply_error(id, result.error());
  return "{\"id\":" + compact(id) + ",\"ok\":" + *result + "}";
}

namespace {

// The thread that blocked the signals and reads them with signalfd.
pthread_t signal_reader;

void hand_to_signal_reader(int sig) { ::pthread_kill(signal_reader, sig); }

}  // namespace

void block_termination_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // Libraries may start threads before main (the JavaScript engine linked for the window does),
  // and those do not block the signals. A signal delivered to one of them is handed on to this
  // thread, where it stays pending for signalfd, instead of ending the process at once.
  signal_reader = ::pthread_self();
  struct sigaction action {};
  action.sa_handler = hand_to_signal_reader;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

void serve_stdio(const Dispatcher& dispatcher, LineWriter& out) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  UniqueFd signals(::signalfd(-1, &set, SFD_CLOEXEC));
  // Without it the blocked signals could never stop the host.
  if (!signals) return log_error("serve commands", system_error("signalfd", errno));

  bool reading = true;
  std::string buffer;
  auto serve_line = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find_first_not_of(" \t") == std::string_view::npos) return;
    out.write_line(handle_request_line(dispatcher, line));
  };

  for (;;) {
    pollfd fds[2] = {{signals.get(), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    int n = ::poll(fds, reading ? 2 : 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return log_error("serve commands", system_error("poll standard input", errno));
    }
    if (fds[0].revents & POLLIN) return;
    if (!reading || !(fds[1].revents & (POLLIN | POLLHUP | POLLERR))) continue;

    char chunk[65536];
    ssize_t got = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got < 0) log_warning("serve commands", system_error("read standard input", errno));
    if (got <= 0) {
      reading = false;  // end of input: keep running until told to stop
      serve_line(buffer);
      buffer.clear();
      continue;
    }
    buffer.append(chunk, static_cast<size_t>(got));
    size_t start = 0;
    for (size_t nl; (nl = buffer.find('\n', start)) != std::string::npos; start = nl + 1) {
      serve_line(std::string_view(buffer).substr(start, nl - start));
    }
    buffer.erase(0, start);
  }
}

}  // namespace brimtrace
