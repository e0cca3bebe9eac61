// The window's own commands on the dispatcher: the page reaches them by name like the core's.
#include "shell/window_commands.h"

#include <gtest/gtest.h>

#include "base/app_identity.h"
#include "support/test_support.h"

namespace brimtrace {
namespace {

// Calls the window's commands by name through a real dispatcher, with JSON arguments. The fixture
// registers them with callbacks that only record: a restart adds to a counter, while close, keep
// open and quit each append a word to a list. The settings commands work on a file in a temporary
// folder, which a test can open a second time to see what reached the disk. Answers compare as
// JSON text on success and as a message on refusal.
class WindowCommandsTest : public ::testing::Test {
 protected:
  WindowCommandsTest() {
    register_window_commands(dispatcher_, {.updater = updater_,
                                           .request_restart = [this] { ++restarts_; },
                                           .window_settings = window_settings_,
                                           .request_close = [this] { asked_.push_back("close"); },
                                           .keep_open = [this] { asked_.push_back("keep open"); },
                                           .request_quit = [this] { asked_.push_back("quit"); }});
  }

  Updater updater_{UpdaterSettings{}};
  testing::TempDir data_dir_;
  // Takes its path from data_dir_, so it must stay declared below it: members are built in the
  // order they are declared.
  WindowSettingsFile window_settings_ = WindowSettingsFile::defaults(data_dir_.path());
  // Declared after the updater and the settings handed to its commands, so it is destroyed before
  // them.
  Dispatcher dispatcher_;
  int restarts_ = 0;
  std::vector<std::string> asked_;  // what the commands asked of the window, in order
};

// Network work on the main thread would freeze the window; work for the main loop (a restart)
// anywhere else would race it.
TEST_F(WindowCommandsTest, EachRunsInItsLane) {
  struct Case {
    const char* name;
    CommandLane lane;
  } cases[] = {
      {"open_url", CommandLane::immediate},
      {"app_version", CommandLane::immediate},
      {"restart", CommandLane::immediate},
      {"window_settings", CommandLane::immediate},
      {"save_window_settings", CommandLane::immediate},
      {"close_window", CommandLane::immediate},
      {"keep_window_open", CommandLane::immediate},
      {"quit", CommandLane::immediate},
      {"bundle_type", CommandLane::background},
      {"update_check", CommandLane::background},
      {"update_install", CommandLane::background},
      {"release_feed", CommandLane::background},
  };
  for (const Case& c : cases) {
    // Checked apart from the lane, so that a command nobody registered is reported as such and not
    // just as a wrong lane.
    EXPECT_TRUE(dispatcher_.has(c.name)) << c.name;
    EXPECT_EQ(dispatcher_.lane(c.name), c.lane) << c.name;
  }
}

TEST_F(WindowCommandsTest, AnswerThePageAsBefore) {
  using Outcome = std::expected<std::string, std::string>;
  struct Case {
    const char* name;
    ordered_json args;
    // The answer is JSON text, so the quotes around the version belong to the expected string.
    Outcome outcome;
  } cases[] = {
      {"app_version", ordered_json::object(), std::string("\"") + kAppVersion + "\""},
      {"open_url",
       {{"url", "mailto:support@example.com"}},
       std::unexpected("refusing to open mailto:support@example.com: only https pages, or http "
                       "pages on this machine, open")},
      {"open_url", ordered_json::object(), std::unexpected("missing argument url")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dispatcher_.call(c.name, c.args), c.outcome) << c.name;
  }
}

TEST_F(WindowCommandsTest, RestartAsksTheWindowOnceAndAnswers) {
  // A command with nothing to return still answers, with JSON null.
  EXPECT_EQ(dispatcher_.call("restart", ordered_json::object()), "null");
  EXPECT_EQ(restarts_, 1);
}

TEST_F(WindowCommandsTest, CloseKeepOpenAndQuitEachAskTheWindowOnce) {
  for (const char* name : {"close_window", "keep_window_open", "quit"}) {
    EXPECT_EQ(dispatcher_.call(name, ordered_json::object()), "null") << name;
  }
  // Comparing the whole list also catches a command that asked twice or made another command's
  // request.
  EXPECT_EQ(asked_, (std::vector<std::string>{"close", "keep open", "quit"}));
}

TEST_F(WindowCommandsTest, WindowSettingsAreSavedToTheFileAndAnswered) {
  EXPECT_EQ(dispatcher_.call("window_settings", ordered_json::object()),
            R"({"keepCapturingWhenClosed":false})");
  EXPECT_EQ(dispatcher_.call("save_window_settings", {{"keepCapturingWhenClosed", true}}),
            R"({"keepCapturingWhenClosed":true})");
  EXPECT_EQ(dispatcher_.call("window_settings", ordered_json::object()),
            R"({"keepCapturingWhenClosed":true})");
  // A second object reads the file afresh, so a save that changed only the first object's memory
  // would fail here.
  auto reopened = WindowSettingsFile::open(data_dir_.path());
  ASSERT_TRUE(reopened);
  EXPECT_TRUE(reopened->settings().keepCapturingWhenClosed);
}

// A page's mistake never saves a default in place of what the user chose.
TEST_F(WindowCommandsTest, SavingRefusesSettingsItDoesNotKnowAndKeepsThePreviousOnes) {
  // Starts from true because the default is false: a refused save that fell back to the default
  // would then show in the last check.
  ASSERT_TRUE(dispatcher_.call("save_window_settings", {{"keepCapturingWhenClosed", true}}));
  using Outcome = std::expected<std::string, std::string>;
  struct Case {
    ordered_json args;
    Outcome outcome;
  } cases[] = {
      {ordered_json::object(), std::unexpected("missing keepCapturingWhenClosed")},
      {{{"keepCapturingWhenClosed", 0}},
       std::unexpected("keepCapturingWhenClosed is not true or false")},
      {{{"keepCapturingWhenClosed", false}, {"keepCapturing", false}},
       std::unexpected("unknown window setting keepCapturing")},
  };
  // The last case pairs a valid false with an unknown key, so it also shows that the known part of
  // a refused save is not applied.
  for (const Case& c : cases) {
    EXPECT_EQ(dispatcher_.call("save_window_settings", c.args), c.outcome) << c.args.dump();
  }
  EXPECT_EQ(dispatcher_.call("window_settings", ordered_json::object()),
            R"({"keepCapturingWhenClosed":true})");
}

}  // namespace
}  // namespace brimtrace
