// brimtrace-print: the window. The headless host is a program of its own
// (brimtrace-print-headless) that this one hands over to, so that a host without a window never
// loads GTK or WebKit.
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "base/app_identity.h"
#include "base/log.h"
#include "main/program_entry.h"
#include "shell/window_host.h"

namespace {

using namespace brimtrace;

// Runs only when options_or_exit meets --help, so it needs the signature of a plain function
// pointer. The text itself holds one %s, which kDescription fills.
void print_help() {
  std::printf(
      "Usage: brimtrace-print [--headless] [--automation [--update-settings FILE]] [--help]\n"
      "                       [--version]\n"
      "\n"
      "%s: relays label print jobs to the printer unchanged, records the\n"
      "barcodes they print and uploads them to BrimTrace.\n"
      "\n"
      "  --headless   run without a window and serve commands as JSON lines on\n"
      "               standard input and output (for running as a service); also\n"
      "               taken when no display is there\n"
      "  --automation let WebKit's WebDriver drive the window (for tests)\n"
      "  --update-settings FILE\n"
      "               with --automation only: take the update manifest, release feed,\n"
      "               update key and package lists from FILE (for tests)\n"
      "  --help       show this help and exit\n"
      "  --version    show the version and exit\n",
      kDescription);
}

// Looks only at the environment and opens no connection, so true means a display is named, not
// that it answers. A variable set to an empty string counts as unset: DISPLAY="" without
// WAYLAND_DISPLAY gives false.
bool display_available() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const std::span<char* const> args(argv, static_cast<size_t>(argc));
  prepare_host_process();
  auto parsed = options_or_exit(args, print_help);
  // The error is an exit status, not always a failure: 0 after --help or --version, 2 after a line
  // that could not be read.
  if (!parsed) return parsed.error();
  const ProgramOptions& options = *parsed;
  if (!options.headless && display_available()) {
    return run_window({.automation = options.automation,
                       .update_settings = options.update_settings,
                       .arguments = std::vector<std::string>(argv, argv + argc)});
  }
  // Only the fallback explains itself; a start with --headless goes on silently.
  if (!options.headless) {
    std::fprintf(stderr,
                 "brimtrace-print: no display (neither DISPLAY nor WAYLAND_DISPLAY is set); "
                 "starting the headless host\n");
  }
  // On success this call does not come back, so everything after it is the failure path and ends
  // with status 1. The arguments go on unchanged, which works because both programs parse them
  // alike.
  Error failed = exec_headless_program(args);
  std::fprintf(stderr, "brimtrace-print: %s\n", failed.message().c_str());
  log_error("start the headless host", failed);
  return 1;
}
