#include "imaging/reader_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/scratch_file.h"
#include "base/sockets.h"
#include "imaging/reader_protocol.h"

extern char** environ;

namespace brimtrace {

namespace fs = std::filesystem;

namespace {

// The reader's environment: the program's, with every folder it might write to or read the
// user's files from pointed at its own temp folder.
std::vector<std::string> reader_environment(const fs::path& temp) {
  static constexpr std::string_view kReplaced[] = {
      "HOME=",           "TMPDIR=",         "XDG_DATA_HOME=",  "XDG_CONFIG_HOME=",
      "XDG_CACHE_HOME=", "XDG_STATE_HOME=", "XDG_RUNTIME_DIR="};
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    bool replaced = false;
    for (std::string_view name : kReplaced) replaced = replaced || text.starts_with(name);
    if (!replaced) entries.emplace_back(text);
  }
  for (std::string_view name : kReplaced) {
    if (name == "XDG_RUNTIME_DIR=") continue;  // no session services for the reader
    entries.push_back(std::string(name) + temp.string());
  }
  return entries;
}

enum class Wait { Ready, Stopped, OverTime, Failed };

// Waits until `socket` is ready for `events`, the stop descriptor is readable, or `deadline`.
Wait wait_for(int socket, short events, int stop_fd,
              std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Wait::OverTime;
    pollfd fds[2] = {{socket, events, 0}, {stop_fd, POLLIN, 0}};
    const int ready = ::poll(fds, stop_fd >= 0 ? 2 : 1, static_cast<int>(left.count()) + 1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return Wait::Failed;
    if (stop_fd >= 0 && (fds[1].revents & POLLIN) != 0) return Wait::Stopped;
    if (fds[0].revents != 0) return Wait::Ready;
  }
}

ReaderEnd end_of(Wait wait) {
  switch (wait) {
    case Wait::Stopped:
      return ReaderEnd::Stopped;
    case Wait::OverTime:
      return ReaderEnd::OverTime;
    default:
      return ReaderEnd::Failed;
  }
}

}  // namespace

fs::path reader_program_path() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    fs::path beside = self.parent_path() / kReaderProgramName;
    if (::access(beside.c_str(), X_OK) == 0) return beside;
  }
  return BRIMTRACE_READER_BUILD_PATH;
}

Result<ReaderProcess> ReaderProcess::start(const fs::path& program) {
  std::string folder = (system_temp_dir() / "brimtrace-reader-XXXXXX").string();
  if (::mkdtemp(folder.data()) == nullptr) {
    return fail("start the picture reader",
                system_error("create a temp folder in " + system_temp_dir().string(), errno));
  }
  const fs::path temp(folder);
  auto remove_temp = [&] {
    std::error_code ec;
    fs::remove_all(temp, ec);
  };

  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    remove_temp();
    return fail("start the picture reader", system_error("create its socket pair", errno));
  }
  UniqueFd ours(ends[0]);
  UniqueFd theirs(ends[1]);
  if (::fcntl(ours.get(), F_SETFL, O_NONBLOCK) != 0) {
    remove_temp();
    return fail("start the picture reader", system_error("make its socket non-blocking", errno));
  }

  // Everything the child needs is made before it starts: after that, only system calls.
  const std::string path = program.string();
  std::vector<std::string> environment = reader_environment(temp);
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string name(kReaderProgramName);
  char* argv[] = {name.data(), nullptr};

  // vfork, not fork: fork would mark every page of this process copy-on-write, and capture's next
  // writes (a batch's scans, the next job's bytes) would each fault once more. The child shares
  // this memory until it execs, so it makes system calls only; every signal stays blocked until
  // then, so that no handler of ours runs in it, and it execs with the mask this thread had.
  sigset_t all;
  sigset_t previous;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid = ::vfork();
  if (pid == 0) {
    // Its socket is both its standard input and output; standard error stays the program's log.
    if (::dup2(theirs.get(), STDIN_FILENO) < 0 || ::dup2(theirs.get(), STDOUT_FILENO) < 0) {
      ::_exit(126);
    }
    ::close_range(3, ~0u, 0);
    // Ends with the thread that started it, so that no reader outlives capture.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
    if (::chdir(folder.c_str()) != 0) ::_exit(126);
    ::sigprocmask(SIG_SETMASK, &previous, nullptr);
    ::execve(path.c_str(), argv, envp.data());
    ::_exit(127);
  }
  const int start_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) {
    remove_temp();
    return fail("start the picture reader", system_error("vfork", start_error));
  }
  return ReaderProcess(pid, std::move(ours), temp);
}

