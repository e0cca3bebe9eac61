#include "shell/bridge.h"

#include <gio/gio.h>

#include "base/app_identity.h"
#include "lib/startup.h"
#include "model/json_forms.h"
#include "shell/glib_ptr.h"
#include "shell/shell_services.h"

namespace brimtrace {

// One answer owed to the page. Lives on the main thread only (WebKit objects are not
// thread-safe); the command thread just carries it to the main-thread callback.
class PendingReply {
 public:
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(static_cast<JSCContext*>(g_object_ref(context))) {}
  ~PendingReply() { webkit_script_message_reply_unref(reply_); }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  // Command results go back as JSON text, which the page's script parses itself.
  void string(const std::string& text) {
    GObjectPtr<JSCValue> value(jsc_value_new_string(context_.get(), text.c_str()));
    webkit_script_message_reply_return_value(reply_, value.get());
  }
  void null() {
    GObjectPtr<JSCValue> value(jsc_value_new_null(context_.get()));
    webkit_script_message_reply_return_value(reply_, value.get());
  }
  void error(const std::string& text) {
    webkit_script_message_reply_return_error_message(reply_, text.c_str());
  }

 private:
  WebKitScriptMessageReply* reply_;
  GObjectPtr<JSCContext> context_;
};

namespace {

constexpr const char* kChannel = "brimtrace";
// Progress of an update download; the bridge script hands these to the caller that started it.
constexpr const char* kUpdateDownloadEvent = "update-download";
constexpr const char* kBridgeScript = "/com/quarrytide/brimtrace-print/shell/bridge.js";
// Runs in the page with `name` and `payload` passed as values, never spliced into the source.
constexpr const char* kDispatchBody =
    "if (typeof window.__brimtraceDispatch === 'function') window.__brimtraceDispatch(name, "
    "payload);";

gboolean run_task(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void delete_task(gpointer data) { delete static_cast<std::function<void()>*>(data); }

void finish_dispatch(GObject* view, GAsyncResult* result, gpointer) {
  GError* raw_error = nullptr;
  GObjectPtr<JSCValue> value(webkit_web_view_call_async_javascript_function_finish(
      WEBKIT_WEB_VIEW(view), result, &raw_error));
  GErrorPtr error(
      raw_error);  // a page that is gone or reloading misses the event; it re-reads the list
}

// Texts from outside (a feed's body, a file path in an error) need not be UTF-8; dumping such a
// text must not end the program, so those bytes become replacement characters.
std::string page_json(const ordered_json& value) {
  return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

const std::string* text_field(const ordered_json& message, const char* key) {
  auto it = message.find(key);
  return it != message.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

}  // namespace

void run_on_main_thread(std::function<void()> task) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_task, new std::function<void()>(std::move(task)),
                  delete_task);
}

PageBridge::PageBridge(const Dispatcher& dispatcher, Updater& updater, std::string page_origin,
                       std::function<void()> request_restart)
    : dispatcher_(dispatcher),
      updater_(updater),
      page_origin_(std::move(page_origin)),
      request_restart_(std::move(request_restart)) {}

PageBridge::~PageBridge() { stop_commands(); }

void PageBridge::install(WebKitUserContentManager* manager) {
  g_signal_connect(manager, "script-message-with-reply-received::brimtrace", G_CALLBACK(on_message),
                   this);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, kChannel,
                                                                         nullptr);

