#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/dispatcher.h"
#include "model/json_forms.h"
#include "shell/command_thread.h"
#include "state/event_sink.h"
#include "updater/updater.h"

namespace brimtrace {

class PageChannel;

// The native half of the page bridge. The page posts plain data on the "brimtrace" message
// channel, each request {id, kind, ...} with a kind from the table of shell requests ("invoke"
// with cmd and args, "open-url" with url, "app-version", "restart", and for the update box
// "bundle-type", "update-check", "update-install", "release-feed"); nothing it sends is ever run
// as code here. Everything that goes back travels one ordered path (see PageChannel): the answer
// {id, ok} or {id, error}, an install's progress {id, progress} before its answer, and events
// {event, payload}.
// Commands run on one command thread in arrival order, the updater's network work on a second
// one so that neither waits for the other.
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
  // Where one request's answer goes; any thread may answer.
  class Reply {
   public:
    Reply(std::shared_ptr<PageChannel> channel, ordered_json id)
        : channel_(std::move(channel)), id_(std::move(id)) {}
    void ok(std::string_view result_json) const;
    void error(std::string_view text) const;
    void progress(std::string_view event_json) const;

   private:
    void send(std::string_view key, std::string_view value_json) const;
    std::shared_ptr<PageChannel> channel_;
    ordered_json id_;
  };

  using Handler = void (PageBridge::*)(const ordered_json& request, Reply reply);
  // The shell requests the page may send, by kind: the one place a request is routed.
  static const std::map<std::string, Handler, std::less<>>& requests();

  static void on_message(WebKitUserContentManager* manager, WebKitJavascriptResult* message,
                         gpointer self);
  bool from_page() const;
  void serve(const ordered_json& request);

  void invoke(const ordered_json& request, Reply reply);
  void open_url_request(const ordered_json& request, Reply reply);
  void app_version(const ordered_json& request, Reply reply);
  void restart(const ordered_json& request, Reply reply);
  void bundle_type(const ordered_json& request, Reply reply);
  void update_check(const ordered_json& request, Reply reply);
  void update_install(const ordered_json& request, Reply reply);
  void release_feed(const ordered_json& request, Reply reply);
  // Runs `work` on the update thread and answers with its JSON text, or with its error, which
  // is logged as the failure to `what`.
  void post_update_work(Reply reply, std::string_view what,
                        std::function<Result<std::string>()> work);

  const Dispatcher& dispatcher_;
  Updater& updater_;
  std::string page_origin_;
  std::function<void()> request_restart_;
  std::shared_ptr<PageChannel> channel_;
  std::optional<CommandThread> commands_{std::in_place};
  std::optional<CommandThread> updates_{std::in_place};
};

}  // namespace brimtrace
