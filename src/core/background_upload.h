#pragma once

#include <string_view>

#include "core/app_state.h"
#include "service/scan_upload.h"
#include "state/event_sink.h"

namespace brimtrace {

// The automatic upload as a host runs it: the host hands this to its commands as their event
// sink, so that every captured job on its way to the host also wakes the uploader. Events of the
// uploader itself go straight to the host's sink. Stop it (or destroy it) after capture has
// stopped and before the host's sink goes.
class BackgroundUpload final : public EventSink {
 public:
  BackgroundUpload(AppState& app, EventSink& host, AutoUploadTiming timing = {})
      : host_(host), uploader_(app.shared, app.sync_mutex, host, timing) {}

  void emit(std::string_view event, std::string_view payload_json) override {
    host_.emit(event, payload_json);
    if (event == kCaptureJobEvent) uploader_.job_captured();
  }

  void stop() { uploader_.stop(); }

 private:
  static constexpr std::string_view kCaptureJobEvent = "capture-job";
  EventSink& host_;
  AutoUploader uploader_;
};

}  // namespace brimtrace