ReaderProcess::ReaderProcess(ReaderProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      socket_(std::move(other.socket_)),
      temp_(std::move(other.temp_)),
      known_(other.known_),
      shared_(std::move(other.shared_)),
      shared_failed_(other.shared_failed_),
      shared_handed_(other.shared_handed_) {
  other.temp_.clear();
  other.shared_.reset();
}

ReaderProcess::~ReaderProcess() { kill_and_reap(); }

void ReaderProcess::kill_and_reap() {
  socket_.reset();
  shared_.reset();
  shared_handed_ = false;
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  if (!temp_.empty()) {
    std::error_code ec;
    fs::remove_all(temp_, ec);
    if (ec) log_warning("picture reader", Error("remove " + temp_.string(), Error(ec.message())));
    temp_.clear();
  }
}

SharedMemory* ReaderProcess::shared_memory() {
  if (!shared_ && !shared_failed_) {
    Result<SharedMemory> made = SharedMemory::create_sealed(kSharedJobMemory, "job memory");
    if (made) {
      shared_.emplace(std::move(*made));
    } else {
      shared_failed_ = true;
      log_warning("picture reader: jobs go through its socket", made.error());
    }
  }
  return shared_ ? &*shared_ : nullptr;
}

void ReaderProcess::prepare_for_next_job() {
  if (SharedMemory* shared = pid_ > 0 ? shared_memory() : nullptr) {
    shared->make_present(shared->bytes().size());
  }
}

ReaderOutcome ReaderProcess::read(std::string_view job, std::chrono::milliseconds budget,
                                  int stop_fd, std::chrono::milliseconds grace,
                                  KnownPictures* known) {
  const auto deadline = std::chrono::steady_clock::now() + budget + grace;
  auto ended = [&](ReaderEnd end) {
    kill_and_reap();
    return ReaderOutcome{end, {}};
  };
  if (pid_ <= 0) return ReaderOutcome{ReaderEnd::Failed, {}};

  // A job that fits is written into the memory shared with the reader, which reads it in place:
  // one copy instead of two through the socket, with a wake-up for every buffer full, and memory
  // on both sides that earlier jobs have already used.
  SharedMemory* shared = job.size() <= kSharedJobMemory ? shared_memory() : nullptr;
  if (shared != nullptr) {
    shared->make_present(job.size());
    std::memcpy(shared->bytes().data(), job.data(), job.size());
  }
  // Handed out once sent: a reader that fails on the way is gone, and its successor is handed
  // everything again.
  const std::string handed = known != nullptr ? known->hand_out(known_) : std::string();
  const std::string header =
      reader_request_header(job.size(),
                            static_cast<uint32_t>(std::min<int64_t>(
                                budget.count(), std::numeric_limits<uint32_t>::max())),
                            static_cast<uint32_t>(handed.size()),
                            shared != nullptr ? JobPlace::Shared : JobPlace::Socket);
  // The shared memory goes to the reader with the first request that uses it.
  int attached = shared != nullptr && !shared_handed_ ? shared->file() : -1;
  const std::string_view on_socket = shared != nullptr ? std::string_view() : job;
  for (std::string_view part : {std::string_view(header), std::string_view(handed), on_socket}) {
    while (!part.empty()) {
      Result<std::optional<size_t>> sent =
          attached >= 0
              ? send_some_with_descriptor(socket_.get(), part, attached, "the picture reader")
              : send_some(socket_.get(), part, "the picture reader");
      if (!sent) return ended(ReaderEnd::Failed);
      if (*sent) {
        part.remove_prefix(**sent);
        if (attached >= 0) shared_handed_ = true;
        attached = -1;
        continue;
      }
      const Wait wait = wait_for(socket_.get(), POLLOUT, stop_fd, deadline);
      if (wait != Wait::Ready) return ended(end_of(wait));
    }
  }

  std::string answer;
  size_t wanted = kReaderAnswerHeader;
  bool have_length = false;
  for (;;) {
    if (answer.size() == wanted) {
      if (have_length) break;
      const uint32_t length = reader_answer_length(answer);
      if (length > kReaderAnswerLimit) return ended(ReaderEnd::Failed);
      have_length = true;
      wanted += length;
      answer.reserve(wanted);
      if (length == 0) break;
      continue;
    }
    char buffer[64 * 1024];
    const size_t room = std::min(sizeof buffer, wanted - answer.size());
    const ssize_t got = ::recv(socket_.get(), buffer, room, 0);
    if (got > 0) {
      answer.append(buffer, static_cast<size_t>(got));
      continue;
    }
    if (got == 0) return ended(ReaderEnd::Failed);
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return ended(ReaderEnd::Failed);
    const Wait wait = wait_for(socket_.get(), POLLIN, stop_fd, deadline);
    if (wait != Wait::Ready) return ended(end_of(wait));
  }
  std::vector<std::string> learned;
  std::optional<PictureScan> scan =
      decode_reader_answer(std::string_view(answer).substr(kReaderAnswerHeader), &learned);
  if (!scan) return ended(ReaderEnd::Failed);
  if (known != nullptr) known->add(known_, learned);
  return ReaderOutcome{ReaderEnd::Answered, std::move(*scan)};
}

}  // namespace brimtrace
