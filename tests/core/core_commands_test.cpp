/*
 * Runs the application's commands through a Dispatcher, with JSON arguments in and JSON text or an
 * error message out, on a state loaded from a fresh temporary folder. The settings tests compare
 * up to three views of one save: the reply, the settings in memory and config.json on disk. They
 * cover what is accepted, what is refused with nothing changed, and what stays when the write
 * itself fails. The job tests put jobs into the shared state, mostly directly, and read their
 * bytes back through job_payload, decoding the base64 here and checking the limits per job, in
 * total and by number of jobs.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "capture/record_job.h"
#include "core/commands.h"
#include "support/test_support.h"

namespace brimtrace {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class CoreCommandsTest : public ::testing::Test {
 protected:
  CoreCommandsTest() : app_(*SharedState::load(tmp_.path() / "data")) {
    register_all_commands(dispatcher_, CommandContext{app_, events_});
  }

  std::expected<std::string, std::string> call(std::string_view name,
                                               const ordered_json& args = ordered_json::object()) {
    return dispatcher_.call(name, args);
  }
  // A failed command marks the test as failed but does not end it: the caller gets a null JSON
  // value. The error is read only in the failing branch of the macro, where the result does hold
  // one.
  ordered_json ok(std::string_view name, const ordered_json& args = ordered_json::object()) {
    auto result = call(name, args);
    EXPECT_TRUE(result) << name << ": " << result.error();
    return result ? ordered_json::parse(*result) : ordered_json();
  }

  // The order counts: app_ is loaded from a folder inside tmp_, and the registered commands work
  // on app_ and events_, so the dispatcher is built last and destroyed first.
  testing::TempDir tmp_;
  testing::RecordingEvents events_;
  AppState app_;
  Dispatcher dispatcher_;
};

TEST_F(CoreCommandsTest, SaveConfigStoresTheRecordAsReceived) {
  ordered_json config = ok("get_config");
  config["mode"] = "both";
  config["spoolDir"] = (tmp_.path() / "new" / "spool").string();
  config["deviceId"] = "dev-9";  // not the caller's to set: the stored one stays
  config["extra"] = true;        // ignored, not stored

  ordered_json saved = ok("save_config", {{"config", config}});
  // From here config is the expected record rather than the one sent: the unknown key is gone and
  // deviceId is null again, as a fresh state has no device registered.
  config.erase("extra");
  config["deviceId"] = nullptr;
  EXPECT_EQ(saved, config);
  EXPECT_EQ(ok("get_config"), config);
  // Neither "new" nor "new/spool" existed, so the save has to create the missing parent as well.
  EXPECT_TRUE(fs::is_directory(tmp_.path() / "new" / "spool"));
  EXPECT_EQ(ordered_json::parse(testing::read_text(tmp_.path() / "data" / "config.json")), config);
  EXPECT_EQ(ok("get_status")["mode"], "both");
}

// The spool folder is an absolute path: a blank one becomes the default folder, as at start-up,
// and a relative one is refused with nothing changed, in memory, on disk or in the working folder.
TEST_F(CoreCommandsTest, SaveConfigTakesOnlyAnAbsoluteSpoolFolder) {
  const std::string default_folder = (tmp_.path() / "data" / "spool").string();
  struct Case {
    std::string sent;
    std::optional<std::string> saved;  // absent: refused
  };
  const Case cases[] = {
      {"", default_folder},
      {"   ", default_folder},
      {(tmp_.path() / "chosen").string(), (tmp_.path() / "chosen").string()},
      {"spool", std::nullopt},
      {"./labels/in", std::nullopt},
      {"../spool", std::nullopt},
      {" /leading/blank", std::nullopt},  // used as stored: a relative name starting with a blank
  };
  const fs::path previous = fs::current_path();
  testing::TempDir cwd;
  // The working folder belongs to the whole process. Pointing it at an empty one makes a relative
  // spool folder visible if a save ever creates it: the last check would find it there.
  fs::current_path(cwd.path());
  for (const Case& c : cases) {
    SCOPED_TRACE("\"" + c.sent + "\"");
    ordered_json before = ok("get_config");
    // The baseline gets a station name of its own, and the tested save another, so a refusal that
    // still let part of the record through would show in memory or in the file.
    before["stationId"] = "before " + c.sent;
    ok("save_config", {{"config", before}});
    const std::string file_before = testing::read_text(tmp_.path() / "data" / "config.json");
    // The default folder may exist from loading or from the baseline save; removing it lets the
    // check below prove that the tested save made it.
    fs::remove_all(default_folder);

    ordered_json config = before;
    config["spoolDir"] = c.sent;
    config["stationId"] = "after";
    auto result = call("save_config", {{"config", config}});
    if (c.saved) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(ordered_json::parse(*result)["spoolDir"], *c.saved);
      EXPECT_EQ(ok("get_config")["spoolDir"], *c.saved);
      EXPECT_EQ(app_.shared.config().stationId, "after");
      EXPECT_TRUE(fs::is_directory(*c.saved));
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), "spool folder must be an absolute path");
      EXPECT_EQ(ok("get_config"), before);
      EXPECT_EQ(testing::read_text(tmp_.path() / "data" / "config.json"), file_before);
    }
  }
  // Step out before cwd is destroyed, which would otherwise remove the folder the process is
  // working in.
  fs::current_path(previous);
  EXPECT_TRUE(fs::is_empty(cwd.path()));
}

// A port out of range is refused before anything changes, in memory or on disk.
TEST_F(CoreCommandsTest, SaveConfigRefusesPortsOutOfRange) {
  struct Case {
    const char* key;
    const char* address;
    // The other way round from the spool folder cases: absent means the save must go through.
    std::optional<std::string> refusal;
  };
  // The limits are tried from both sides: 0 and 65536 are refused, 65535 is taken. An address with
  // no port gets the same message as a bad port, and the bracketed cases make sure that the colons
  // inside an IPv6 address are not taken for the one before the port.
  const Case cases[] = {
      {"listenAddr", "127.0.0.1:99999", "listen port must be 1 to 65535"},
      {"listenAddr", "127.0.0.1:0", "listen port must be 1 to 65535"},
      {"listenAddr", "[::1]:65536", "listen port must be 1 to 65535"},
      {"listenAddr", "127.0.0.1", "listen port must be 1 to 65535"},
      {"listenAddr", "[::1]:65535", std::nullopt},
      {"forwardAddr", "10.0.0.5:70000", "forward port must be 1 to 65535"},
      {"forwardAddr", "10.0.0.5:9100", std::nullopt},
      {"forwardAddr", "", std::nullopt},  // not forwarding to an address
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + c.address);
    ordered_json before = ok("get_config");
    before["stationId"] = std::string("before ") + c.key + c.address;
    ok("save_config", {{"config", before}});
    const std::string file_before = testing::read_text(tmp_.path() / "data" / "config.json");

    // Only the address differs from the stored record, so the outcome can come from nothing else.
    ordered_json config = before;
    config[c.key] = c.address;
    auto result = call("save_config", {{"config", config}});
    if (c.refusal) {
      EXPECT_EQ(result, std::unexpected(*c.refusal));
      EXPECT_EQ(ok("get_config"), before);
      EXPECT_EQ(testing::read_text(tmp_.path() / "data" / "config.json"), file_before);
    } else {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(ok("get_config")[c.key], c.address);
    }
  }
}

// A sync registers the device after the page last read the settings; whatever the page sends
// back, the registration survives, in memory and on disk.
TEST_F(CoreCommandsTest, SaveConfigAlwaysKeepsTheStoredDeviceId) {
  ordered_json config = ok("get_config");
  // Changes the stored settings behind the page's back: config was read before this and still
  // holds the null device id.
  app_.shared.update_config([](AppConfig& stored) { stored.deviceId = "dev-registered"; });
  // Null is what a page with old settings sends; the other value is a page that names a different
  // device. Neither may replace the stored id.
  for (const ordered_json& sent : {ordered_json(nullptr), ordered_json("dev-other")}) {
    SCOPED_TRACE(sent.dump());
    config["deviceId"] = sent;
    config["stationId"] = "Packing 2";
    EXPECT_EQ(ok("save_config", {{"config", config}})["deviceId"], "dev-registered");
    EXPECT_EQ(app_.shared.config().deviceId, "dev-registered");
    EXPECT_EQ(
        ordered_json::parse(testing::read_text(tmp_.path() / "data" / "config.json"))["deviceId"],
        "dev-registered");
  }
}

// The bearer token must never reach an address the login was not made with: a change of the
// identity server, the client or the service address ends the login; other settings keep it.
TEST_F(CoreCommandsTest, SaveConfigEndsTheLoginWhenTheServiceChanges) {
  struct Case {
    const char* key;
    const char* value;
    bool login_kept;
  };
  const Case cases[] = {
      {"issuer", "https://other-issuer.example", false},
      {"clientId", "another-client", false},
      {"apiBaseUrl", "https://other-service.example/api", false},
      {"stationId", "Packing 3", true},
      {"forwardAddr", "127.0.0.1:9101", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    // Saved changes pile up from round to round, but each round differs from what is stored in one
    // key only, so the login's fate depends on that key.
    const ordered_json before = ok("get_config");
    // Set anew each round, as a round that ends the login leaves none for the next. All four
    // fields are filled so that one left behind would be noticed.
    app_.shared.set_auth(AuthState{.device_code = "dc",
                                   .access_token = "at",
                                   .refresh_token = "rt",
                                   .expires_at = 4102444800});
    ordered_json config = before;
    config[c.key] = c.value;
    ok("save_config", {{"config", config}});
    // The login goes or stays as a whole: a refresh token or device code that outlived the access
    // token would fail here.
    const AuthState auth = app_.shared.auth();
    EXPECT_EQ(auth.access_token.has_value(), c.login_kept);
    EXPECT_EQ(auth.refresh_token.has_value(), c.login_kept);
    EXPECT_EQ(auth.device_code.has_value(), c.login_kept);
    EXPECT_EQ(auth.expires_at.has_value(), c.login_kept);
  }
}

TEST_F(CoreCommandsTest, BadArgumentsAreRejectedBeforeTheCommandRuns) {
  const ordered_json before = ok("get_config");
  ordered_json no_client = before;
  no_client.erase("clientId");
  ordered_json bad_mode = before;
  bad_mode["mode"] = "spool";

  struct Case {
    std::string name;
    ordered_json args;
    std::string error;
  };
  // Each case fails at a different point: the argument is absent, lacks a key, holds a bad value
  // or has the wrong type, the arguments are no object, or the command is unknown. The get_config
  // case shows that the object check also holds for a command called without arguments.
  const Case cases[] = {
      {"save_config", ordered_json::object(), "missing argument config"},
      {"save_config", {{"config", no_client}}, "invalid argument config: missing key \"clientId\""},
      {"save_config",
       {{"config", bad_mode}},
       "invalid argument config: mode: unknown capture mode \"spool\""},
      {"save_config",
       {{"config", "text"}},
       "invalid argument config: settings must be a JSON object"},
      {"get_config", ordered_json::array(), "command arguments must be a JSON object"},
      {"no_such_command", ordered_json::object(), "unknown command no_such_command"},
  };
  for (const Case& c : cases) {
    auto result = call(c.name, c.args);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.error);
  }
  // One comparison after the loop is enough, since no case may change the settings.
  EXPECT_EQ(ok("get_config"), before);
}

TEST_F(CoreCommandsTest, SaveConfigWriteFailureKeepsNewSettingsInMemory) {
  // The save opens config.tmp for writing; with a folder of that name in the way the open fails,
  // and the system's text for that is the whole reply.
  fs::create_directory(tmp_.path() / "data" / "config.tmp");  // makes the write fail
  ordered_json config = ok("get_config");
  config["stationId"] = "dock-2";
  auto result = call("save_config", {{"config", config}});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Is a directory");
  // Unlike a refused value, a failed write does not undo the change: the caller gets an error, yet
  // the new settings are in force while the program runs.
  EXPECT_EQ(ok("get_config")["stationId"], "dock-2");
}

// The caller sees only the outermost message; the log keeps the whole story.
TEST_F(CoreCommandsTest, FailedCommandRepliesWithItsMessageAndLogsItsChain) {
  fs::create_directory(tmp_.path() / "data" / "config.tmp");
  ordered_json config = ok("get_config");
  // config.json is a file, so no folder can be created beneath it. Together with the blocked
  // config.tmp this makes two things go wrong in one save.
  config["spoolDir"] = (tmp_.path() / "data" / "config.json" / "spool").string();
  ::testing::internal::CaptureStderr();
  auto result = call("save_config", {{"config", config}});
  // Collected before the first assertion, so that stderr is given back even when the test stops
  // there.
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Is a directory");
  // The folder failure is logged but does not stop the save, so it comes first and is missing from
  // the reply. The failed write ends the command; its line adds the step and the path that the
  // reply leaves out.
  EXPECT_EQ(log, "<4>spool folder not created: create directory " +
                     config["spoolDir"].get<std::string>() +
                     ": Not a directory\n"
                     "<3>save_config failed: Is a directory: open " +
                     (tmp_.path() / "data" / "config.tmp").string() + ": Is a directory\n");
}

// What waits on a peer (the service, an administrator prompt) runs apart from the quick
// commands, so that a window keeps answering its status while it waits.
TEST_F(CoreCommandsTest, CommandsThatWaitOnAPeerTakeTheSlowLane) {
  struct Case {
    const char* name;
    CommandLane lane;
  } cases[] = {
      {"sync_pending", CommandLane::slow},
      {"begin_login", CommandLane::slow},
      {"poll_login", CommandLane::slow},
      {"install_virtual_printer", CommandLane::slow},
      {"remove_virtual_printer", CommandLane::slow},
      {"get_status", CommandLane::ordered},
      {"get_config", CommandLane::ordered},
      {"recent_jobs", CommandLane::ordered},
      {"job_payload", CommandLane::ordered},
  };
  for (const Case& c : cases) {
    // Checked by name first, so that a command that was never registered is reported as such and
    // not just as a wrong lane.
    EXPECT_TRUE(dispatcher_.has(c.name)) << c.name;
    EXPECT_EQ(dispatcher_.lane(c.name), c.lane) << c.name;
  }
}

TEST_F(CoreCommandsTest, StatusAndRecentJobs) {
  EXPECT_EQ(
      ok("get_status"),
      ordered_json::parse(
          R"({"running":false,"mode":"raw-proxy","pending":0,"jobs":0,"barcodes":0,"forwarding":"off","unforwarded":0})"));
  EXPECT_EQ(ok("recent_jobs"), ordered_json::array());

  for (const char* id : {"older", "newer"}) {
    JobSummary job;
    job.id = id;
    app_.shared.push_job(events_, job);
  }
  // Raises pending to 1 and leaves barcodes at 0: the two counts are kept apart, and the pushed
  // jobs carry no barcodes.
  app_.shared.queue_scan("v", "EAN_8", "print", "newer", "l");
  EXPECT_EQ(
      ok("get_status"),
      ordered_json::parse(
          R"({"running":false,"mode":"raw-proxy","pending":1,"jobs":2,"barcodes":0,"forwarding":"off","unforwarded":0})"));
  ordered_json jobs = ok("recent_jobs");
  ASSERT_EQ(jobs.size(), 2u);
  // The list runs from newest to oldest, the reverse of the pushes.
  EXPECT_EQ(jobs[0]["id"], "newer");
  EXPECT_EQ(jobs[1]["id"], "older");
}

// The bytes the page gets back, decoded from their base64 form.
std::string from_base64(const std::string& text) {
  static const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    // Padding ends the data, and the bits left over are dropped: in "Cg==" the first 8 of 12 bits
    // are the newline, the last 4 are filler.
    if (c == '=') break;
    size_t value = alphabet.find(c);
    EXPECT_NE(value, std::string::npos) << "not base64: " << c;
    // Old bits are never cleared; they move up and out of the unsigned value, and the mask below
    // reads just the 8 that are due.
    bits = (bits << 6) | static_cast<uint32_t>(value);
    // count is the number of bits not yet written out. For "XlhB" the values are 23, 37, 33 and 1:
    // after the second there are 12 bits, giving 0x5e (^) with 4 left; the third makes 10, giving
    // X with 2 left; the fourth makes 8, giving A with none left.
    if ((count += 6) >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xff));
    }
  }
  return out;
}

class JobPayloadTest : public CoreCommandsTest {
 protected:
  // The summary records the size of the whole job, while the bytes go in separately, because the
  // state may keep fewer of them than were sent.
  void push(const std::string& id, std::string_view bytes) {
    JobSummary job;
    job.id = id;
    job.bytes = bytes.size();
    app_.shared.push_job(events_, job, bytes);
  }
  // Returns the refusal's message. If the job still has bytes, the test fails here and the empty
  // string fails the caller's comparison too.
  std::string gone(const std::string& id) {
    auto result = call("job_payload", {{"id", id}});
    EXPECT_FALSE(result) << id << " still has bytes";
    return result ? "" : result.error();
  }
};

TEST_F(JobPayloadTest, GivesAListedJobsBytesExactly) {
  // The length is given because the label contains a zero byte, where a plain literal would end.
  // The bytes after it are not valid UTF-8, so they come through only if nothing treats the job as
  // text.
  const std::string bytes("^XA^FO5,5^BC^FD>;1234^FS\0\xff\x80^XZ\n", 31);
  push("job-1", bytes);
  // Empty bytes are still bytes: this job answers with empty data, whereas a job pushed without
  // any is refused.
  push("empty", "");
  ordered_json payload = ok("job_payload", {{"id", "job-1"}});
  EXPECT_EQ(payload,
            ordered_json::parse(R"({"data":"XlhBXkZPNSw1XkJDXkZEPjsxMjM0XkZTAP+AXlhaCg==",)"
                                R"("truncated":false})"));
  EXPECT_EQ(from_base64(payload["data"]), bytes);
  EXPECT_EQ(ok("job_payload", {{"id", "empty"}}),
            ordered_json::parse(R"({"data":"","truncated":false})"));
}

TEST_F(JobPayloadTest, RefusesUnknownIdsAndMissingArguments) {
  push("job-1", "^XA^XZ");
  EXPECT_EQ(gone("job-2"), "job bytes are no longer kept");
  EXPECT_EQ(gone(""), "job bytes are no longer kept");
  EXPECT_EQ(call("job_payload").error(), "missing argument id");
  // A number is refused, not turned into the text "7".
  EXPECT_EQ(call("job_payload", {{"id", 7}}).error(), "invalid argument id: must be a string");

  // A job recorded for a route's own failure has no bytes to give.
  JobSummary failure;
  failure.id = "failed-accept";
  app_.shared.push_job(events_, failure);
  EXPECT_EQ(gone("failed-accept"), "job bytes are no longer kept");
}

TEST_F(JobPayloadTest, ALargeJobKeepsItsFirstFourMebibytes) {
  std::string bytes(kMaxKeptJobBytes + 10, 'a');
  bytes[kMaxKeptJobBytes - 1] = 'z';  // the last byte kept
  bytes[kMaxKeptJobBytes] = 'y';      // the first byte cut
  push("big", bytes);
  // A job of exactly the limit loses nothing, so it must not be reported as truncated.
  push("exact", std::string(kMaxKeptJobBytes, 'b'));

  ordered_json big = ok("job_payload", {{"id", "big"}});
  EXPECT_TRUE(big["truncated"]);
  const std::string kept = from_base64(big["data"]);
  ASSERT_EQ(kept.size(), kMaxKeptJobBytes);
  EXPECT_EQ(kept, bytes.substr(0, kMaxKeptJobBytes));
  // The recorded size is still the whole job's.
  EXPECT_EQ(ok("recent_jobs")[1]["bytes"], kMaxKeptJobBytes + 10);

  ordered_json exact = ok("job_payload", {{"id", "exact"}});
  EXPECT_FALSE(exact["truncated"]);
  EXPECT_EQ(from_base64(exact["data"]).size(), kMaxKeptJobBytes);
}

// Sixteen full-size jobs fill the 64 MiB; each newer one pushes the oldest bytes out, while the
// jobs themselves stay listed.
TEST_F(JobPayloadTest, TheOldestBytesGoFirstBeyondSixtyFourMebibytes) {
  // The counts below rest on this ratio; if either limit changes, the build stops here instead of
  // the test failing in an unclear way.
  static_assert(kMaxKeptBytesTotal == 16 * kMaxKeptJobBytes);
  push("small-oldest", "^XA^XZ");
  for (int i = 1; i <= 16; ++i) {
    // Each job is i bytes over the limit, so it is cut to 4 MiB and marked truncated; only the
    // kept part counts towards the total. The letters run from b for full-1 to q for full-16, so a
    // mix-up between jobs shows in the first bytes.
    push("full-" + std::to_string(i), std::string(kMaxKeptJobBytes + i, char('a' + i)));
  }
  // 16 x 4 MiB + 6 bytes: the small oldest job's bytes go, everything else stays.
  EXPECT_EQ(gone("small-oldest"), "job bytes are no longer kept");
  // The sixteen jobs now fill the total exactly, which is still allowed.
  EXPECT_TRUE(call("job_payload", {{"id", "full-1"}}));

  // Thirteen bytes too many cost the oldest job all of its 4 MiB: bytes are dropped by whole jobs,
  // never trimmed further.
  push("small-newest", "^XA^FDx^FS^XZ");
  EXPECT_EQ(gone("full-1"), "job bytes are no longer kept");
  for (int i = 2; i <= 16; ++i) {
    ordered_json payload = ok("job_payload", {{"id", "full-" + std::to_string(i)}});
    EXPECT_TRUE(payload["truncated"]);
    EXPECT_EQ(from_base64(payload["data"]).substr(0, 3), std::string(3, char('a' + i)));
  }
  EXPECT_EQ(from_base64(ok("job_payload", {{"id", "small-newest"}})["data"]), "^XA^FDx^FS^XZ");
  // One small job, sixteen full ones and another small one: losing its bytes takes no job off the
  // list.
  EXPECT_EQ(ok("recent_jobs").size(), 18u);
}

TEST_F(JobPayloadTest, BytesLeaveWithTheirJobAfterTwoHundred) {
  // These labels are a few bytes each, so the total size plays no part; the 201st job pushes out
  // the first by number alone, and job-2 becomes the oldest one kept.
  for (int i = 1; i <= 201; ++i) push("job-" + std::to_string(i), "^XA^FD" + std::to_string(i));
  EXPECT_EQ(gone("job-1"), "job bytes are no longer kept");
  EXPECT_EQ(from_base64(ok("job_payload", {{"id", "job-2"}})["data"]), "^XA^FD2");
  EXPECT_EQ(from_base64(ok("job_payload", {{"id", "job-201"}})["data"]), "^XA^FD201");
}

TEST_F(JobPayloadTest, ACapturedJobsBytesAreKeptForItsRecord) {
  const std::string zpl = "^XA^FO20,20^BY2^BCN,80^FD>;12345678^FS^XZ";
  record_job(app_.shared, events_, "raw-proxy", "127.0.0.1:40000", zpl, true, std::nullopt);
  ordered_json jobs = ok("recent_jobs");
  ASSERT_EQ(jobs.size(), 1u);
  // record_job chooses the id itself, so the test takes it from the list.
  ordered_json payload = ok("job_payload", {{"id", jobs[0]["id"]}});
  EXPECT_EQ(from_base64(payload["data"]), zpl);
  EXPECT_FALSE(payload["truncated"]);
}

}  // namespace
}  // namespace brimtrace
