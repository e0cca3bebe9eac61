#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/error.h"
#include "core/dispatcher.h"
#include "model/json_forms.h"

namespace brimtrace {

// The messages both hosts exchange with their peer (the headless host's standard streams, the
// window's page), each one compact JSON object:
//   request   {"id": <any JSON>, "cmd": "<command>", "args": {...}}   ("args" may be left out)
//   answer    {"id": <same>, "ok": <result>}  or  {"id": <same>, "error": "<text>"}
//   progress  {"id": <same>, "progress": <value>}   (only before that request's answer)
//   event     {"event": "<name>", "payload": <value>}
// Every request gets exactly one answer; one that cannot be read is answered under its id, or
// under null when it has none (a peer that always sends an id drops such answers).

struct Request {
  ordered_json id;  // echoed in every message about this request; null when absent
  std::string cmd;
  ordered_json args;  // always an object
};

// Why a request cannot be served, and the id to answer it under.
struct RequestFault {
  ordered_json id;
  std::string text;
};

std::expected<Request, RequestFault> read_request(std::string_view text);

std::string answer_ok(const ordered_json& id, std::string_view result_json);
std::string answer_error(const ordered_json& id, std::string_view text);
// The answer for what Dispatcher::call gave.
std::string answer(const ordered_json& id, const std::expected<std::string, std::string>& outcome);
std::string progress_message(const ordered_json& id, std::string_view progress_json);
std::string event_message(std::string_view event, std::string_view payload_json);

// One request text in, its answer out, the command run on the calling thread. Progress is not
// passed on: no command a line-by-line host offers reports any.
std::string serve_request(const Dispatcher& dispatcher, std::string_view text);

// The step that failed followed by the root cause beneath it ("request Keycloak device code:
// Couldn't connect to server"), for commands whose failures come from far away (the identity
// server, the service) where the step alone leaves the user guessing. The text is made fit for
// the page as a server's text is (control characters removed, at most kServerTextLimit
// characters): a root cause may quote a peer.
std::string failure_text(const Error& error);

// `result` with its error's message replaced by failure_text; the whole chain stays beneath it
// for the log.
template <class T>
Result<T> with_root_cause(Result<T> result) {
  if (result) return result;
  Error error = std::move(result).error();
  std::string text = failure_text(error);
  return fail(std::move(text), std::move(error));
}

}  // namespace brimtrace
