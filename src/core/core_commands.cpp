#include <filesystem>

#include "base/base64.h"
#include "base/files.h"
#include "base/host_address.h"
#include "base/log.h"
#include "base/text.h"
#include "core/commands.h"

namespace brimtrace {

void register_core_commands(Dispatcher& dispatcher, CommandContext context) {
  SharedState& shared = context.app.shared;
  AppState& app = context.app;

  dispatcher.add("get_config", [&shared](const ordered_json&) -> Result<ordered_json> {
    return to_json(shared.config());
  });

  dispatcher.add("save_config", [&shared](const ordered_json& args) -> Result<ordered_json> {
    AppConfig config = TRY(config_argument(args, "config"));
    // Blank means the default folder, as at start-up. A relative folder would be resolved against
    // whatever the working directory happens to be, so it is refused before anything changes.
    if (is_blank(config.spoolDir)) {
      config.spoolDir = path_text(shared.data_dir() / "spool");
    } else if (!std::filesystem::path(config.spoolDir).is_absolute()) {
      return fail(kRelativeSpoolDirError);
    }
    // Taken as written, a port past 65535 would wrap to another port: label software sending to
    // the port it was told would reach nothing, and capture would still look fine.
    if (!is_blank(config.listenAddr) && !written_port(config.listenAddr)) {
      return fail("listen port must be 1 to 65535");
    }
    if (!is_blank(config.forwardAddr) && !written_port(config.forwardAddr)) {
      return fail("forward port must be 1 to 65535");
    }
    // Not the caller's concern: the spool watcher reports a folder it cannot use.
    if (auto made = make_directories(config.spoolDir); !made) {
      log_warning("spool folder not created", made.error());
    }
    bool service_changed = false;
    shared.update_config([&](AppConfig& stored) {
      // The device id is the core's alone: a caller sends back what it last read, which may be
      // older than the registration a sync has made since.
      config.deviceId = stored.deviceId;
      // A login belongs to the service it was made with; it never travels to another address.
      service_changed = config.issuer != stored.issuer || config.clientId != stored.clientId ||
                        config.apiBaseUrl != stored.apiBaseUrl;
      stored = config;
    });
    if (service_changed) {
      shared.set_auth(AuthState{});
      log_info("sign-in ended: the service settings changed");
    }
    TRY(shared.persist_config());
    return to_json(config);
  });

  dispatcher.add("get_status", [&app](const ordered_json&) -> Result<ordered_json> {
    std::lock_guard slot(app.capture_mutex);
    ordered_json status = to_json(app.shared.status(app.capture != nullptr));
    // Counted as jobs arrive, so they cover every job since start, not only the listed ones
    // that `jobs` counts.
    const JobCounters counted = app.shared.job_counters();
    status["barcodes"] = counted.barcodes;
    status["forwarding"] = !app.shared.forward_target() ? "off"
                           : counted.unforwarded > 0    ? "failing"
                                                        : "ok";
    status["unforwarded"] = counted.unforwarded;
    return status;
  });

  dispatcher.add("recent_jobs", [&shared](const ordered_json&) -> Result<ordered_json> {
    ordered_json list = ordered_json::array();
    for (const JobSummary& job : shared.jobs()) list.push_back(to_json(job));
    return list;
  });

  // What a listed job printed, for the window's label previews; the bytes are shared, not
  // copied, while they are encoded.
  dispatcher.add("job_payload", [&shared](const ordered_json& args) -> Result<ordered_json> {
    const std::string id = TRY(text_argument(args, "id"));
    std::optional<KeptJobBytes> kept = shared.job_bytes(id);
    if (!kept) return fail(kJobBytesGoneError);
    ordered_json result;
    result["data"] = base64_encode(*kept->bytes);
    result["truncated"] = kept->cut;
    return result;
  });
}

}  // namespace brimtrace
