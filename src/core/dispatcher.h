#pragma once

#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "model/json_forms.h"

namespace brimtrace {

// Where a host runs a command. A host that serves one request at a time runs every command in
// turn; the window spreads them so that its page stays responsive.
enum class CommandLane {
  // One after another in arrival order, away from the host's own loop: the core's commands.
  ordered,
  // Beside the ordered lane, so that long network work (an update download) holds no command up.
  background,
  // At once, on the host's own loop: quick work that belongs to the host (opening a link).
  immediate,
  // One after another, beside the others: commands that wait on a peer which may be slow or
  // never answer (the service, an administrator prompt), so that the quick ones never wait.
  slow,
};

// Routes a command name and a JSON object of arguments to the command that serves it: the one
// map from a name to its handler, for the core's commands and any a host adds.
// Both hosts talk to the core only through this.
class Dispatcher {
 public:
  // A command gets the arguments object and returns its result as JSON, or an error whose
  // outermost message is what the caller sees.
  using Command = std::function<Result<ordered_json>(const ordered_json& args)>;
  // What a command that reports progress passes, any number of times, before it returns.
  using Progress = std::function<void(const ordered_json& progress)>;
  using ReportingCommand =
      std::function<Result<ordered_json>(const ordered_json& args, const Progress& progress)>;

  void add(std::string name, Command command, CommandLane lane = CommandLane::ordered);
  void add_reporting(std::string name, ReportingCommand command,
                     CommandLane lane = CommandLane::ordered);
  bool has(std::string_view name) const;
  // The lane of `name`; an unknown name takes the ordered lane, where it fails in turn.
  CommandLane lane(std::string_view name) const;

  // The command's result as compact JSON, or the one error text for the caller: the outermost
  // message only. Unknown commands, arguments that are not an object, and exceptions escaping
  // a command all become error texts. `progress` receives what the command reports, if it
  // reports anything.
  std::expected<std::string, std::string> call(std::string_view name, const ordered_json& args,
                                               const Progress& progress = {}) const;

 private:
  struct Entry {
    ReportingCommand run;
    CommandLane lane;
  };
  std::map<std::string, Entry, std::less<>> commands_;
};

// Argument decoding, done before a command runs. The errors name the argument:
// "missing argument config", "invalid argument config: missing key \"clientId\"".
Result<AppConfig> config_argument(const ordered_json& args, const char* name);
Result<std::string> text_argument(const ordered_json& args, const char* name);

}  // namespace brimtrace
