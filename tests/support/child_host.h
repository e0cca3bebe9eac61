#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace brimtrace::testing {

// The real brimtrace-print binary run as a child process with pipes on its standard streams.
// The destructor kills the child and waits for it.
class HostProcess {
 public:
  // `env` entries are added to (or replace those of) the test's own environment.
  HostProcess(const std::vector<std::string>& args, const std::map<std::string, std::string>& env);
  ~HostProcess();
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  void send(const std::string& text);
  void close_input();
  // The next line of standard output, waiting up to `timeout_ms`.
  std::optional<std::string> read_line(int timeout_ms = 10000);
  // Everything written to standard error so far (after the child has ended: all of it).
  std::string error_output();
  void signal(int sig);
  // Waits for the child to end; its exit status, or -1 when it was killed by a signal or did not
  // end within `timeout_ms`.
  int wait(int timeout_ms = 10000);
  // The child's process id, for looking at it in /proc.
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string out_buffer_;
  std::string err_buffer_;
};

}  // namespace brimtrace::testing
