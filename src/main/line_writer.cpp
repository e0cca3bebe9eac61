#include "main/line_writer.h"

#include <limits.h>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <span>

#include "base/descriptors.h"
#include "base/log.h"
#include "base/sockets.h"
#include "core/wire.h"

namespace brimtrace {

namespace {

constexpr std::string_view kOutputName = "standard output";

std::string dropped_message(size_t count) {
  return event_message("events-dropped", "{\"count\":" + std::to_string(count) + "}") + '\n';
}

// Writes what the descriptor takes now, once poll has reported room. Pipes and sockets say how
// much that is when asked not to wait, so a long line leaves in a few writes instead of one per
// PIPE_BUF bytes (and its reader wakes that few times); where that cannot be asked (a file, an
// older kernel), a write of at most PIPE_BUF bytes, which a pipe that reports room takes whole.
ssize_t write_without_waiting(int fd, std::string_view text, bool& ask_first) {
  if (ask_first) {
    iovec piece{const_cast<char*>(text.data()), text.size()};
    const ssize_t n = ::pwritev2(fd, &piece, 1, -1, RWF_NOWAIT);
    if (n >= 0 || (errno != EOPNOTSUPP && errno != EAGAIN)) return n;
    if (errno == EOPNOTSUPP) ask_first = false;
  }
  return ::write(fd, text.data(), std::min<size_t>(text.size(), PIPE_BUF));
}

}  // namespace

Result<std::unique_ptr<LineWriter>> LineWriter::start(int fd, OutputLimits limits) {
  UniqueFd wake = TRY(make_event_fd("output stop event"));
  UniqueFd room = TRY(make_event_fd("output room event"));
  return std::unique_ptr<LineWriter>(new LineWriter(fd, limits, std::move(wake), std::move(room)));
}

LineWriter::LineWriter(int fd, OutputLimits limits, UniqueFd wake, UniqueFd room)
    : fd_(fd), limits_(limits), wake_(std::move(wake)), room_(std::move(room)), thread_([this] {
        run();
      }) {}

LineWriter::~LineWriter() { finish(std::chrono::milliseconds(0)); }

void LineWriter::reply(std::string line) { push(std::move(line), true); }

void LineWriter::event(std::string line) { push(std::move(line), false); }

void LineWriter::push(std::string line, bool reply) {
  line.push_back('\n');
  {
    std::lock_guard lock(mutex_);
    if (finishing_) return;
    if (!reply && (held_lines_ >= limits_.max_lines || bytes_ + line.size() > limits_.max_bytes)) {
      ++dropped_;
      return;
    }
    bytes_ += line.size();
    ++held_lines_;
    if (reply) ++replies_;
    lines_.push_back({std::move(line), reply});
  }
  queued_.notify_one();
}

bool LineWriter::reply_room() const {
  std::lock_guard lock(mutex_);
  return replies_ < limits_.max_replies;
}

void LineWriter::finish(std::chrono::milliseconds grace) {
  {
    std::lock_guard lock(mutex_);
    if (!finishing_) {
      finishing_ = true;
      deadline_ = std::chrono::steady_clock::now() + grace;
    }
  }
  queued_.notify_one();
  if (auto raised = raise_event_fd(wake_.get(), "output stop event"); !raised) {
    log_warning("stop the output writer", raised.error());
  }
  if (thread_.joinable()) thread_.join();
}

void LineWriter::run() {
  for (;;) {
    Line line;
    bool counted = false;  // the drop notice is not
    {
      std::unique_lock lock(mutex_);
      queued_.wait(lock, [this] { return finishing_ || !lines_.empty() || dropped_ > 0; });
      if (lines_.empty() && dropped_ > 0) {
        // The reader has caught up: tell it what it missed before anything newer.
        line = {dropped_message(dropped_), false};
        dropped_ = 0;
      } else if (lines_.empty()) {
        return;  // finishing, everything written
      } else {
        line = std::move(lines_.front());
        lines_.pop_front();
        counted = true;
      }
    }
    const bool written = write_line(line.text);
    // A line counts against the limits until it has left, not only while it waits.
    if (counted) {
      std::lock_guard lock(mutex_);
      bytes_ -= line.text.size();
      --held_lines_;
      if (line.reply && replies_-- == limits_.max_replies) {
        if (auto raised = raise_event_fd(room_.get(), "output room event"); !raised) {
          log_warning("wake the command reader", raised.error());
        }
      }
    }
    if (!written && !write_failed_) {
      // Only the end of the grace leaves a line unwritten without a failure.
      std::lock_guard lock(mutex_);
      log(LogLevel::Warning, "stopped with " + std::to_string(lines_.size() + 1) +
                                 " output lines not written: nobody read them");
      return;
    }
  }
}

bool LineWriter::write_line(const std::string& text) {
  // Nobody reads any more: the host keeps running as a service and drops its output.
  if (write_failed_) return false;
  std::string_view rest = text;
  while (!rest.empty()) {
    bool finishing = false;
    std::chrono::steady_clock::time_point deadline;
    {
      std::lock_guard lock(mutex_);
      finishing = finishing_;
      deadline = deadline_;
    }
    auto timeout = std::chrono::milliseconds(-1);
    if (finishing) {
      timeout = std::max(std::chrono::milliseconds(0),
                         std::chrono::duration_cast<std::chrono::milliseconds>(
                             deadline - std::chrono::steady_clock::now()));
    }
    // Once finishing, the stop event stays raised: only the deadline bounds the wait.
    std::array<pollfd, 2> fds = {{{fd_, POLLOUT, 0}, {wake_.get(), POLLIN, 0}}};
    auto ready = poll_for(std::span(fds).first(finishing ? 1 : 2), timeout, "wait for the reader");
    if (!ready) {
      write_failed_ = true;
      log_warning("later replies and events are dropped", ready.error());
      return false;
    }
    if (fds[0].revents == 0) {
      if (finishing && *ready == 0) return false;  // the grace is over
      continue;                                    // woken to start finishing
    }
    // No more than the descriptor takes in one step once it reports room: the write cannot block.
    ssize_t n = write_without_waiting(fd_, rest, ask_before_writing_);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) {
      write_failed_ = true;
      log_warning("later replies and events are dropped",
                  system_error("write " + std::string(kOutputName), errno));
      return false;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace brimtrace
