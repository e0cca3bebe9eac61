/*
 * Turns request text into posted answers: serve() parses it, asks the dispatcher for the command's
 * lane and wraps call, progress and answer in one closure, which runs at once or is queued on that
 * lane's thread. Unreadable text is answered with an error straight away.
 */
#include "shell/command_lanes.h"

#include "core/wire.h"

namespace brimtrace {

CommandLanes::CommandLanes(const Dispatcher& dispatcher, Post post)
    : dispatcher_(dispatcher), post_(std::move(post)) {}

void CommandLanes::stop() {
  // Each reset joins that lane's worker, so no queued closure holding `this` is left when stop()
  // returns; a second stop() finds nothing to do.
  ordered_.reset();
  background_.reset();
  slow_.reset();
}

void CommandLanes::serve(std::string_view request_json) {
  auto request = read_request(request_json);
  if (!request) return post_(answer_error(request.error().id, request.error().text));
  // Looked up before the request is moved into the closure below.
  const CommandLane lane = dispatcher_.lane(request->cmd);
  auto run = [this, request = std::move(*request)] {
    auto progress = [&](const ordered_json& value) {
      post_(progress_message(request.id, compact(value)));
    };
    post_(answer(request.id, dispatcher_.call(request.cmd, request.args, progress)));
  };
  if (lane == CommandLane::immediate) return run();
  std::optional<CommandThread>& thread = lane == CommandLane::background ? background_
                                         : lane == CommandLane::slow     ? slow_
                                                                         : ordered_;
  // After stop() nothing more is run.
  if (thread) thread->post(std::move(run));
}

}  // namespace brimtrace
