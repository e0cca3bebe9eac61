/*
 * Looks a command up by name, checks its arguments, runs it and turns what comes back, be it a
 * value, an error or an exception, into one string. Plain and reporting handlers share a single
 * table, since a plain one is wrapped to accept a progress callback it ignores. The argument
 * readers at the end return ordinary errors, so a handler that passes one on has it logged and
 * answered by call(). The table has no lock, so registration must be finished before several
 * threads use it.
 */
#include "core/dispatcher.h"

#include <exception>

#include "base/log.h"

namespace brimtrace {

namespace {

// Where a command's progress goes when its caller did not ask for it.
void ignore(const ordered_json&) {}

}  // namespace

void Dispatcher::add(std::string name, Command command, CommandLane lane) {
  add_reporting(
      std::move(name),
      [command = std::move(command)](const ordered_json& args, const Progress&) {
        return command(args);
      },
      lane);
}

void Dispatcher::add_reporting(std::string name, ReportingCommand command, CommandLane lane) {
  // Registering a name again replaces both the handler and the lane of the earlier entry.
  commands_.insert_or_assign(std::move(name), Entry{std::move(command), lane});
}

bool Dispatcher::has(std::string_view name) const { return commands_.contains(name); }

CommandLane Dispatcher::lane(std::string_view name) const {
  auto it = commands_.find(name);
  return it != commands_.end() ? it->second.lane : CommandLane::ordered;
}

std::expected<std::string, std::string> Dispatcher::call(std::string_view name,
                                                         const ordered_json& args,
                                                         const Progress& progress) const {
  auto it = commands_.find(name);
  if (it == commands_.end()) {
    std::string text = "unknown command " + std::string(name);
    log(LogLevel::Warning, text);
    return std::unexpected(std::move(text));
  }
  // Without this check an array would reach the handlers, where a lookup by key finds nothing and
  // the caller would be told of a missing argument instead.
  if (!args.is_object()) {
    std::string text = std::string(name) + " refused: command arguments must be a JSON object";
    log(LogLevel::Warning, text);
    return std::unexpected(std::string("command arguments must be a JSON object"));
  }
  try {
    // Invoking an empty std::function throws, so an absent callback is swapped for a callable one
    // and handlers need not test it.
    Result<ordered_json> result = it->second.run(args, progress ? progress : Progress(ignore));
    if (!result) {
      // The caller gets the outermost message; the log keeps the whole story.
      log_error(std::string(name) + " failed", result.error());
      return std::unexpected(result.error().message());
    }
    // Still inside the try, so an exception thrown while the result is serialised also becomes an
    // error text.
    return compact(*result);
  } catch (const std::exception& e) {
    std::string text = std::string(name) + " failed unexpectedly: " + e.what();
    log(LogLevel::Error, text);
    return std::unexpected(std::move(text));
  } catch (...) {
    // Whatever a command throws becomes its answer; the host goes on serving.
    std::string text = std::string(name) + " failed unexpectedly";
    log(LogLevel::Error, text);
    return std::unexpected(std::move(text));
  }
}

namespace {

Result<const ordered_json*> find_argument(const ordered_json& args, const char* name) {
  auto it = args.find(name);
  if (it == args.end()) return fail(std::string("missing argument ") + name);
  // The pointer leads into args and holds only while args lives unchanged.
  return &*it;
}

}  // namespace

Result<AppConfig> config_argument(const ordered_json& args, const char* name) {
  const ordered_json* value = TRY(find_argument(args, name));
  auto config = app_config_from_json(*value);
  if (!config) {
    // The reason is part of the text the caller sees; anything beneath it stays a cause.
    const Error& why = config.error();
    std::string text = std::string("invalid argument ") + name + ": " + why.message();
    // The message of `why` is already in the text, so only its cause is attached; attaching `why`
    // itself would repeat it in the chain.
    return why.cause() != nullptr ? fail(std::move(text), *why.cause()) : fail(std::move(text));
  }
  return config;
}

Result<std::string> text_argument(const ordered_json& args, const char* name) {
  const ordered_json* value = TRY(find_argument(args, name));
  // A number or null is refused, not converted; an empty string passes.
  if (!value->is_string())
    return fail(std::string("invalid argument ") + name + ": must be a string");
  return value->get<std::string>();
}

}  // namespace brimtrace
