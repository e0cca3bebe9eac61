// Runs the real binary as a service would and drives it over its standard streams.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include "model/json_forms.h"
#include "support/child_host.h"
#include "support/test_support.h"

namespace brimtrace {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::HostProcess;
using ::testing::StartsWith;

class HeadlessHostTest : public ::testing::Test {
 protected:
  HeadlessHostTest() {
    // A port of the system's choosing, so parallel tests never fight over 9100.
    fs::create_directories(data_dir());
    AppConfig config = make_default_config();
    config.listenAddr = "127.0.0.1:0";
    testing::write_text(data_dir() / "config.json", pretty(to_json(config)));
  }
  fs::path data_dir() const { return tmp_.path() / "xdg" / "com.quarrytide.brimtrace-print"; }
  std::map<std::string, std::string> env() const {
    return {{"XDG_DATA_HOME", (tmp_.path() / "xdg").string()}};
  }

  testing::TempDir tmp_;
};

TEST_F(HeadlessHostTest, AnswersRequestsInOrderAndEndsCleanlyOnSignal) {
  HostProcess host({BRIMTRACE_BINARY, "--headless"}, env());
  host.send(R"({"id":1,"cmd":"get_status"})"
            "\n"
            R"({"id":{"any":["json"]},"cmd":"recent_jobs","args":{}})"
            "\n"
            "not json\n"
            "\n"
            R"({"id":"s","cmd":"save_config","args":{"config":{"mode":"both"}}})"
            "\n"
            R"({"id":7})"
            "\n"
            R"({"id":8,"cmd":"nope"})"
            "\r\n"
            R"({"id":"w","cmd":"app_version"})"
            "\n"
            R"({"id":9,"cmd":"get_config","args":[]})");
  host.close_input();  // the last line has no newline; end of input still serves it

  auto reply = [&] { return ordered_json::parse(host.read_line().value_or("null")); };
  ordered_json status = reply();
  EXPECT_EQ(status["id"], 1);
  EXPECT_EQ(status["ok"]["pending"], 0);
  EXPECT_EQ(compact(reply()), R"({"id":{"any":["json"]},"ok":[]})");
  ordered_json bad = reply();
  EXPECT_EQ(bad["id"], nullptr);
  EXPECT_THAT(bad["error"].get<std::string>(), HasSubstr("not valid JSON"));
  EXPECT_EQ(compact(reply()),
            R"({"id":"s","error":"invalid argument config: missing key \"listenAddr\""})");
  EXPECT_THAT(compact(reply()), StartsWith(R"({"id":7,"error":)"));
  EXPECT_EQ(compact(reply()), R"({"id":8,"error":"unknown command nope"})");
  // The window's own commands are the window's only.
  EXPECT_EQ(compact(reply()), R"({"id":"w","error":"unknown command app_version"})");
  EXPECT_EQ(compact(reply()), R"({"id":9,"error":"\"args\" must be a JSON object"})");

  // End of input does not end the service; a signal does, with status 0.
  EXPECT_EQ(host.wait(300), -1);
  host.signal(SIGTERM);
  EXPECT_EQ(host.wait(), 0);
}

TEST_F(HeadlessHostTest, SecondInstanceOnTheSameDataDirectoryIsRefused) {
  HostProcess first({BRIMTRACE_BINARY, "--headless"}, env());
  first.send(R"({"id":1,"cmd":"get_status"})"
             "\n");
  ASSERT_TRUE(first.read_line());  // started and serving
  const std::string config_before = testing::read_text(data_dir() / "config.json");

  HostProcess second({BRIMTRACE_BINARY, "--headless"}, env());
  EXPECT_EQ(second.wait(), 1);
  EXPECT_THAT(second.error_output(), HasSubstr("already running"));
  EXPECT_EQ(testing::read_text(data_dir() / "config.json"), config_before);

  first.signal(SIGINT);
  EXPECT_EQ(first.wait(), 0);
}

TEST_F(HeadlessHostTest, StartUpFailureExitsWithItsMessage) {
  testing::write_text(tmp_.path() / "not-a-dir", "x");
  HostProcess host({BRIMTRACE_BINARY, "--headless"},
                   {{"XDG_DATA_HOME", (tmp_.path() / "not-a-dir").string()}});
  EXPECT_EQ(host.wait(), 1);
  EXPECT_THAT(host.error_output(), HasSubstr("create BrimTrace Print data directory"));
}

TEST(CommandLine, VersionAndHelp) {
  HostProcess version({BRIMTRACE_BINARY, "--version"}, {});
  EXPECT_EQ(version.read_line(), "brimtrace-print " BRIMTRACE_PROJECT_VERSION);
  EXPECT_EQ(version.wait(), 0);
  HostProcess help({BRIMTRACE_BINARY, "--help"}, {});
  EXPECT_THAT(help.read_line().value_or(""), StartsWith("Usage: brimtrace-print"));
  EXPECT_EQ(help.wait(), 0);
  HostProcess bad({BRIMTRACE_BINARY, "--frobnicate"}, {});
  EXPECT_EQ(bad.wait(), 2);
  EXPECT_THAT(bad.error_output(), HasSubstr("unknown option --frobnicate"));
}

}  // namespace
}  // namespace brimtrace
