/*
 * Parses request texts and builds the JSON messages sent in return. In serve_request, read_request
 * yields a request or a fault, the dispatcher runs the command, and the outcome selects the ok or
 * error form. Results, progress and event payloads are spliced in as they stand, so callers must
 * pass valid JSON.
 */
#include "core/wire.h"

#include "service/device_login.h"

namespace brimtrace {

namespace {

// {"id":<id>,"<key>":<value>}, the value already compact JSON.
std::string about_request(const ordered_json& id, std::string_view key, std::string_view value) {
  // The key goes in unescaped, so it must be a plain word. Id 7, key ok and value [] give
  // {"id":7,"ok":[]}.
  std::string message = "{\"id\":" + compact(id) + ",\"";
  message += key;
  message += "\":";
  message += value;
  message += '}';
  return message;
}

std::unexpected<RequestFault> fault(ordered_json id, std::string text) {
  return std::unexpected(RequestFault{std::move(id), std::move(text)});
}

}  // namespace

std::expected<Request, RequestFault> read_request(std::string_view text) {
  auto parsed = parse_json_strict(text);
  if (!parsed) return fault(nullptr, "bad request: " + parsed.error().message());
  if (!parsed->is_object()) return fault(nullptr, "request must be a JSON object");

  // A request without args keeps this empty object, which passes the object check in
  // Dispatcher::call.
  Request request{.id = nullptr, .cmd = {}, .args = ordered_json::object()};
  // Taken before cmd and args are checked, so that a fault in either is still answered under the
  // peer's id.
  if (auto id = parsed->find("id"); id != parsed->end()) request.id = std::move(*id);
  auto cmd = parsed->find("cmd");
  if (cmd == parsed->end() || !cmd->is_string()) {
    return fault(std::move(request.id), "request needs a \"cmd\" text naming the command");
  }
  request.cmd = cmd->get<std::string>();
  if (auto args = parsed->find("args"); args != parsed->end()) {
    if (!args->is_object()) return fault(std::move(request.id), "\"args\" must be a JSON object");
    request.args = std::move(*args);
  }
  return request;
}

std::string answer_ok(const ordered_json& id, std::string_view result_json) {
  return about_request(id, "ok", result_json);
}

std::string answer_error(const ordered_json& id, std::string_view text) {
  // Unlike a result, the text is not JSON yet: compact adds the quotes and escapes.
  return about_request(id, "error", compact(ordered_json(std::string(text))));
}

std::string answer(const ordered_json& id, const std::expected<std::string, std::string>& outcome) {
  return outcome ? answer_ok(id, *outcome) : answer_error(id, outcome.error());
}

std::string progress_message(const ordered_json& id, std::string_view progress_json) {
  return about_request(id, "progress", progress_json);
}

std::string event_message(std::string_view event, std::string_view payload_json) {
  std::string message = "{\"event\":" + compact(ordered_json(std::string(event))) + ",\"payload\":";
  message += payload_json;
  message += '}';
  return message;
}

std::string serve_request(const Dispatcher& dispatcher, std::string_view text) {
  auto request = read_request(text);
  if (!request) return answer_error(request.error().id, request.error().text);
  return answer(request->id, dispatcher.call(request->cmd, request->args));
}

std::string failure_text(const Error& error) {
  // An error without a cause is its own root and stays as it is; "open file" above the root
  // "denied" becomes "open file: denied".
  std::string text = error.message();
  const std::string& root = error.root().message();
  // A step that already ends in its cause (a server's own words) says it once.
  if (&error.root() != &error && !root.empty() && !text.ends_with(root)) text += ": " + root;
  // Bounding comes last, so the limit covers step and cause together.
  return bounded_server_text(text);
}

}  // namespace brimtrace
