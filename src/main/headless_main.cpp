// brimtrace-print-headless: the stdio host alone. It links no GTK or WebKit, so a service start
// loads a few dozen libraries instead of a window toolkit it never shows.
#include <cstdio>
#include <span>

#include "base/app_identity.h"
#include "main/headless_host.h"
#include "main/program_entry.h"

namespace {

using namespace brimtrace;

void print_help() {
  std::printf(
      "Usage: brimtrace-print-headless [--help] [--version]\n"
      "\n"
      "%s without a window: serves commands as JSON lines on standard input\n"
      "and output (for running as a service) until SIGINT or SIGTERM. It is what\n"
      "brimtrace-print --headless runs; the window's options are accepted and\n"
      "have no effect here.\n"
      "\n"
      "  --help       show this help and exit\n"
      "  --version    show the version and exit\n",
      kDescription);
}

}  // namespace

int main(int argc, char** argv) {
  prepare_host_process();
  auto options = options_or_exit(std::span(argv, static_cast<size_t>(argc)), print_help);
  if (!options) return options.error();
  return run_headless_host();
}
