// The messages both hosts exchange: every request text gets one answer, in these exact bytes.
#include "core/wire.h"

#include <gtest/gtest.h>

#include <vector>

namespace brimtrace {
namespace {

// A dispatcher with one command of each kind: one that echoes its arguments, one that fails
// with a cause the caller must not see, and one that reports progress.
class WireTest : public ::testing::Test {
 protected:
  WireTest() {
    dispatcher_.add("echo", [](const ordered_json& args) -> Result<ordered_json> { return args; });
    // fail() puts the step in front of its cause. Only the step, "save settings", may show in the
    // answer; the disk message underneath must stay out of it, which the request with id 2 checks.
    dispatcher_.add("fails", [](const ordered_json&) -> Result<ordered_json> {
      return fail("save settings", Error("No space left on device"));
    });
    dispatcher_.add_reporting(
        "counts",
        [](const ordered_json&, const Dispatcher::Progress& progress) -> Result<ordered_json> {
          // The doubled braces build an object, so the listener gets {"step":1} and then
          // {"step":2}, both before the command returns its result.
          for (int step = 1; step <= 2; ++step) progress({{"step", step}});
          return "done";
        },
        CommandLane::background);
  }

  Dispatcher dispatcher_;
};

// Compares whole strings, so key order and spacing count as much as content. The id comes back as
// whatever JSON it was, even an object. A request with no args runs with {}, but args given as
// null are refused. A duplicate key spoils the whole request: with "id":4 and "id":5 neither is
// used, and the answer goes under null. Once the request parses as an object, as with id 6, later
// errors go under its id.
TEST_F(WireTest, EachRequestGetsItsOneAnswer) {
  struct Case {
    const char* request;
    const char* answer;
  } cases[] = {
      {R"({"id":1,"cmd":"echo","args":{"a":[1,"x"]}})", R"({"id":1,"ok":{"a":[1,"x"]}})"},
      {R"({"cmd":"echo","id":{"any":["json"]}})", R"({"id":{"any":["json"]},"ok":{}})"},
      {R"({"id":"s","cmd":"echo","args":{}, "extra":true})", R"({"id":"s","ok":{}})"},
      // Without an id the answer goes under null.
      {R"({"cmd":"echo"})", R"({"id":null,"ok":{}})"},
      {R"({"id":2,"cmd":"fails"})", R"({"id":2,"error":"save settings"})"},
      {R"({"id":3,"cmd":"nope"})", R"({"id":3,"error":"unknown command nope"})"},
      // Requests that cannot be served, answered under the id when one could be read.
      {"not json", R"({"id":null,"error":"bad request: not valid JSON"})"},
      {R"({"id":4,"id":5,"cmd":"echo"})",
       R"({"id":null,"error":"bad request: duplicate key \"id\""})"},
      {R"([1,"echo"])", R"({"id":null,"error":"request must be a JSON object"})"},
      {R"({"id":6})", R"({"id":6,"error":"request needs a \"cmd\" text naming the command"})"},
      {R"({"id":7,"cmd":["echo"]})",
       R"({"id":7,"error":"request needs a \"cmd\" text naming the command"})"},
      {R"({"id":8,"cmd":"echo","args":[]})",
       R"({"id":8,"error":"\"args\" must be a JSON object"})"},
      {R"({"id":9,"cmd":"echo","args":null})",
       R"({"id":9,"error":"\"args\" must be a JSON object"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(serve_request(dispatcher_, c.request), c.answer) << c.request;
  }
}

TEST_F(WireTest, ProgressGoesOutUnderTheRequestsIdBeforeItsAnswer) {
  auto request = read_request(R"({"id":"u","cmd":"counts"})");
  ASSERT_TRUE(request);
  EXPECT_EQ(dispatcher_.lane(request->cmd), CommandLane::background);
  std::vector<std::string> sent;
  auto outcome = dispatcher_.call(request->cmd, request->args, [&](const ordered_json& value) {
    // Progress and the final answer go into one vector, so the comparison below proves their order
    // as well as their text.
    sent.push_back(progress_message(request->id, compact(value)));
  });
  sent.push_back(answer(request->id, outcome));
  // The expected vector stands in parentheses because the preprocessor would otherwise split it at
  // its commas into extra macro arguments.
  EXPECT_EQ(sent, (std::vector<std::string>{R"({"id":"u","progress":{"step":1}})",
                                            R"({"id":"u","progress":{"step":2}})",
                                            R"({"id":"u","ok":"done"})"}));
  // A caller that does not listen still gets the answer.
  EXPECT_EQ(serve_request(dispatcher_, R"({"id":1,"cmd":"counts"})"), R"({"id":1,"ok":"done"})");
}

TEST(WireEvents, EventNameIsQuotedAndThePayloadKeptAsGiven) {
  // The payload is already JSON text and goes in unquoted, so the message is valid only if the
  // payload is; the name is plain text, and its quotes are escaped.
  EXPECT_EQ(event_message("capture-job", R"({"id":"j1","barcodes":[]})"),
            R"({"event":"capture-job","payload":{"id":"j1","barcodes":[]}})");
  EXPECT_EQ(event_message("say \"hi\"", "null"), R"({"event":"say \"hi\"","payload":null})");
}

// Failures from far away (the identity server, the service) reach the page with their root cause.
TEST(WireFailureText, TheStepAndItsRootCauseCleanedAndBounded) {
  const std::string refused = "Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect";
  struct Case {
    const char* what;
    Error error;
    // The bound counts 300 characters before the ellipsis: "sync print scans: " takes 18, which
    // leaves 282 of the 400 x's. In the control character row the escape byte goes but its
    // printable rest, [31m, stays, and carriage return and line feed together give one space.
    std::string text;
  } cases[] = {
      {"a step alone", Error("not signed in to BrimTrace"), "not signed in to BrimTrace"},
      {"the step and the root, the middle left to the log",
       Error("request Keycloak device code", Error("post form", Error(refused))),
       "request Keycloak device code: " + refused},
      {"a step that ends in its cause says it once",
       Error("register failed with 500: busy", Error("busy")), "register failed with 500: busy"},
      {"control characters go, line breaks become a space",
       Error("sync print scans", Error("bad\x1b[31m\r\nanswer\x07")),
       "sync print scans: bad[31m answer"},
      {"a long cause is cut", Error("sync print scans", Error(std::string(400, 'x'))),
       "sync print scans: " + std::string(300 - 18, 'x') + "\u2026"},
  };
  for (const Case& c : cases) EXPECT_EQ(failure_text(c.error), c.text) << c.what;
}

TEST(WireFailureText, ACommandThatAsksForItAnswersWithTheRootCause) {
  Dispatcher dispatcher;
  dispatcher.add("begin", [](const ordered_json&) -> Result<ordered_json> {
    Result<ordered_json> failed =
        fail("request Keycloak device code", Error("Could not resolve host: nowhere.invalid"));
    // Without this call the answer would hold the step alone, as for "fails" above; with it the
    // host error follows after a colon.
    return with_root_cause(std::move(failed));
  });
  EXPECT_EQ(
      serve_request(dispatcher, R"({"id":1,"cmd":"begin"})"),
      R"({"id":1,"error":"request Keycloak device code: Could not resolve host: nowhere.invalid"})");
}

}  // namespace
}  // namespace brimtrace
