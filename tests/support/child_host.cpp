/*
 * Starts a program with its three standard streams on pipes and lets a test talk to it under time
 * limits. The constructor forks and keeps the parent's ends; input goes straight down its pipe,
 * standard output gathers in out_buffer_ and leaves line by line, and standard error is collected
 * when asked for. A positive pid_ means a child is still to be reaped: wait sets it to -1 once it
 * has the status, which turns later signals and the destructor's kill into no-ops.
 */
#include "support/child_host.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

extern char** environ;

namespace brimtrace::testing {

HostProcess::HostProcess(const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env) {
  int in[2], out[2], err[2];
  // Close-on-exec drops these ends at execve, while the dup2 copies on 0, 1 and 2 do not carry the
  // flag. A leftover write end in the child would keep it from seeing the end of its input.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    return;
  }
  // The strings and pointer arrays are built before fork: a lock another thread holds at that
  // moment, such as the allocator's, stays locked in the child.
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    std::string key = entry.substr(0, entry.find('='));
    if (!env.contains(key)) env_strings.push_back(entry);
  }
  for (const auto& [key, value] : env) env_strings.push_back(key + "=" + value);
  std::vector<char*> envp, argv;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args_copy = args;
  for (auto& s : args_copy) argv.push_back(s.data());
  argv.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(in[0], STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  in_ = in[1];
  out_ = out[0];
  err_ = err[0];
  ::fcntl(err_, F_SETFL, O_NONBLOCK);
}

HostProcess::~HostProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  for (int fd : {in_, out_, err_}) {
    if (fd >= 0) ::close(fd);
  }
}

void HostProcess::send(const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(in_, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

void HostProcess::close_input() {
  if (in_ >= 0) ::close(in_);
  // The -1 keeps the destructor from closing this number again, when it may already belong to
  // another file.
  in_ = -1;
}

std::optional<std::string> HostProcess::read_line(int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (size_t nl = out_buffer_.find('\n'); nl != std::string::npos) {
      std::string line = out_buffer_.substr(0, nl);
      out_buffer_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd pfd{out_, POLLIN, 0};
    // A timeout or an interrupted poll goes round again, and the time left then decides whether to
    // give up.
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[65536];
    ssize_t n = ::read(out_, buffer, sizeof buffer);
    if (n <= 0) return std::nullopt;
    out_buffer_.append(buffer, static_cast<size_t>(n));
  }
}

std::string HostProcess::error_output() {
  char buffer[4096];
  for (ssize_t n; (n = ::read(err_, buffer, sizeof buffer)) > 0;) {
    err_buffer_.append(buffer, static_cast<size_t>(n));
  }
  return err_buffer_;
}

void HostProcess::signal(int sig) {
  if (pid_ > 0) ::kill(pid_, sig);
}

// Asks every 10 ms without blocking. A timeout leaves pid_ set, so wait can be called again.
int HostProcess::wait(int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (pid_ > 0) {
    int status = 0;
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    if (std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

}  // namespace brimtrace::testing
