/*
 * Runs core commands by name through a dispatcher, over a state loaded from a temporary data
 * directory. The tests of saving start from get_config, change some fields, send the whole record
 * back and compare the outcome with the settings in memory and, where it matters, with config.json
 * on disk. Some tests also reach past the commands into the shared state, to set up a login, a
 * device registration or jobs.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/commands.h"
#include "support/test_support.h"

namespace brimtrace {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// gtest builds a new fixture for each test, so settings, logins and jobs do not carry over from
// one to the next.
class CoreCommandsTest : public ::testing::Test {
 protected:
  CoreCommandsTest() : app_(*SharedState::load(tmp_.path() / "data")) {
    register_all_commands(dispatcher_, CommandContext{app_, events_});
  }

  std::expected<std::string, std::string> call(std::string_view name,
                                               const ordered_json& args = ordered_json::object()) {
    return dispatcher_.call(name, args);
  }
  // For calls that must succeed. A failure is recorded with its error text and null JSON comes
  // back, so the test runs on.
  ordered_json ok(std::string_view name, const ordered_json& args = ordered_json::object()) {
    auto result = call(name, args);
    EXPECT_TRUE(result) << name << ": " << result.error();
    return result ? ordered_json::parse(*result) : ordered_json();
  }

  // Members are built in this order and destroyed in reverse. app_ is loaded from a path inside
  // tmp_, so tmp_ has to come first, and dispatcher_ goes away before the state its commands work
  // on.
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
  // The expected record is what was sent, less the unknown key and with deviceId null, because no
  // device is registered in this fresh state.
  config.erase("extra");
  config["deviceId"] = nullptr;
  EXPECT_EQ(saved, config);
  EXPECT_EQ(ok("get_config"), config);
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
  // An empty or all-blank folder selects the default, but a path with a leading blank is not
  // trimmed into an absolute one.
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
  // The cases run from an empty working folder, so a relative spool folder created there by
  // mistake would be found at the end.
  fs::current_path(cwd.path());
  for (const Case& c : cases) {
    SCOPED_TRACE("\"" + c.sent + "\"");
    ordered_json before = ok("get_config");
    // Each case first saves its own stationId, such as "before ./labels/in", so a refused save
    // that still let "after" through would show in memory or in the file.
    before["stationId"] = "before " + c.sent;
    ok("save_config", {{"config", before}});
    const std::string file_before = testing::read_text(tmp_.path() / "data" / "config.json");
    // The save above may have made the default folder; removing it lets the later check prove that
    // the save under test creates it.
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
  fs::current_path(previous);
  EXPECT_TRUE(fs::is_empty(cwd.path()));
}

// A sync registers the device after the page last read the settings; whatever the page sends
// back, the registration survives, in memory and on disk.
TEST_F(CoreCommandsTest, SaveConfigAlwaysKeepsTheStoredDeviceId) {
  ordered_json config = ok("get_config");
  // Stored after config was read, so the copy the page sends back does not know of it.
  app_.shared.update_config([](AppConfig& stored) { stored.deviceId = "dev-registered"; });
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
    const ordered_json before = ok("get_config");
    // A case that ends the login leaves none for the next, so it is set again each time. The
    // settings are also read afresh, so only one key differs from what is stored.
    app_.shared.set_auth(AuthState{.device_code = "dc",
                                   .access_token = "at",
                                   .refresh_token = "rt",
                                   .expires_at = 4102444800});
    ordered_json config = before;
    config[c.key] = c.value;
    ok("save_config", {{"config", config}});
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
  // The refusals come at different depths: an unknown name, arguments that are not an object, a
  // missing argument, and settings that do not decode. get_config is called without arguments
  // elsewhere, yet an array is still refused.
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
  EXPECT_EQ(ok("get_config"), before);
}

TEST_F(CoreCommandsTest, SaveConfigWriteFailureKeepsNewSettingsInMemory) {
  fs::create_directory(tmp_.path() / "data" / "config.tmp");  // makes the write fail
  ordered_json config = ok("get_config");
  config["stationId"] = "dock-2";
  auto result = call("save_config", {{"config", config}});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Is a directory");
  // Memory takes the new settings although the file could not be written, so after this error the
  // two can differ.
  EXPECT_EQ(ok("get_config")["stationId"], "dock-2");
}

// The caller sees only the outermost message; the log keeps the whole story.
TEST_F(CoreCommandsTest, FailedCommandRepliesWithItsMessageAndLogsItsChain) {
  fs::create_directory(tmp_.path() / "data" / "config.tmp");
  ordered_json config = ok("get_config");
  // config.json is a plain file, so no folder can be made beneath it. That failure is only logged;
  // the save goes on and fails at config.tmp, which gives the reply.
  config["spoolDir"] = (tmp_.path() / "data" / "config.json" / "spool").string();
  ::testing::internal::CaptureStderr();
  auto result = call("save_config", {{"config", config}});
  // Ends the capture before the first check, since a failing ASSERT returns from the test at once.
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Is a directory");
  // The prefixes are syslog priorities, 4 for a warning and 3 for an error. The error line goes on
  // past the replied message to the failed open and its path.
  EXPECT_EQ(log, "<4>spool folder not created: create directory " +
                     config["spoolDir"].get<std::string>() +
                     ": Not a directory\n"
                     "<3>save_config failed: Is a directory: open " +
                     (tmp_.path() / "data" / "config.tmp").string() + ": Is a directory\n");
}

TEST_F(CoreCommandsTest, StatusAndRecentJobs) {
  EXPECT_EQ(ok("get_status"),
            ordered_json::parse(R"({"running":false,"mode":"raw-proxy","pending":0,"jobs":0})"));
  EXPECT_EQ(ok("recent_jobs"), ordered_json::array());

  // Pushed oldest first; recent_jobs lists them the other way round, so "newer" is at index 0.
  for (const char* id : {"older", "newer"}) {
    JobSummary job;
    job.id = id;
    app_.shared.push_job(events_, job);
  }
  // One queued scan raises pending to 1 while jobs counts the two pushed above.
  app_.shared.queue_scan("v", "EAN_8", "print", "newer", "l");
  EXPECT_EQ(ok("get_status"),
            ordered_json::parse(R"({"running":false,"mode":"raw-proxy","pending":1,"jobs":2})"));
  ordered_json jobs = ok("recent_jobs");
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0]["id"], "newer");
  EXPECT_EQ(jobs[1]["id"], "older");
}

}  // namespace
}  // namespace brimtrace
