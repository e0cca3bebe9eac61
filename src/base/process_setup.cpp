/*
 * Wraps the calls that set up signals and the open-file limit, so that a failure comes back as a
 * Result. Blocking signals and opening a descriptor for them are separate steps that need the same
 * list, with the blocking done first: a signal left unblocked is still delivered in the ordinary
 * way.
 */
#include "base/process_setup.h"

#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/signalfd.h>

#include <cerrno>
#include <string>

#include "base/call_failed.h"

namespace brimtrace {

namespace {

sigset_t signal_set(std::initializer_list<int> signals) {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : signals) sigaddset(&set, signal);
  return set;
}

}  // namespace

Result<void> block_signals(std::initializer_list<int> signals) {
  const sigset_t set = signal_set(signals);
  // pthread_sigmask gives its error number back instead of setting errno.
  if (const int err = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); err != 0) {
    return call_failed("block", "signals", err);
  }
  return {};
}

Result<UniqueFd> signal_descriptor(std::initializer_list<int> signals) {
  const sigset_t set = signal_set(signals);
  UniqueFd fd(::signalfd(-1, &set, SFD_CLOEXEC));
  if (!fd) {
    // Saved at once, since later calls may overwrite errno.
    const int err = errno;
    return call_failed("signalfd", "for blocked signals", err);
  }
  return fd;
}

Result<void> handle_signal(int signal, void (*handler)(int)) {
  // The flags stay 0, so SA_RESTART is off and a blocking call that the handler interrupts can
  // fail with EINTR.
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  if (::sigaction(signal, &action, nullptr) != 0) {
    const int err = errno;
    // Null for a number without a name; the error then shows the number.
    const char* abbreviation = ::sigabbrev_np(signal);  // "PIPE"
    return call_failed("sigaction",
                       abbreviation ? std::string("SIG") + abbreviation : std::to_string(signal),
                       err);
  }
  return {};
}

Result<void> raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    const int err = errno;
    return call_failed("getrlimit", "RLIMIT_NOFILE", err);
  }
  // Raising the soft limit as far as the hard one needs no privilege.
  if (limit.rlim_cur >= limit.rlim_max) return {};
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    const int err = errno;
    return call_failed("setrlimit", "RLIMIT_NOFILE", err);
  }
  return {};
}

}  // namespace brimtrace
