#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "base/error.h"

namespace brimtrace {

// What the command line asks a host to do. Both programs read it alike, so the window program
// can hand its arguments to the headless program unchanged.
struct ProgramOptions {
  bool headless = false;
  bool automation = false;
  std::optional<std::filesystem::path> update_settings;
};
struct ShowHelp {};
struct ShowVersion {};
using ProgramRequest = std::variant<ProgramOptions, ShowHelp, ShowVersion>;

// The request in `args` (program name first), or the message for standard error (exit status 2).
std::expected<ProgramRequest, std::string> parse_command_line(std::span<char* const> args);

// Process setup both hosts need before they start any thread: SIGPIPE ignored, a raised limit of
// open files. Failures are logged, not fatal.
void prepare_host_process();

// The version line for --version: "brimtrace-print 0.1.7".
void print_version();

// Reads the command line (program name first) and answers what needs no host: a line it cannot
// read (its message on standard error, status 2), --help (`print_help`, status 0) and --version
// (status 0). The options to run a host with, or the status to exit with.
std::expected<ProgramOptions, int> options_or_exit(std::span<char* const> args,
                                                   void (*print_help)());

// The headless program installed beside the running one.
Result<std::filesystem::path> headless_program_path();

// Replaces this process with the headless program, passing `args` (program name first) on.
// Returns only when that failed.
Error exec_headless_program(std::span<char* const> args);

}  // namespace brimtrace
