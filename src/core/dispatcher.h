#pragma once

#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "model/json_forms.h"

namespace brimtrace {

// Routes a command name and a JSON object of arguments to the command that serves it.
// Both hosts talk to the core only through this.
class Dispatcher {
 public:
  // A command gets the arguments object and returns its result as JSON, or an error whose
  // outermost message is what the caller sees.
  using Command = std::function<Result<ordered_json>(const ordered_json& args)>;

  void add(std::string name, Command command);
  bool has(std::string_view name) const;

  // The command's result as compact JSON, or the one error text for the caller: the outermost
  // message only. Unknown commands, arguments that are not an object, and exceptions escaping
  // a command all become error texts.
  std::expected<std::string, std::string> call(std::string_view name,
                                               const ordered_json& args) const;

 private:
  std::map<std::string, Command, std::less<>> commands_;
};

// Argument decoding, done before a command runs. The errors name the argument:
// "missing argument config", "invalid argument config: missing key \"clientId\"".
Result<AppConfig> config_argument(const ordered_json& args, const char* name);
Result<std::string> text_argument(const ordered_json& args, const char* name);

}  // namespace brimtrace
