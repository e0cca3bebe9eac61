#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/dispatcher.h"
#include "shell/command_thread.h"

namespace brimtrace {

// Runs each request of the wire (core/wire.h) in its command's lane and passes every message
// about it (its progress, then its answer) to `post`, from the thread that ran it: the ordered
// and background lanes and the slow lane are each one command thread, so that a command waiting
// on a peer never holds the quick ones; the immediate lane is the caller's thread.
class CommandLanes {
 public:
  using Post = std::function<void(std::string message)>;

  // `post` must stay usable until stop() has returned.
  CommandLanes(const Dispatcher& dispatcher, Post post);
  ~CommandLanes() { stop(); }
  CommandLanes(const CommandLanes&) = delete;
  CommandLanes& operator=(const CommandLanes&) = delete;

  void serve(std::string_view request_json);

  // Drops commands not yet started and waits for those that run: slow work must have been told
  // to end first.
  void stop();

 private:
  const Dispatcher& dispatcher_;
  Post post_;
  std::optional<CommandThread> ordered_{std::in_place};
  std::optional<CommandThread> background_{std::in_place};
  std::optional<CommandThread> slow_{std::in_place};
};

}  // namespace brimtrace
