#include "base/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <optional>
#include <string>

#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "base/unique_fd.h"

extern char** environ;

namespace brimtrace {

namespace {

constexpr size_t kChunk = 64 * 1024;

std::unexpected<ChildFailure> child_failure(ChildFailure::Kind kind, int err) {
  return std::unexpected(ChildFailure{kind, system_error(err)});
}

// A failure of the caller's own making (a bound ran out, a cancel): `what` over the system text.
std::unexpected<ChildFailure> child_failure(ChildFailure::Kind kind, int err, std::string what) {
  return std::unexpected(ChildFailure{kind, Error(std::move(what), system_error(err))});
}

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// The errors of these helpers are the system's bare text: run_child reports them as a
// ChildFailure whose kind names the step (see ChildFailure::described).
Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(system_error(errno));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Blocks SIGPIPE for this thread while it feeds a child, and swallows the SIGPIPE that a write
// to a child that closed its input raises: the caller's process may not ignore SIGPIPE, and a
// child giving up on its input must not end the whole program. The write still reports EPIPE.
class SigpipeBlocked {
 public:
  SigpipeBlocked() {
    sigemptyset(&pipe_set_);
    sigaddset(&pipe_set_, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_set_, &previous_);
    sigset_t pending;
    sigemptyset(&pending);
    ::sigpending(&pending);
    // A SIGPIPE pending from before belongs to someone else; leave it alone.
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~SigpipeBlocked() {
    if (!was_pending_) {
      timespec zero{};
      while (::sigtimedwait(&pipe_set_, nullptr, &zero) == SIGPIPE) {
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  SigpipeBlocked(const SigpipeBlocked&) = delete;
  SigpipeBlocked& operator=(const SigpipeBlocked&) = delete;

 private:
  sigset_t pipe_set_;
  sigset_t previous_;
  bool was_pending_ = false;
};

// A started child. The destructor kills it (SIGKILL) and reaps it unless it was waited for,
// so no early return can leave a child running or a zombie behind.
class KilledOnDestroyChild {
 public:
  explicit KilledOnDestroyChild(pid_t pid) : pid_(pid) {}
  ~KilledOnDestroyChild() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  KilledOnDestroyChild(const KilledOnDestroyChild&) = delete;
  KilledOnDestroyChild& operator=(const KilledOnDestroyChild&) = delete;

  // The wait status once the child has ended; nothing while it runs.
  std::optional<int> reap_if_ended() {
    int status = 0;
    pid_t got;
    while ((got = ::waitpid(pid_, &status, WNOHANG)) < 0 && errno == EINTR) {
    }
    if (got != pid_) return std::nullopt;
    pid_ = -1;
    return status;
  }

  // Waits for the child to end and returns its wait status.
  Result<int> wait() {
    int status = 0;
    for (;;) {
      if (::waitpid(pid_, &status, 0) == pid_) break;
      if (errno == EINTR) continue;
      return std::unexpected(system_error(errno));
    }
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_;
};

class SpawnActions {
 public:
  SpawnActions() { ::posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
 public:
  SpawnAttributes() {
    ::posix_spawnattr_init(&attributes_);
    // The child starts with no blocked signals and SIGPIPE at its default, whatever this
    // process or thread set for itself.
    sigset_t none;
    sigemptyset(&none);
    ::posix_spawnattr_setsigmask(&attributes_, &none);
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    ::posix_spawnattr_setsigdefault(&attributes_, &pipe_set);
    ::posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnAttributes() { ::posix_spawnattr_destroy(&attributes_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  posix_spawnattr_t* get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

// The inherited environment with every variable named in `overrides` replaced by its entry.
std::vector<std::string> child_environment(std::span<const std::string_view> overrides) {
  auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view name = name_of(*entry);
    if (std::ranges::none_of(overrides, [&](std::string_view o) { return name_of(o) == name; })) {
      entries.emplace_back(*entry);
    }
  }
  entries.insert(entries.end(), overrides.begin(), overrides.end());
  return entries;
}

}  // namespace

Error ChildFailure::described(std::string_view program) const {
  std::string step;
  switch (kind) {
    case Kind::NotFound:
    case Kind::StartFailed:
      step = "start ";
      break;
    case Kind::InputFailed:
      step = "write the input of ";
      break;
    case Kind::WaitFailed:
      step = "wait for ";
      break;
    case Kind::TimedOut:
    case Kind::Cancelled:
      step = "run ";
      break;
  }
  return Error(step + std::string(program), error);
}

std::expected<ChildResult, ChildFailure> run_child(const std::string& program,
                                                   const std::vector<std::string>& args,
                                                   const ChildOptions& options) {
  using Kind = ChildFailure::Kind;
  SpawnActions actions;

  // Child ends of the pipes: they must stay open until the spawn and be closed right after.
  std::vector<UniqueFd> child_ends;
  auto add_pipe = [&](int target, bool child_reads) -> Result<UniqueFd> {
    Pipe pipe = TRY(make_pipe());
    UniqueFd& child_end = child_reads ? pipe.read : pipe.write;
    ::posix_spawn_file_actions_adddup2(actions.get(), child_end.get(), target);
    child_ends.push_back(std::move(child_end));
    return std::move(child_reads ? pipe.write : pipe.read);
  };

  const bool has_input = options.input || options.input_file >= 0;
  UniqueFd input_fd;
  if (has_input) {
    auto fd = add_pipe(STDIN_FILENO, true);
    if (!fd) return std::unexpected(ChildFailure{Kind::StartFailed, fd.error()});
    input_fd = std::move(*fd);
  } else {
    ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }

  auto plan = [&](ChildStream stream, int target) -> Result<UniqueFd> {
    if (stream == ChildStream::Capture) return add_pipe(target, false);
    if (stream == ChildStream::Discard) {
      ::posix_spawn_file_actions_addopen(actions.get(), target, "/dev/null", O_WRONLY, 0);
    }
    return UniqueFd();
  };
  auto out_fd = plan(options.out, STDOUT_FILENO);
  if (!out_fd) return std::unexpected(ChildFailure{Kind::StartFailed, out_fd.error()});
  auto err_fd = plan(options.err, STDERR_FILENO);
  if (!err_fd) return std::unexpected(ChildFailure{Kind::StartFailed, err_fd.error()});

  std::vector<std::string> argv_text;
  argv_text.reserve(args.size() + 1);
  argv_text.push_back(program);
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_text;
  std::vector<char*> envp;
  char** child_env = environ;
  if (!options.environment.empty()) {
    env_text = child_environment(options.environment);
    for (std::string& entry : env_text) envp.push_back(entry.data());
    envp.push_back(nullptr);
    child_env = envp.data();
  }

  SigpipeBlocked sigpipe_blocked;
  SpawnAttributes attributes;
  pid_t pid = -1;
  // posix_spawnp reports a failed exec too, so "not found" (ENOENT) is told apart here.
  int spawn_error = ::posix_spawnp(&pid, program.c_str(), actions.get(), attributes.get(),
                                   argv.data(), child_env);
  child_ends.clear();
  if (spawn_error != 0) {
    return child_failure(spawn_error == ENOENT ? Kind::NotFound : Kind::StartFailed, spawn_error);
  }
  KilledOnDestroyChild child(pid);
  // Readable once the child has ended, so that the wait for it can be bounded too. Without
  // pidfd (an old kernel) the final wait blocks; the pipes are still bounded.
  UniqueFd exit_fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

  ChildResult result;
  std::string file_buffer;
  bool file_done = options.input || options.input_file < 0;
  std::string_view pending = options.input.value_or(std::string_view());
  bool input_broken = false;
  if (input_fd) {
    // A blocking write could wait on a child that waits for us to read its output.
    if (auto made = set_non_blocking(input_fd.get(), "input pipe of " + program); !made) {
      return std::unexpected(ChildFailure{Kind::InputFailed, made.error().root()});
    }
  }
  // The next piece of input, from the file when that is the source. False on a read error.
  auto refill = [&]() -> Result<void> {
    while (pending.empty() && !file_done) {
      file_buffer.resize(kChunk);
      ssize_t n = ::read(options.input_file, file_buffer.data(), kChunk);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(system_error(errno));
      }
      if (n == 0) file_done = true;
      file_buffer.resize(static_cast<size_t>(n));
      pending = file_buffer;
    }
    return {};
  };
  if (auto filled = refill(); !filled) {
    return std::unexpected(ChildFailure{Kind::InputFailed, filled.error()});
  }
  if (input_fd && pending.empty()) input_fd.reset();

  UniqueFd& out = *out_fd;
  UniqueFd& err = *err_fd;
  char buffer[kChunk];
  bool progressed = false;
  auto drain = [&](UniqueFd& fd, std::string& sink) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n > 0) {
      sink.append(buffer, static_cast<size_t>(n));
      progressed = true;
    } else if (n == 0) {
      fd.reset();
    } else if (errno != EINTR && errno != EAGAIN) {
      // The child's exit status still tells how it ended; only its text is cut short.
      const int read_error = errno;
      log_warning("output of " + program + " cut short",
                  system_error("read from " + program, read_error));
      fd.reset();
    }
  };

  using Clock = std::chrono::steady_clock;
  const auto started = Clock::now();
  auto last_progress = started;
  std::optional<int> status;
  // Feed the input and read both outputs in one loop, so that neither side can block the other;
  // the child's exit and the caller's cancel descriptor wake it too.
  while (input_fd || out || err || (!status && exit_fd)) {
    const auto now = Clock::now();
    std::optional<Clock::time_point> deadline;
    if (options.time_limit.count() > 0) {
      if (now - started >= options.time_limit) {
        return child_failure(Kind::TimedOut, ETIMEDOUT,
                             "ran longer than " + duration_text(options.time_limit));
      }
      deadline = started + options.time_limit;
    }
    if (options.no_progress_limit.count() > 0) {
      if (now - last_progress >= options.no_progress_limit) {
        return child_failure(Kind::TimedOut, ETIMEDOUT,
                             "made no progress for " + duration_text(options.no_progress_limit));
      }
      auto quiet_until = last_progress + options.no_progress_limit;
      if (!deadline || quiet_until < *deadline) deadline = quiet_until;
    }
    int timeout = -1;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now).count();
      timeout = static_cast<int>(std::clamp<int64_t>(left, 1, INT_MAX));
    }

    pollfd fds[5];
    nfds_t count = 0;
    int in_index = -1, out_index = -1, err_index = -1, exit_index = -1, cancel_index = -1;
    if (input_fd) {
      in_index = static_cast<int>(count);
      fds[count++] = {input_fd.get(), POLLOUT, 0};
    }
    if (out) {
      out_index = static_cast<int>(count);
      fds[count++] = {out.get(), POLLIN, 0};
    }
    if (err) {
      err_index = static_cast<int>(count);
      fds[count++] = {err.get(), POLLIN, 0};
    }
    if (!status && exit_fd) {
      exit_index = static_cast<int>(count);
      fds[count++] = {exit_fd.get(), POLLIN, 0};
    }
    if (options.cancel_fd >= 0) {
      cancel_index = static_cast<int>(count);
      fds[count++] = {options.cancel_fd, POLLIN, 0};
    }
    if (::poll(fds, count, timeout) < 0) {
      if (errno == EINTR) continue;
      return child_failure(Kind::WaitFailed, errno);
    }
    if (cancel_index >= 0 && fds[cancel_index].revents != 0) {
      return child_failure(Kind::Cancelled, ECANCELED, "stopped by its caller");
    }
    progressed = false;
    if (in_index >= 0 && fds[in_index].revents != 0) {
      ssize_t n = ::write(input_fd.get(), pending.data(), std::min(pending.size(), kChunk));
      if (n >= 0) {
        progressed = n > 0;
        pending.remove_prefix(static_cast<size_t>(n));
        if (auto filled = refill(); !filled) {
          return std::unexpected(ChildFailure{Kind::InputFailed, filled.error()});
        }
        if (pending.empty()) input_fd.reset();
      } else if (errno == EPIPE) {
        // The child closed its input: it either failed (its own status says why) or ended
        // without taking the whole input, which is decided after it has exited.
        input_broken = true;
        input_fd.reset();
      } else if (errno != EINTR && errno != EAGAIN) {
        return child_failure(Kind::InputFailed, errno);
      }
    }
    if (out_index >= 0 && fds[out_index].revents != 0) drain(out, result.out);
    if (err_index >= 0 && fds[err_index].revents != 0) drain(err, result.err);
    if (exit_index >= 0 && fds[exit_index].revents != 0) {
      status = child.reap_if_ended();
      progressed = progressed || status.has_value();
    }
    if (progressed) last_progress = Clock::now();
  }

  if (!status) {
    auto waited = child.wait();
    if (!waited) return std::unexpected(ChildFailure{Kind::WaitFailed, waited.error()});
    status = *waited;
  }
  result.exited = WIFEXITED(*status);
  result.status = result.exited ? WEXITSTATUS(*status) : -1;
  if (input_broken && result.success()) return child_failure(Kind::InputFailed, EPIPE);
  return result;
}

Error replace_process(const std::string& program, const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  ::execv(program.c_str(), argv.data());
  const int err = errno;
  return system_error("start " + utf8_lossy(program), err);
}

}  // namespace brimtrace
