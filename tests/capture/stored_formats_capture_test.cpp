// Stored label formats through the RAW port: a format sent in one job and recalled in the same
// or a later one, across a restart of capture when its drive keeps it.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "capture/capture_harness.h"
#include "capture/capture_runtime.h"
#include "capture/loopback_peers.h"

namespace brimtrace {
namespace {

using Values = std::vector<std::string>;  // "FORMAT value", in the order recorded

// Capture on one data folder, started again as often as a case asks.
class Sessions {
 public:
  // The state is loaded once for the life of the object, so a later start() works on the same
  // SharedState and the same data folder; what a case calls a restart is a new CaptureRuntime on
  // top of them.
  Sessions() {
    auto loaded = SharedState::load(tmp_.path() / "data");
    if (!loaded) throw std::runtime_error("load state: " + loaded.error().chain());
    state_.emplace(std::move(*loaded));
  }

  void start() {
    AppConfig settings = make_default_config();
    settings.mode = CaptureMode::RawProxy;
    // Port 0 lets the system pick a free port; send() asks the runtime which one it got.
    settings.listenAddr = "127.0.0.1:0";
    SystemPaths paths;
    paths.capture_spool = tmp_.path() / "no-capture-spool";
    auto started = CaptureRuntime::start(settings, *state_, events_, paths);
    if (!started) throw std::runtime_error("start capture: " + started.error().chain());
    runtime_ = std::move(*started);
  }
  // Destroying the runtime ends the session. The state and the recorded events stay, so send()
  // goes on counting from the jobs of earlier sessions.
  void stop() { runtime_.reset(); }

  // Sends one job on its own connection and returns the barcodes its record shows.
  Values send(const std::string& job) {
    // Taken before connecting, because events_ still holds the jobs of earlier sends; the new
    // record is the one that brings the count to before + 1.
    const size_t before = jobs().size();
    {
      // The block closes the connection before the wait below, so capture sees the end of the
      // job's bytes.
      UniqueFd client = testing::connect_loopback(runtime_->raw_port());
      testing::send_all(client.get(), job);
    }
    if (!testing::eventually([&] { return jobs().size() == before + 1; })) {
      throw std::runtime_error("job not recorded");
    }
    const std::vector<ordered_json> recorded = jobs();
    Values values;
    for (const auto& barcode : recorded.back()["barcodes"]) {
      values.push_back(barcode["format"].get<std::string>() + " " +
                       barcode["value"].get<std::string>());
    }
    return values;
  }

 private:
  std::vector<ordered_json> jobs() const {
    std::vector<ordered_json> found;
    for (const auto& event : events_.events()) {
      if (event.name == "capture-job") found.push_back(ordered_json::parse(event.payload));
    }
    return found;
  }

  // Members go in reverse order: runtime_ first, while the state and events it was started with
  // still exist, and the folder last.
  testing::TempDir tmp_;
  std::optional<SharedState> state_;
  testing::RecordingEvents events_;
  std::unique_ptr<CaptureRuntime> runtime_;
};

// Field 1 is text, field 4 a Code 39 and field 5 a Code 128. Only field 5 has data of its own, so
// a recall that fills nothing still shows DEFAULT-5 and no Code 39.
std::string format_on(const std::string& drive) {
  return "^XA^DF" + drive + ":SHIP.ZPL^FS^FO20,20^A0N,30^FN1^FS^FO20,80^B3N,N,200^FN4^FS" +
         "^FO20,400^BCN,90^FN5^FDDEFAULT-5^FS^XZ";
}

std::string recall_on(const std::string& drive, const std::string& fields) {
  return "^XA^XF" + drive + ":SHIP.ZPL^FS" + fields + "^XZ";
}

TEST(StoredFormatsCapture, RecallsPrintTheStoredFormatWithTheirData) {
  // Field 5 is left out so that its default shows, and field 1 is text, so it adds no barcode.
  const std::string data = "^FN1^FDShip to^FS^FN4^FD12345678^FS";
  struct Case {
    const char* name;
    // Jobs per capture session, each with the barcodes its record must show.
    std::vector<std::vector<std::pair<std::string, Values>>> sessions;
  };
  // In the ^FH case each _XX is one byte in hex: _41_42 gives AB, and Z_5F9 gives Z_9, the
  // underscore that comes out not being read as a new escape.
  const Case cases[] = {
      {"format and recall in one job",
       {{{format_on("R") + recall_on("R", data), {"CODE_39 12345678", "CODE_128 DEFAULT-5"}}}}},
      {"format and recall in two jobs",
       {{{format_on("R"), {}},
         {recall_on("R", data), {"CODE_39 12345678", "CODE_128 DEFAULT-5"}}}}},
      {"a recall with ^FH",
       {{{format_on("R"), {}},
         {recall_on("R", "^FN4^FH^FD_41_42^FS^FN5^FH^FDZ_5F9^FS"),
          {"CODE_39 AB", "CODE_128 Z_9"}}}}},
      {"default data", {{{format_on("R"), {}}, {recall_on("R", ""), {"CODE_128 DEFAULT-5"}}}}},
      {"an unknown format", {{{recall_on("E", data), {}}}}},
      {"a format on R: is not kept after a restart",
       {{{format_on("R"), {}}}, {{recall_on("R", data), {}}}}},
      {"a format on E: is kept after a restart",
       {{{format_on("E"), {}}},
        {{recall_on("E", data), {"CODE_39 12345678", "CODE_128 DEFAULT-5"}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder and state for each case, so that no format stored by one case can be recalled
    // by the next.
    Sessions capture;
    for (size_t session = 0; session < c.sessions.size(); ++session) {
      capture.start();
      for (size_t job = 0; job < c.sessions[session].size(); ++job) {
        SCOPED_TRACE("session " + std::to_string(session + 1) + ", job " + std::to_string(job + 1));
        const auto& [bytes, expected] = c.sessions[session][job];
        EXPECT_EQ(capture.send(bytes), expected);
      }
      capture.stop();
    }
  }
}

}  // namespace
}  // namespace brimtrace
