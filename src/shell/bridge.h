#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/dispatcher.h"
#include "state/event_sink.h"
#include "shell/command_thread.h"
#include "updater/updater.h"

namespace brimtrace {

class PendingReply;

// The native half of the page bridge. The page posts plain data on the "brimtrace" message
// channel ({kind: "invoke", cmd, args}, {kind: "open-url", url}, {kind: "app-version"},
// {kind: "restart"}, and for the update box {kind: "bundle-type"}, {kind: "update-check"},
// {kind: "update-install"}, {kind: "release-feed"}); nothing it sends is ever run as code here.
// Commands run on one command thread in arrival order, the updater's network work on a second
// one so that neither waits for the other; replies and events reach the page on the GTK main
// thread.
class PageBridge final : public EventSink {
 public:
  // `page_origin` is the prefix of the only page allowed to talk to the core.
  PageBridge(const Dispatcher& dispatcher, Updater& updater, std::string page_origin,
             std::function<void()> request_restart);
  ~PageBridge() override;

  // Main thread. Registers the channel and installs the page-side script on `manager`.
  void install(WebKitUserContentManager* manager);
  // Main thread. The view whose page talks to the core and receives events.
  void attach(WebKitWebView* view);

  // Main thread. Drops commands and update work not yet started and waits for what runs;
  // afterwards nothing more reaches the page.
  void stop_commands();

  // Any thread.
  void emit(std::string_view event, std::string_view payload_json) override;

 private:
  struct Target {
    WebKitWebView* view = nullptr;
  };

  static gboolean on_message(WebKitUserContentManager* manager, JSCValue* value,
                             WebKitScriptMessageReply* reply, gpointer self);
  bool from_page() const;
  // Runs `work` on the update thread and answers the page with its text or its error.
  void post_update_work(std::shared_ptr<PendingReply> pending,
                        std::function<Result<std::string>()> work);
  Result<std::string> install_update();

  const Dispatcher& dispatcher_;
  Updater& updater_;
  std::string page_origin_;
  std::function<void()> request_restart_;
  // Shared with the callbacks queued on the main loop, which check it is still there.
  std::shared_ptr<Target> target_ = std::make_shared<Target>();
  std::optional<CommandThread> commands_{std::in_place};
  std::optional<CommandThread> updates_{std::in_place};
};

// Runs `task` on the GTK main thread, after what is already queued there.
void run_on_main_thread(std::function<void()> task);

}  // namespace brimtrace
