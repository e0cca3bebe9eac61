// The window's own commands on the dispatcher: the page reaches them by name like the core's.
#include "shell/window_commands.h"

#include <gtest/gtest.h>

#include "base/app_identity.h"

namespace brimtrace {
namespace {

class WindowCommandsTest : public ::testing::Test {
 protected:
  WindowCommandsTest() {
    register_window_commands(dispatcher_,
                             {.updater = updater_, .request_restart = [this] { ++restarts_; }});
  }

  Updater updater_{UpdaterSettings{}};
  Dispatcher dispatcher_;
  int restarts_ = 0;
};

// Network work on the main thread would freeze the window; work for the main loop (a restart)
// anywhere else would race it.
TEST_F(WindowCommandsTest, EachRunsInItsLane) {
  struct Case {
    const char* name;
    CommandLane lane;
  } cases[] = {
      {"open_url", CommandLane::immediate},      {"app_version", CommandLane::immediate},
      {"restart", CommandLane::immediate},       {"bundle_type", CommandLane::background},
      {"update_check", CommandLane::background}, {"update_install", CommandLane::background},
      {"release_feed", CommandLane::background},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(dispatcher_.has(c.name)) << c.name;
    EXPECT_EQ(dispatcher_.lane(c.name), c.lane) << c.name;
  }
}

TEST_F(WindowCommandsTest, AnswerThePageAsBefore) {
  using Outcome = std::expected<std::string, std::string>;
  struct Case {
    const char* name;
    ordered_json args;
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
  EXPECT_EQ(dispatcher_.call("restart", ordered_json::object()), "null");
  EXPECT_EQ(restarts_, 1);
}

}  // namespace
}  // namespace brimtrace
