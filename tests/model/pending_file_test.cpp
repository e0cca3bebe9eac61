#include "model/pending_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/json_forms.h"

namespace brimtrace {
namespace {

std::string described(const std::vector<ScanEvent>& events) {
  ordered_json array = ordered_json::array();
  for (const ScanEvent& e : events) array.push_back(to_json(e));
  return compact(array);
}

// What the one-pass reader gives: the events, or the error with its causes.
std::string streamed(std::string_view text) {
  std::vector<ScanEvent> events;
  auto read = read_pending_events(text, [&](ScanEvent& e) { events.push_back(std::move(e)); });
  if (!read) return "error: " + read.error().chain();
  return described(events);
}

// What the tree reader gives for the same text.
std::string through_tree(std::string_view text) {
  auto json = parse_json_strict(text);
  if (!json) return "error: " + json.error().chain();
  auto events = scan_events_from_json(*json);
  if (!events) return "error: " + events.error().chain();
  return described(*events);
}

std::string event(const std::string& id, const std::string& metadata = R"({"jobId":"j"})",
                  const std::string& extra = "") {
  return R"({"id":")" + id +
         R"(","rawValue":"v","format":"F","duplicate":false,"capturedAt":"t","source":"print",)" +
         extra + R"("sourceMetadata":)" + metadata + "}";
}

// The queue read at start never builds the file's tree, so it must agree with the tree reader on
// every text: the same events, or the same first error.
TEST(PendingFileReader, AgreesWithTheTreeReader) {
  const std::string deep =
      std::string(kMaxJsonDepth - 2, '[') + std::string(kMaxJsonDepth - 2, ']');
  const std::string too_deep =
      std::string(kMaxJsonDepth - 1, '[') + std::string(kMaxJsonDepth - 1, ']');
  const std::vector<std::string> texts = {
      "[]",
      " [\n]\n",
      "[" + event("a") + "," + event("b") + "]",
      // keys in any order, unknown members of any shape ignored
      R"([{"sourceMetadata":{"jobId":"j","label":"l"},"source":"s","capturedAt":"t",)"
      R"("duplicate":true,"format":"F","rawValue":"v","id":"x","more":[1,{"k":null}]}])",
      // metadata of any kind
      "[" + event("a", "null") + "," + event("b", "3.5") + "," + event("c", R"("text")") + "," +
          event("d", "[1,-2,true,{}]") + "," + event("e", R"({"z":{"y":[{"x":"é\n"}]},"a":{}})") +
          "," + event("f", "false") + "," + event("g", "18446744073709551615") + "]",
      // escapes and UTF-8 in the texts
      R"([{"id":"\u00e9\"\\","rawValue":"a\tb","format":"Ü","duplicate":false,"capturedAt":"t",)"
      R"("source":"s","sourceMetadata":{}}])",
      // not the queue's shape
      "{}",
      R"({"id":"a"})",
      "3",
      "null",
      R"("[]")",
      "[" + event("a") + ",1]",
      "[" + event("a") + ",[" + event("b") + "]]",
      "[null," + event("a") + "]",
      // missing members and wrong types: the first in the event's key order is named
      R"([{"id":"a"}])",
      R"([{}])",
      "[" + event("a") + R"(,{"id":1,"rawValue":2}])",
      R"([{"id":"a","rawValue":"v","format":"F","duplicate":"no","capturedAt":"t","source":"s",)"
      R"("sourceMetadata":{}}])",
      R"([{"id":"a","rawValue":"v","format":"F","duplicate":false,"capturedAt":["t"],)"
      R"("source":{},"sourceMetadata":{}}])",
      R"([{"id":"a","rawValue":"v","format":"F","duplicate":false,"capturedAt":"t","source":"s"}])",
      R"([{"id":null,"rawValue":"v","format":"F","duplicate":null,"capturedAt":"t","source":"s",)"
      R"("sourceMetadata":{}}])",
      // the first bad event is named, however many follow
      "[" + event("a") + R"(,{"id":"b"},{"rawValue":"c"}])",
      // a key twice, at any depth, and in an event already refused
      "[" + event("a", "{}", R"("id":"again",)") + "]",
      "[" + event("a", R"({"jobId":"j","jobId":"k"})") + "]",
      "[" + event("a", "{}", R"("other":{"x":[{"k":1,"k":2}]},)") + "]",
      R"([{"id":1},)" + event("a", R"({"k":1,"k":1})") + "]",
      R"({"a":1,"a":2})",
      // broken text comes before any record's problem
      R"([{"id":1}] x)",
      R"([{"id":1},)",
      "[" + event("a") + "]]",
      "",
      "[\"\xff\"]",
      // nesting at and past the limit, in metadata and elsewhere
      "[" + event("a", deep) + "]",
      "[" + event("a", too_deep) + "]",
      "[" + event("a", "{}", R"("other":)" + too_deep + ",") + "]",
      std::string(300000, '['),
  };
  for (const std::string& text : texts) {
    EXPECT_EQ(streamed(text), through_tree(text)) << text.substr(0, 300);
  }
}

// Each event is handed over whole and in the file's order.
TEST(PendingFileReader, HandsOverEachEventInOrder) {
  const std::string text = "[" + event("a") + "," + event("b", R"({"label":"l"})") + "]";
  std::vector<ScanEvent> events;
  ASSERT_TRUE(read_pending_events(text, [&](ScanEvent& e) { events.push_back(std::move(e)); }));
  const ScanEvent b{"b", "v", "F", false, "t", "print", {{"label", "l"}}};
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].id, "a");
  EXPECT_EQ(events[1], b);
}

}  // namespace
}  // namespace brimtrace