  GBytes* bytes = g_resources_lookup_data(kBridgeScript, G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  g_assert(bytes != nullptr);  // compiled into this binary
  std::string source(static_cast<const char*>(g_bytes_get_data(bytes, nullptr)),
                     g_bytes_get_size(bytes));
  g_bytes_unref(bytes);
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
}

void PageBridge::attach(WebKitWebView* view) { target_->view = view; }

void PageBridge::stop_commands() {
  commands_.reset();
  updater_.cancel();  // a download could otherwise hold the closing program for minutes
  updates_.reset();
  target_->view = nullptr;
}

void PageBridge::post_update_work(std::shared_ptr<PendingReply> pending,
                                  std::function<Result<std::string>()> work) {
  updates_->post([pending = std::move(pending), work = std::move(work),
                  target = std::weak_ptr<Target>(target_)]() mutable {
    auto result = work();
    run_on_main_thread([pending = std::move(pending), result = std::move(result), target] {
      if (target.expired()) return;
      result ? pending->string(*result) : pending->error(result.error().message());
    });
  });
}

// Always answers {"events": N, "error": text or null}: the page waits until all N progress
// events have arrived before it takes the outcome, so a late event can never overwrite it.
Result<std::string> PageBridge::install_update() {
  uint64_t events = 0;
  auto installed = updater_.download_and_install([this, &events](const DownloadEvent& event) {
    ++events;
    emit(kUpdateDownloadEvent, to_json(event).dump());
  });
  ordered_json answer = {{"events", events}, {"error", nullptr}};
  if (!installed) answer["error"] = installed.error().message();
  return page_json(answer);
}

bool PageBridge::from_page() const {
  if (target_->view == nullptr) return false;
  const char* uri = webkit_web_view_get_uri(target_->view);
  return uri != nullptr && std::string_view(uri).starts_with(page_origin_);
}

void PageBridge::emit(std::string_view event, std::string_view payload_json) {
  run_on_main_thread([target = std::weak_ptr<Target>(target_), event = std::string(event),
                      payload = std::string(payload_json)] {
    auto alive = target.lock();
    if (!alive || alive->view == nullptr) return;
    GVariantBuilder arguments;
    g_variant_builder_init(&arguments, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&arguments, "{sv}", "name", g_variant_new_string(event.c_str()));
    g_variant_builder_add(&arguments, "{sv}", "payload", g_variant_new_string(payload.c_str()));
    webkit_web_view_call_async_javascript_function(alive->view, kDispatchBody, -1,
                                                   g_variant_builder_end(&arguments), nullptr,
                                                   nullptr, nullptr, finish_dispatch, nullptr);
  });
}

gboolean PageBridge::on_message(WebKitUserContentManager*, JSCValue* value,
                                WebKitScriptMessageReply* reply, gpointer data) {
  auto* self = static_cast<PageBridge*>(data);
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
  if (!self->from_page() || !self->commands_) {
    pending->error("this page may not use BrimTrace Print");
    return TRUE;
  }

  GCharPtr json(jsc_value_to_json(value, 0));
  auto message = parse_json_strict(json ? std::string_view(json.get()) : std::string_view());
  const std::string* kind =
      message && message->is_object() ? text_field(*message, "kind") : nullptr;
  if (kind == nullptr) {
    pending->error("bad bridge request");
    return TRUE;
  }

  if (*kind == "invoke") {
    const std::string* cmd = text_field(*message, "cmd");
    ordered_json args = ordered_json::object();
    if (auto given = message->find("args"); given != message->end() && !given->is_null())
      args = *given;
    if (cmd == nullptr) {
      pending->error("bad bridge request: no command name");
      return TRUE;
    }
    self->commands_->post([self, pending, name = *cmd, args = std::move(args),
                           target = std::weak_ptr<Target>(self->target_)]() mutable {
      auto result = self->dispatcher_.call(name, args);
      run_on_main_thread([pending = std::move(pending), result = std::move(result), target] {
        if (target.expired()) return;
        result ? pending->string(*result) : pending->error(result.error());
      });
    });
  } else if (*kind == "open-url") {
    const std::string* url = text_field(*message, "url");
    auto opened = url ? open_url(*url) : Result<void>(fail("bad bridge request: no URL"));
    opened ? pending->null() : pending->error(opened.error().message());
  } else if (*kind == "app-version") {
    pending->string(kAppVersion);
  } else if (*kind == "bundle-type") {
    self->post_update_work(std::move(pending), [self]() -> Result<std::string> {
      auto kind = self->updater_.package_kind();
      return page_json(kind ? ordered_json(*kind) : ordered_json(nullptr));
    });
  } else if (*kind == "update-check") {
    self->post_update_work(std::move(pending), [self]() -> Result<std::string> {
      auto offer = self->updater_.check();
      if (!offer) return std::unexpected(offer.error());
      if (!*offer) return std::string("null");
      return page_json(offer_json(**offer, self->updater_.settings().current_version));
    });
  } else if (*kind == "update-install") {
    self->post_update_work(std::move(pending), [self] { return self->install_update(); });
  } else if (*kind == "release-feed") {
    self->post_update_work(std::move(pending), [self]() -> Result<std::string> {
      auto answer = self->updater_.read_release_feed();
      if (!answer) return std::unexpected(answer.error());
      return page_json({{"status", answer->status}, {"body", answer->body}});
    });
  } else if (*kind == "restart") {
    pending->null();
    self->request_restart_();
  } else {
    pending->error("bad bridge request: unknown kind " + *kind);
  }
  return TRUE;
}

}  // namespace brimtrace
