/*
 * Maps command names to handlers and runs one per call, turning its outcome into text: compact
 * JSON on success, a message on failure. The argument helpers let handlers check their input first
 * and return a failure that names the argument.
 */
#include "lib/dispatcher.h"

#include <exception>

namespace brimtrace {

void Dispatcher::add(std::string name, Command command) {
  // A name added twice keeps the later handler.
  commands_.insert_or_assign(std::move(name), std::move(command));
}

bool Dispatcher::has(std::string_view name) const { return commands_.contains(name); }

std::expected<std::string, std::string> Dispatcher::call(std::string_view name,
                                                         const ordered_json& args) const {
  auto it = commands_.find(name);
  if (it == commands_.end()) return std::unexpected("unknown command " + std::string(name));
  if (!args.is_object()) return std::unexpected(std::string("command arguments must be a JSON object"));
  // A handler that throws a standard exception costs the caller one error text, not the process.
  try {
    Result<ordered_json> result = it->second(args);
    if (!result) return std::unexpected(result.error().message());
    return compact(*result);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(name) + " failed unexpectedly: " + e.what());
  }
}

namespace {

// The pointer leads into args and is valid only as long as args is. A key holding null counts as
// present.
Result<const ordered_json*> find_argument(const ordered_json& args, const char* name) {
  auto it = args.find(name);
  if (it == args.end()) return fail(std::string("missing argument ") + name);
  return &*it;
}

}  // namespace

Result<AppConfig> config_argument(const ordered_json& args, const char* name) {
  auto value = find_argument(args, name);
  if (!value) return std::unexpected(value.error());
  auto config = app_config_from_json(**value);
  if (!config) {
    return fail(std::string("invalid argument ") + name + ": " + config.error().message());
  }
  return config;
}

// With {"targetPrinter": 5} the error reads "invalid argument targetPrinter: must be a string"; an
// empty string passes.
Result<std::string> text_argument(const ordered_json& args, const char* name) {
  auto value = find_argument(args, name);
  if (!value) return std::unexpected(value.error());
  if (!(*value)->is_string()) return fail(std::string("invalid argument ") + name + ": must be a string");
  return (*value)->get<std::string>();
}

}  // namespace brimtrace
