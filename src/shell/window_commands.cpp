/*
 * Registers handlers that adapt the window's services and the updater to the dispatcher's form:
 * JSON arguments in, a JSON result or an error out. Handlers with nothing to tell answer null.
 * They outlive this call, so they own the moved callbacks but only refer to the updater and the
 * settings file, which must both live as long as commands can run.
 */
#include "shell/window_commands.h"

#include "base/app_identity.h"
#include "shell/shell_services.h"

namespace brimtrace {

void register_window_commands(Dispatcher& dispatcher, WindowServices services) {
  // Bound to the caller's updater, not to `services`, a parameter that is gone when the handlers
  // run.
  Updater& updater = services.updater;

  dispatcher.add(
      "open_url",
      [](const ordered_json& args) -> Result<ordered_json> {
        const std::string url = TRY(text_argument(args, "url"));
        TRY(open_url(url));
        return nullptr;
      },
      CommandLane::immediate);
  dispatcher.add(
      "app_version", [](const ordered_json&) -> Result<ordered_json> { return kAppVersion; },
      CommandLane::immediate);
  dispatcher.add(
      "restart",
      [restart = std::move(services.request_restart)](const ordered_json&) -> Result<ordered_json> {
        restart();
        return nullptr;
      },
      CommandLane::immediate);
  dispatcher.add(
      "window_settings",
      [&file = services.window_settings](const ordered_json&) -> Result<ordered_json> {
        return to_json(file.settings());
      },
      CommandLane::immediate);
  dispatcher.add(
      "save_window_settings",
      [&file = services.window_settings](const ordered_json& args) -> Result<ordered_json> {
        // The inner TRY returns before anything is saved when the arguments do not convert; the
        // outer one returns when saving fails. Only after a successful save does the page get the
        // settings, read back from `file`.
        TRY(file.save(TRY(window_settings_from_page(args))));
        return to_json(file.settings());
      },
      CommandLane::immediate);
  // Gives callbacks that return nothing the handler form, with null as the answer once the action
  // has returned.
  const auto add_window_action = [&dispatcher](const char* name, std::function<void()> action) {
    dispatcher.add(
        name,
        [action = std::move(action)](const ordered_json&) -> Result<ordered_json> {
          action();
          return nullptr;
        },
        CommandLane::immediate);
  };
  add_window_action("close_window", std::move(services.request_close));
  add_window_action("keep_window_open", std::move(services.keep_open));
  add_window_action("quit", std::move(services.request_quit));

  // This and the commands below share the background lane, which CommandLanes runs on a single
  // thread: a release_feed asked for during an update_install waits until the install has ended.
  dispatcher.add(
      "bundle_type",
      [&updater](const ordered_json&) -> Result<ordered_json> {
        auto kind = updater.package_kind();
        return kind ? ordered_json(*kind) : ordered_json(nullptr);
      },
      CommandLane::background);
  dispatcher.add(
      "update_check",
      [&updater](const ordered_json&) -> Result<ordered_json> {
        auto offer = TRY(updater.check());
        // No offer is a success answered with null, unlike a failed check, which TRY returns as an
        // error.
        if (!offer) return nullptr;
        return offer_json(*offer, updater.settings().current_version);
      },
      CommandLane::background);
  // Progress goes out on the request's own path, so every event reaches the page before the
  // answer.
  dispatcher.add_reporting(
      "update_install",
      [&updater](const ordered_json&,
                 const Dispatcher::Progress& progress) -> Result<ordered_json> {
        // The callback borrows `progress`, so it may be called only until download_and_install
        // returns.
        TRY(updater.download_and_install(
            [&progress](const DownloadEvent& event) { progress(to_json(event)); }));
        return nullptr;
      },
      CommandLane::background);
  dispatcher.add(
      "release_feed",
      [&updater](const ordered_json&) -> Result<ordered_json> {
        auto answer = TRY(updater.read_release_feed());
        // The status is handed to the page beside the body and not judged here.
        return ordered_json{{"status", answer.status}, {"body", answer.body}};
      },
      CommandLane::background);
}

}  // namespace brimtrace
