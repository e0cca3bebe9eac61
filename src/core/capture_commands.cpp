#include <memory>
#include <mutex>

#include "base/ids.h"
#include "base/log.h"
#include "base/text.h"
#include "capture/capture_runtime.h"
#include "capture/forward.h"
#include "core/commands.h"

namespace brimtrace {

namespace {

// A listed job's kept bytes sent once more to the printer the settings name now, the way
// capture forwards, and recorded as a new job that says what it repeats.
Result<ordered_json> resend_job(AppState& app, EventSink& events, const std::string& id) {
  std::optional<JobSummary> first = app.shared.job(id);
  std::optional<KeptJobBytes> kept = app.shared.job_bytes(id);
  if (!first || !kept) return fail(kJobBytesGoneError);
  // Only the first part of a very large job is kept: sending that would print half a label.
  if (kept->cut) return fail(kJobBytesCutError);
  const AppConfig settings = app.shared.config();
  ForwardLimits limits;
  limits.cut_off_fd = app.stopping_fd();  // the program's end cuts a slow printer off
  ForwardOutcome outcome;
  if (!is_blank(settings.forwardAddr)) {
    outcome = forward_to_address(settings.forwardAddr, *kept->bytes, limits);
  } else if (!is_blank(settings.forwardPrinter)) {
    outcome = forward_to_system_printer(settings.forwardPrinter, *kept->bytes, limits);
  } else {
    return fail(kNoForwardTargetError);
  }

  JobSummary job = std::move(*first);
  job.id = new_uuid();
  job.label += kResentLabelSuffix;
  job.capturedAt = rfc3339_now();
  job.forwarded = outcome.forwarded;
  job.error = std::move(outcome.error);
  if (outcome.failure) log_error("capture job " + id + " not sent again", *outcome.failure);
  log_info("capture job " + id + " sent again as " + job.id +
           (job.forwarded ? ", forwarded" : ", not forwarded"));
  ordered_json result = to_json(job);
  // Its barcodes are not queued as scans again: the first job queued them already.
  app.shared.push_resent_job(events, std::move(job), *kept->bytes);
  return result;
}

}  // namespace

void register_capture_commands(Dispatcher& dispatcher, CommandContext context) {
  AppState& app = context.app;
  EventSink& events = context.events;

  // Both hold the capture slot for the whole call, so a status request waits until capture has
  // fully started or stopped.
  dispatcher.add("start_capture", [&app, &events](const ordered_json&) -> Result<ordered_json> {
    std::lock_guard slot(app.capture_mutex);
    if (app.capture) return nullptr;  // already running: settings are not re-read
    app.capture = TRY(CaptureRuntime::start(app.shared.config(), app.shared, events, app.paths));
    return nullptr;
  });

  dispatcher.add("stop_capture", [&app](const ordered_json&) -> Result<ordered_json> {
    std::lock_guard slot(app.capture_mutex);
    if (std::shared_ptr<CaptureRuntime> runtime = std::move(app.capture)) runtime->stop();
    // The last jobs reach jobs.json now rather than a second later.
    if (auto saved = app.shared.persist_jobs(); !saved) {
      log_error("recent jobs not saved at capture stop", saved.error());
    }
    return nullptr;
  });

  // Waits on the printer (or lp) as long as forwarding may.
  dispatcher.add(
      "resend_job",
      [&app, &events](const ordered_json& args) -> Result<ordered_json> {
        return resend_job(app, events, TRY(text_argument(args, "id")));
      },
      CommandLane::slow);
}

}  // namespace brimtrace
