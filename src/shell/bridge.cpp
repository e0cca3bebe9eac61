#include "shell/bridge.h"

#include <gio/gio.h>

#include <mutex>
#include <vector>

#include "base/log.h"
#include "core/wire.h"
#include "shell/glib_ptr.h"

namespace brimtrace {

// Everything that goes to the page (answers, update progress, events) queues here and reaches
// the page in the order it was posted, on the main thread. Messages posted while a delivery is
// already queued travel with it, so a burst of captured jobs costs the page one call, not one
// per job.
class PageChannel : public std::enable_shared_from_this<PageChannel> {
 public:
  // Any thread. `message` is one compact JSON object.
  void post(std::string message);
  // Main thread. Without a view, messages are dropped.
  void attach(WebKitWebView* view) { view_ = view; }
  WebKitWebView* view() const { return view_; }

 private:
  void deliver();

  std::mutex mutex_;  // guards outbox_ and delivery_queued_
  std::vector<std::string> outbox_;
  bool delivery_queued_ = false;
  WebKitWebView* view_ = nullptr;  // main thread only
};

namespace {

constexpr const char* kChannel = "brimtrace";
constexpr const char* kBridgeScript = "/com/quarrytide/brimtrace-print/shell/bridge.js";
// Runs in the page with `messages` (a JSON array as text) passed as a value, never spliced into
// the source.
constexpr const char* kDispatchBody =
    "if (typeof window.__brimtraceDispatch === 'function') window.__brimtraceDispatch(messages);";

gboolean run_task(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void delete_task(gpointer data) { delete static_cast<std::function<void()>*>(data); }

void finish_dispatch(GObject* view, GAsyncResult* result, gpointer) {
  GError* raw_error = nullptr;
  GObjectPtr<JSCValue> value(webkit_web_view_call_async_javascript_function_finish(
      WEBKIT_WEB_VIEW(view), result, &raw_error));
  // A page that is gone or reloading misses these messages; a new page reads its lists afresh.
  if (GErrorPtr error(raw_error); error) {
    log_debug(std::string("page missed bridge messages: ") + error->message);
  }
}

void run_on_main_thread(std::function<void()> task) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_task, new std::function<void()>(std::move(task)),
                  delete_task);
}

}  // namespace

void PageChannel::post(std::string message) {
  bool queue_delivery = false;
  {
    std::lock_guard lock(mutex_);
    outbox_.push_back(std::move(message));
    queue_delivery = !delivery_queued_;
    delivery_queued_ = true;
  }
  if (queue_delivery) {
    run_on_main_thread([channel = weak_from_this()] {
      if (auto alive = channel.lock()) alive->deliver();
    });
  }
}

void PageChannel::deliver() {
  std::vector<std::string> messages;
  {
    std::lock_guard lock(mutex_);
    messages.swap(outbox_);
    delivery_queued_ = false;
  }
  if (view_ == nullptr || messages.empty()) return;
  std::string batch = "[";
  for (const std::string& message : messages) {
    if (batch.size() > 1) batch += ',';
    batch += message;
  }
  batch += ']';
  // Every message is dumped with invalid UTF-8 replaced; this guards the GVariant all the same.
  if (!g_utf8_validate(batch.data(), static_cast<gssize>(batch.size()), nullptr)) {
    log(LogLevel::Error, "dropped bridge messages that are not UTF-8");
    return;
  }
  GVariantBuilder arguments;
  g_variant_builder_init(&arguments, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&arguments, "{sv}", "messages", g_variant_new_string(batch.c_str()));
  webkit_web_view_call_async_javascript_function(view_, kDispatchBody, -1,
                                                 g_variant_builder_end(&arguments), nullptr,
                                                 nullptr, nullptr, finish_dispatch, nullptr);
}

PageBridge::PageBridge(const Dispatcher& dispatcher, std::string page_origin)
    : page_origin_(std::move(page_origin)),
      channel_(std::make_shared<PageChannel>()),
      lanes_(dispatcher,
             [channel = channel_](std::string message) { channel->post(std::move(message)); }) {}

PageBridge::~PageBridge() { stop_commands(); }

void PageBridge::install(WebKitUserContentManager* manager) {
  g_signal_connect(manager, "script-message-received::brimtrace", G_CALLBACK(on_message), this);
  webkit_user_content_manager_register_script_message_handler(manager, kChannel);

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

void PageBridge::attach(WebKitWebView* view) { channel_->attach(view); }

void PageBridge::stop_commands() {
  lanes_.stop();
  channel_->attach(nullptr);
}

void PageBridge::emit(std::string_view event, std::string_view payload_json) {
  channel_->post(event_message(event, payload_json));
}

bool PageBridge::from_page() const {
  if (channel_->view() == nullptr) return false;
  const char* uri = webkit_web_view_get_uri(channel_->view());
  return uri != nullptr && std::string_view(uri).starts_with(page_origin_);
}

void PageBridge::on_message(WebKitUserContentManager*, WebKitJavascriptResult* message,
                            gpointer data) {
  auto* self = static_cast<PageBridge*>(data);
  // Another page gets no answer at all: it must not learn anything from this program.
  if (!self->from_page()) {
    log(LogLevel::Warning, "ignored a bridge request from a page that is not the program's own");
    return;
  }
  GCharPtr json(jsc_value_to_json(webkit_javascript_result_get_js_value(message), 0));
  self->serve(json ? std::string_view(json.get()) : std::string_view());
}

void PageBridge::serve(std::string_view request_json) { lanes_.serve(request_json); }

}  // namespace brimtrace
