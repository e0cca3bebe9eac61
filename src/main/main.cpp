#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_identity.h"
#include "base/log.h"
#include "base/process_setup.h"
#include "core/background_upload.h"
#include "core/commands.h"
#include "core/startup.h"
#include "main/headless_host.h"
#include "shell/window_host.h"

namespace {

using namespace brimtrace;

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

bool display_available() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

// The message for whoever started the host, and the whole cause chain for the log.
int startup_failed(const Error& error) {
  std::fprintf(stderr, "brimtrace-print: %s\n", error.message().c_str());
  log_error("start-up failed", error);
  return 1;
}

int run_headless() {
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

  serve_stdio(dispatcher, **out);

  // Stop capture so that open jobs finish cleanly before the process ends.
  if (auto stopped = dispatcher.call("stop_capture", ordered_json::object()); !stopped) {
    log(LogLevel::Warning, "stop capture at exit: " + stopped.error());
  }
  upload.stop();
  // A reader that has stopped reading does not hold the exit for longer than this.
  (*out)->finish(std::chrono::seconds(2));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A vanished peer is an error to handle, not a reason to die.
  if (auto ignored = handle_signal(SIGPIPE, SIG_IGN); !ignored) {
    log_warning("ignore SIGPIPE", ignored.error());
  }
  bool headless = false;
  bool automation = false;
  std::optional<std::filesystem::path> update_settings;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      print_help();
      return 0;
    }
    if (arg == "--version" || arg == "-V") {
      std::printf("%s %s\n", kPackageName, kAppVersion);
      return 0;
    }
    if (arg == "--headless") {
      headless = true;
      continue;
    }
    if (arg == "--automation") {
      automation = true;
      continue;
    }
    if (arg == "--update-settings" && i + 1 < argc) {
      update_settings = argv[++i];
      continue;
    }
    std::fprintf(stderr, "brimtrace-print: unknown option %s (see --help)\n", argv[i]);
    return 2;
  }
  // Test servers and test keys in place of the deployment's must never be a way to feed a
  // normal start an update, so they come only with the automation that tests use.
  if (update_settings && !automation) {
    std::fprintf(stderr, "brimtrace-print: --update-settings is accepted only with --automation\n");
    return 2;
  }
  // Every RAW client holds two sockets (client and printer); the default soft limit of 1024 open
  // files would turn a burst of label jobs into refused connections.
  if (auto raised = raise_open_file_limit(); !raised) {
    log_warning("raise the open file limit", raised.error());
  }
  if (!headless && display_available()) {
    return run_window({.automation = automation,
                       .update_settings = update_settings,
                       .arguments = std::vector<std::string>(argv, argv + argc)});
  }
  if (!headless) {
    std::fprintf(stderr,
                 "brimtrace-print: no display (neither DISPLAY nor WAYLAND_DISPLAY is set); "
                 "starting the headless host\n");
  }
  return run_headless();
}
