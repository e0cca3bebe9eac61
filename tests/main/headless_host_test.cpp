// Runs the real binary as a service would and drives it over its standard streams.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "model/json_forms.h"
#include "support/child_host.h"
#include "support/test_support.h"

namespace brimtrace {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::HostProcess;
using ::testing::Not;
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

TEST_F(HeadlessHostTest, AStopSignalEndsACommandWaitingOnAnAdministratorPrompt) {
  // The setup helper stands for the elevated step: it never answers (an approval nobody gives).
  // Root runs the helper it is pointed at directly.
  const fs::path helper = tmp_.path() / "setup-helper";
  const fs::path prompted = tmp_.path() / "prompted";
  testing::write_text(helper, "#!/bin/sh\n: > '" + prompted.string() + "'\nexec sleep 600\n");
  fs::permissions(helper, fs::perms::owner_all);
  std::map<std::string, std::string> environment = env();
  environment["BRIMTRACE_ADMIN_HELPER"] = helper.string();

  HostProcess host({BRIMTRACE_BINARY, "--headless"}, environment);
  host.send(R"({"id":1,"cmd":"remove_virtual_printer"})"
            "\n");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!fs::exists(prompted) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(fs::exists(prompted)) << host.error_output();

  // The signal is seen while the command waits; the command is told, answers, and the host ends.
  host.signal(SIGTERM);
  EXPECT_EQ(compact(ordered_json::parse(host.read_line(20000).value_or("null"))),
            R"({"id":1,"error":"run elevated CUPS printer removal: cancelled because BrimTrace )"
            R"(Print is closing"})");
  EXPECT_EQ(host.wait(20000), 0) << host.error_output();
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

// However the headless host is asked for, it runs as the headless program, which maps none of the
// window's libraries.
TEST_F(HeadlessHostTest, RunsAsTheHeadlessProgramWithoutTheWindowLibraries) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> display;
  };
  const Case cases[] = {
      {{BRIMTRACE_BINARY, "--headless"}, {}},
      {{BRIMTRACE_BINARY}, {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}}},
      {{BRIMTRACE_HEADLESS_BINARY}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.size() == 1 ? c.args[0] : c.args[0] + " " + c.args[1]);
    std::map<std::string, std::string> environment = env();
    environment.insert(c.display.begin(), c.display.end());
    HostProcess host(c.args, environment);
    host.send(R"({"id":1,"cmd":"get_status"})"
              "\n");
    auto reply = host.read_line();
    ASSERT_TRUE(reply.has_value()) << host.error_output();
    EXPECT_THAT(*reply, StartsWith(R"({"id":1,"ok":{"running":true)"));

    const fs::path proc = "/proc/" + std::to_string(host.pid());
    EXPECT_EQ(fs::read_symlink(proc / "exe").filename(), "brimtrace-print-headless");
    const std::string maps = testing::read_text(proc / "maps");
    for (const char* library : {"libgtk-3", "libgdk-3", "libwebkit2gtk", "libjavascriptcoregtk"}) {
      EXPECT_THAT(maps, Not(HasSubstr(library)));
    }
    host.signal(SIGTERM);
    EXPECT_EQ(host.wait(), 0) << host.error_output();
  }
}

// The window program started away from the headless program says what it could not start.
TEST_F(HeadlessHostTest, MissingHeadlessProgramIsReported) {
  const fs::path alone = tmp_.path() / "bin" / "brimtrace-print";
  fs::create_directories(alone.parent_path());
  fs::copy_file(BRIMTRACE_BINARY, alone);
  HostProcess host({alone.string(), "--headless"}, env());
  EXPECT_EQ(host.wait(), 1);
  EXPECT_THAT(host.error_output(),
              HasSubstr("brimtrace-print: start the headless program " +
                        (alone.parent_path() / "brimtrace-print-headless").string() + "\n"));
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

// The headless program reads the same command line: the window program hands its arguments on.
TEST(CommandLine, HeadlessProgramReadsTheSameOptions) {
  HostProcess version({BRIMTRACE_HEADLESS_BINARY, "--version"}, {});
  EXPECT_EQ(version.read_line(), "brimtrace-print " BRIMTRACE_PROJECT_VERSION);
  EXPECT_EQ(version.wait(), 0);
  HostProcess help({BRIMTRACE_HEADLESS_BINARY, "--help"}, {});
  EXPECT_THAT(help.read_line().value_or(""), StartsWith("Usage: brimtrace-print-headless"));
  EXPECT_EQ(help.wait(), 0);
  for (const char* program : {BRIMTRACE_BINARY, BRIMTRACE_HEADLESS_BINARY}) {
    HostProcess bad({program, "--headless", "--update-settings", "x"}, {});
    EXPECT_EQ(bad.wait(), 2) << program;
    EXPECT_THAT(bad.error_output(),
                HasSubstr("--update-settings is accepted only with --automation"));
  }
}

}  // namespace
}  // namespace brimtrace
