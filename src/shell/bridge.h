#pragma once

#include <webkit2/webkit2.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/dispatcher.h"
#include "shell/command_lanes.h"
#include "state/event_sink.h"

namespace brimtrace {

class PageChannel;

// The native half of the page bridge. The page posts plain data on the "brimtrace" message
// channel: requests in the wire's form (core/wire.h), {id, cmd, args}, for any command of the
// dispatcher: the core's and the window's own (see window_commands.h). Nothing the page sends is
// ever run as code here. Everything that goes back travels one ordered path (see PageChannel):
// the answer {id, ok} or {id, error}, a command's progress {id, progress} before its answer, and
// events {event, payload}.
// Each command runs in its lane (see CommandLanes): a command waiting on the service or on an
// administrator prompt never holds the quick ones, and the immediate lane is the main thread.
class PageBridge final : public EventSink {
 public:
  // `page_origin` is the prefix of the only page allowed to talk to the core.
  PageBridge(const Dispatcher& dispatcher, std::string page_origin);
  ~PageBridge() override;

  // Main thread. Registers the channel and installs the page-side script on `manager`.
  void install(WebKitUserContentManager* manager);
  // Main thread. The view whose page talks to the core and receives events.
  void attach(WebKitWebView* view);

  // Main thread. Drops commands not yet started and waits for those that run; afterwards
  // nothing more reaches the page. Long background work must have been told to end first.
  void stop_commands();

  // Any thread.
  void emit(std::string_view event, std::string_view payload_json) override;

 private:
  static void on_message(WebKitUserContentManager* manager, WebKitJavascriptResult* message,
                         gpointer self);
  bool from_page() const;
  void serve(std::string_view request_json);

  std::string page_origin_;
  std::shared_ptr<PageChannel> channel_;
  CommandLanes lanes_;  // last: its commands post through the channel
};

}  // namespace brimtrace
