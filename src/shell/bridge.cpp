#include "shell/bridge.h"

#include <gio/gio.h>

#include <mutex>
#include <vector>

#include "base/app_identity.h"
#include "base/log.h"
#include "shell/glib_ptr.h"
#include "shell/shell_services.h"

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

const std::string* text_field(const ordered_json& message, const char* key) {
  auto it = message.find(key);
  return it != message.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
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

void PageBridge::Reply::send(std::string_view key, std::string_view value_json) const {
  std::string message = "{\"id\":" + compact(id_) + ",\"";
  message += key;
  message += "\":";
  message += value_json;
  message += '}';
  channel_->post(std::move(message));
}

void PageBridge::Reply::ok(std::string_view result_json) const { send("ok", result_json); }

void PageBridge::Reply::error(std::string_view text) const {
  send("error", compact(ordered_json(std::string(text))));
}

void PageBridge::Reply::progress(std::string_view event_json) const {
  send("progress", event_json);
}

const std::map<std::string, PageBridge::Handler, std::less<>>& PageBridge::requests() {
  static const std::map<std::string, Handler, std::less<>> table = {
      {"invoke", &PageBridge::invoke},
      {"open-url", &PageBridge::open_url_request},
      {"app-version", &PageBridge::app_version},
      {"restart", &PageBridge::restart},
      {"bundle-type", &PageBridge::bundle_type},
      {"update-check", &PageBridge::update_check},
      {"update-install", &PageBridge::update_install},
      {"release-feed", &PageBridge::release_feed},
  };
  return table;
}

PageBridge::PageBridge(const Dispatcher& dispatcher, Updater& updater, std::string page_origin,
                       std::function<void()> request_restart)
    : dispatcher_(dispatcher),
      updater_(updater),
      page_origin_(std::move(page_origin)),
      request_restart_(std::move(request_restart)),
      channel_(std::make_shared<PageChannel>()) {}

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
  commands_.reset();
  updater_.cancel();  // a download could otherwise hold the closing program for minutes
  updates_.reset();
  channel_->attach(nullptr);
}

void PageBridge::emit(std::string_view event, std::string_view payload_json) {
  std::string message = "{\"event\":" + compact(ordered_json(std::string(event))) + ",\"payload\":";
  message += payload_json;
  message += '}';
  channel_->post(std::move(message));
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
  auto request = parse_json_strict(json ? std::string_view(json.get()) : std::string_view());
  if (!request || !request->is_object() || !request->contains("id")) {
    log(LogLevel::Warning, "ignored a bridge request without an id to answer");
    return;
  }
  self->serve(*request);
}

void PageBridge::serve(const ordered_json& request) {
  Reply reply(channel_, request.at("id"));
  const std::string* kind = text_field(request, "kind");
  if (kind == nullptr) return reply.error("bad bridge request: no kind");
  auto handler = requests().find(*kind);
  if (handler == requests().end()) return reply.error("bad bridge request: unknown kind " + *kind);
  (this->*handler->second)(request, std::move(reply));
}

void PageBridge::invoke(const ordered_json& request, Reply reply) {
  const std::string* cmd = text_field(request, "cmd");
  if (cmd == nullptr) return reply.error("bad bridge request: no command name");
  ordered_json args = ordered_json::object();
  if (auto given = request.find("args"); given != request.end() && !given->is_null()) args = *given;
  commands_->post([this, reply = std::move(reply), name = *cmd, args = std::move(args)] {
    auto result = dispatcher_.call(name, args);
    result ? reply.ok(*result) : reply.error(result.error());
  });
}

void PageBridge::open_url_request(const ordered_json& request, Reply reply) {
  const std::string* url = text_field(request, "url");
  if (url == nullptr) return reply.error("bad bridge request: no URL");
  if (auto opened = open_url(*url); !opened) {
    log_warning("open a link for the page", opened.error());
    return reply.error(opened.error().message());
  }
  reply.ok("null");
}

void PageBridge::app_version(const ordered_json&, Reply reply) {
  reply.ok(compact(ordered_json(kAppVersion)));
}

void PageBridge::restart(const ordered_json&, Reply reply) {
  reply.ok("null");
  request_restart_();
}

void PageBridge::post_update_work(Reply reply, std::string_view what,
                                  std::function<Result<std::string>()> work) {
  updates_->post([reply = std::move(reply), what = std::string(what), work = std::move(work)] {
    auto result = work();
    if (result) return reply.ok(*result);
    log_warning(what, result.error());
    reply.error(result.error().message());
  });
}

void PageBridge::bundle_type(const ordered_json&, Reply reply) {
  post_update_work(std::move(reply), "find the package kind", [this]() -> Result<std::string> {
    auto kind = updater_.package_kind();
    return compact(kind ? ordered_json(*kind) : ordered_json(nullptr));
  });
}

void PageBridge::update_check(const ordered_json&, Reply reply) {
  post_update_work(std::move(reply), "check for updates", [this]() -> Result<std::string> {
    auto offer = TRY(updater_.check());
    if (!offer) return std::string("null");
    return compact(offer_json(*offer, updater_.settings().current_version));
  });
}

void PageBridge::update_install(const ordered_json&, Reply reply) {
  // Progress goes out on the reply's own path, so every event reaches the page before the answer.
  post_update_work(reply, "install an update", [this, reply]() -> Result<std::string> {
    TRY(updater_.download_and_install(
        [&reply](const DownloadEvent& event) { reply.progress(compact(to_json(event))); }));
    return std::string("null");
  });
}

void PageBridge::release_feed(const ordered_json&, Reply reply) {
  post_update_work(std::move(reply), "read the release feed", [this]() -> Result<std::string> {
    auto answer = TRY(updater_.read_release_feed());
    return compact({{"status", answer.status}, {"body", answer.body}});
  });
}

}  // namespace brimtrace
