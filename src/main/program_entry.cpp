#include "main/program_entry.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string_view>
#include <variant>
#include <vector>

#include "base/app_identity.h"
#include "base/files.h"
#include "base/heap.h"
#include "base/log.h"
#include "base/process_setup.h"

namespace brimtrace {

// The headless program's file name; it is installed (and built) in the same folder as the window
// program.
constexpr const char* kHeadlessProgramName = "brimtrace-print-headless";

std::expected<ProgramRequest, std::string> parse_command_line(std::span<char* const> args) {
  ProgramOptions options;
  for (size_t i = 1; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg == "--help" || arg == "-h") return ShowHelp{};
    if (arg == "--version" || arg == "-V") return ShowVersion{};
    if (arg == "--headless") {
      options.headless = true;
      continue;
    }
    if (arg == "--automation") {
      options.automation = true;
      continue;
    }
    if (arg == "--update-settings" && i + 1 < args.size()) {
      options.update_settings = args[++i];
      continue;
    }
    return std::unexpected("unknown option " + std::string(arg) + " (see --help)");
  }
  // Test servers and test keys in place of the deployment's must never be a way to feed a
  // normal start an update, so they come only with the automation that tests use.
  if (options.update_settings && !options.automation) {
    return std::unexpected("--update-settings is accepted only with --automation");
  }
  return options;
}

void prepare_host_process() {
  // Before any thread of ours: a large batch must not pay a fault per 4 KiB of fresh memory.
  prepare_heap();
  // A vanished peer is an error to handle, not a reason to die.
  if (auto ignored = handle_signal(SIGPIPE, SIG_IGN); !ignored) {
    log_warning("ignore SIGPIPE", ignored.error());
  }
  // Every RAW client holds two sockets (client and printer); the default soft limit of 1024 open
  // files would turn a burst of label jobs into refused connections.
  if (auto raised = raise_open_file_limit(); !raised) {
    log_warning("raise the open file limit", raised.error());
  }
}

void print_version() { std::printf("%s %s\n", kPackageName, kAppVersion); }

Result<std::filesystem::path> headless_program_path() {
  auto self = read_link("/proc/self/exe");
  if (!self) return fail("find the headless program", std::move(self).error());
  return self->parent_path() / kHeadlessProgramName;
}

Error exec_headless_program(std::span<char* const> args) {
  auto program = headless_program_path();
  if (!program) return std::move(program).error();
  std::string name = program->string();
  std::vector<char*> argv;
  argv.push_back(name.data());
  for (size_t i = 1; i < args.size(); ++i) argv.push_back(args[i]);
  argv.push_back(nullptr);
  // Anything buffered for standard output must not be lost with this process image.
  std::fflush(nullptr);
  ::execv(name.c_str(), argv.data());
  return system_error("start the headless program " + name, errno);
}

std::expected<ProgramOptions, int> options_or_exit(std::span<char* const> args,
                                                   void (*print_help)()) {
  auto request = parse_command_line(args);
  if (!request) {
    std::fprintf(stderr, "brimtrace-print: %s\n", request.error().c_str());
    return std::unexpected(2);
  }
  if (std::holds_alternative<ShowHelp>(*request)) {
    print_help();
    return std::unexpected(0);
  }
  if (std::holds_alternative<ShowVersion>(*request)) {
    print_version();
    return std::unexpected(0);
  }
  return std::get<ProgramOptions>(*request);
}

}  // namespace brimtrace
