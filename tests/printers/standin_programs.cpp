/*
 * Replaces the programs found through PATH with small shell scripts and reads back the calls they
 * record. The constructor points PATH at an empty folder, add() fills it, and log() reads the file
 * the scripts append to.
 */
#include "standin_programs.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace brimtrace::testing {

namespace fs = std::filesystem;

ScopedEnv::ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
  // Copied before setenv, which may invalidate the pointer; an unset variable leaves previous_
  // empty, unlike one set to "".
  if (const char* old = ::getenv(name_.c_str())) previous_ = old;
  ::setenv(name_.c_str(), value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (previous_) {
    ::setenv(name_.c_str(), previous_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

std::string shell_quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      // Nothing escapes inside single quotes, so close, add \' and reopen: it's becomes 'it'\''s'.
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

// path_ is declared last, so PATH is restored before dir_ is destroyed.
StandInPrograms::StandInPrograms()
    : bin_(dir_.path() / "bin"), log_(dir_.path() / "calls.log"), path_("PATH", bin_.string()) {
  fs::create_directories(bin_);
  write_text(log_, "");
}

void StandInPrograms::add(const std::string& name, const std::string& body) {
  const fs::path program = bin_ / name;
  // printf is a shell builtin, so logging needs nothing from the search path.
  write_text(program, "#!/bin/sh\n{ printf '%s' " + shell_quote(name) +
                          "; for a in \"$@\"; do printf ' %s' \"$a\"; done; printf '\\n'; } >> " +
                          shell_quote(log_.string()) + "\n" + body + "\n");
  fs::permissions(program, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
}

void StandInPrograms::remove(const std::string& name) { fs::remove(bin_ / name); }

std::vector<std::string> StandInPrograms::log() const {
  std::vector<std::string> lines;
  std::istringstream in(read_text(log_));
  // An argument containing a newline splits its run into several entries.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void StandInPrograms::clear_log() { write_text(log_, ""); }

}  // namespace brimtrace::testing
