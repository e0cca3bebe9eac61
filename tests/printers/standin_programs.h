#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace brimtrace::testing {

// Sets an environment variable for the lifetime of the object and restores the previous value.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

// A folder of stand-in programs that is the whole search path while the object lives, so no
// real CUPS tool or pkexec can run by accident and a program left out is really missing.
// Every stand-in appends its name and arguments, one line per run, to a shared log first.
class StandInPrograms {
 public:
  StandInPrograms();
  StandInPrograms(const StandInPrograms&) = delete;
  StandInPrograms& operator=(const StandInPrograms&) = delete;

  // Writes program `name` as a /bin/sh script that logs its call, then runs `body`. The search
  // path holds only the stand-ins, so `body` names other system tools by their full path.
  void add(const std::string& name, const std::string& body);
  void remove(const std::string& name);

  // One entry per run: "name arg1 arg2".
  std::vector<std::string> log() const;
  void clear_log();

  const std::filesystem::path& bin() const { return bin_; }
  const std::filesystem::path& log_path() const { return log_; }

 private:
  TempDir dir_;
  std::filesystem::path bin_;
  std::filesystem::path log_;
  ScopedEnv path_;
};

// Single-quoted for /bin/sh.
std::string shell_quote(const std::string& text);

}  // namespace brimtrace::testing
