/*
 * Pins the exact JSON text of the program's records and the rules for reading them back. Text goes
 * through the strict parser into a JSON tree, the record readers check the tree key by key, and
 * to_json with compact or pretty turns records into text again, so many tests are round trips or
 * byte comparisons. Pending events and job announcements also have writers that build their text
 * without a tree, and those are held against the tree's output. Timestamps and random identifiers,
 * which end up inside the records, are checked at the end. The tests share only constants and
 * helpers and need no particular order.
 */
#include "model/json_forms.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <regex>
#include <type_traits>

#include "base/ids.h"

namespace brimtrace {
namespace {

using ::testing::HasSubstr;

// Used both as input and as the expected output of pretty(), so its key order, two-space indent
// and unescaped "–" and "ü" are part of what is tested. Reformatting it breaks the round trip.
constexpr const char* kFullConfig = R"({
  "mode": "both",
  "listenAddr": "0.0.0.0:9100",
  "forwardAddr": "10.0.0.5:9100",
  "forwardPrinter": "Zebra",
  "spoolDir": " /tmp/spool ",
  "apiBaseUrl": "https://api.example.test",
  "issuer": "https://id.example.test/realms/dev",
  "clientId": "client",
  "stationId": "Dock 4 – Süd",
  "autoUpload": true,
  "installationId": "0b7c6c1e-3f4a-4d0e-9d7e-8f0a1b2c3d4e",
  "deviceId": "dev-1"
})";

// Joins the two steps of reading, strict parsing and then the check of the keys. An error from
// either comes back as the result, so callers need a single check.
Result<AppConfig> read_config(std::string_view text) {
  auto json = parse_json_strict(text);
  if (!json) return std::unexpected(json.error());
  return app_config_from_json(*json);
}

TEST(AppConfigJson, WritesEveryKeyInOrderAndReadsItBack) {
  auto config = read_config(kFullConfig);
  ASSERT_TRUE(config) << config.error().chain();
  EXPECT_EQ(config->mode, CaptureMode::Both);
  EXPECT_EQ(config->spoolDir, " /tmp/spool ");  // kept exactly as stored
  EXPECT_EQ(pretty(to_json(*config)), kFullConfig);
  // The text comparison above would miss a field that is never written or read; comparing the
  // records covers the way back from the written text.
  EXPECT_EQ(*read_config(pretty(to_json(*config))), *config);
}

TEST(AppConfigJson, CompactFormHasNoWhitespaceAndRawUtf8) {
  AppConfig config = *read_config(kFullConfig);
  std::string text = compact(to_json(config));
  EXPECT_THAT(text, HasSubstr(R"("stationId":"Dock 4 – Süd")"));
  EXPECT_THAT(text, ::testing::StartsWith(R"({"mode":"both","listenAddr":"0.0.0.0:9100",)"));
  EXPECT_THAT(text, ::testing::EndsWith(R"("deviceId":"dev-1"})"));
}

// Absent keys get defaults: an empty printer name, no device id and upload off. An unknown key is
// accepted on reading but not carried into the record, so "somethingNew" is gone once the record
// is written again.
TEST(AppConfigJson, OptionalKeysDefaultAndNullIsWritten) {
  ordered_json j = *parse_json_strict(kFullConfig);
  j.erase("forwardPrinter");
  j.erase("deviceId");
  j.erase("autoUpload");
  j["somethingNew"] = 42;
  auto config = app_config_from_json(j);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->forwardPrinter, "");
  EXPECT_EQ(config->deviceId, std::nullopt);
  EXPECT_FALSE(config->autoUpload);  // settings from before automatic upload keep it off
  std::string written = compact(to_json(*config));
  EXPECT_THAT(written, HasSubstr(R"("deviceId":null)"));
  EXPECT_THAT(written, HasSubstr(R"("stationId":"Dock 4 – Süd","autoUpload":false,)"));
  EXPECT_THAT(written, ::testing::Not(HasSubstr("somethingNew")));
}

TEST(AppConfigJson, RejectsBrokenRecords) {
  struct Case {
    const char* what;
    std::function<void(ordered_json&)> change;
    // Only a part of the message is compared, so the wording around it may change.
    const char* error;
  };
  // These nine, together with the three optional keys of the test above (forwardPrinter,
  // autoUpload, deviceId), make up the twelve keys of the full record. A new required key has to
  // be added here to be covered.
  std::vector<std::string> required = {"mode",     "listenAddr", "forwardAddr",
                                       "spoolDir", "apiBaseUrl", "issuer",
                                       "clientId", "stationId",  "installationId"};
  std::vector<Case> cases = {
      {"unknown mode", [](ordered_json& j) { j["mode"] = "spool"; }, "unknown capture mode"},
      {"number as text", [](ordered_json& j) { j["listenAddr"] = 9100; }, "must be a string"},
      {"deviceId number", [](ordered_json& j) { j["deviceId"] = 3; }, "must be a string or null"},
      {"autoUpload as text", [](ordered_json& j) { j["autoUpload"] = "true"; }, "a boolean"},
      {"not an object", [](ordered_json& j) { j = ordered_json::array(); },
       "must be a JSON object"},
  };
  for (const std::string& key : required) {
    // The case keeps a pointer into the string held by "required", so that vector must outlive the
    // cases and stay unchanged. The lambda takes its own copy of the key.
    cases.push_back({key.c_str(), [key](ordered_json& j) { j.erase(key); }, "missing key"});
  }
  for (const Case& c : cases) {
    // Parsed afresh for each case, so that one case's damage does not reach the next and each
    // error has a single cause.
    ordered_json j = *parse_json_strict(kFullConfig);
    c.change(j);
    auto config = app_config_from_json(j);
    ASSERT_FALSE(config) << c.what;
    EXPECT_THAT(config.error().message(), HasSubstr(c.error)) << c.what;
  }
}

TEST(StrictParse, RejectsDuplicateKeysAndTrailingBytes) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {R"({"a":1,"b":{"a":2}})", true},                 // same key in another object is fine
      {R"([{"a":1},{"a":2}])", true},                   // and in sibling objects
      {R"({"a":1,"a":1})", false},                      // duplicate at the top
      {R"({"x":{"b":1,"c":[{"d":1,"d":2}]}})", false},  // duplicate deep inside
      {"{}  \n\t", true},                               // trailing whitespace
      {"{} x", false},                                  // trailing bytes
      {"{}{}", false},
      {"\"\xff\"", false},  // not UTF-8
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_json_strict(c.text).has_value(), c.ok) << c.text;
  }
  // Objects with many keys are checked another way than small ones.
  const auto keys = [](int count, const std::string& last) {
    // keys(2, "k0") gives {"k0":{"k0":1},"k1":{"k0":1},"k0":0}. The inner "k0" recurs in sibling
    // objects, which is allowed, so only the last key decides whether the outer object holds a
    // duplicate.
    std::string text = "{";
    for (int i = 0; i < count; ++i) text += "\"k" + std::to_string(i) + "\":{\"k0\":1},";
    return text + "\"" + last + "\":0}";
  };
  // With 40 keys the last one is tried as new, as a repeat of the first and as a repeat of the one
  // just before it; the 5-key call does the same kind of check on a small object.
  EXPECT_TRUE(parse_json_strict(keys(40, "other")));
  EXPECT_FALSE(parse_json_strict(keys(40, "k0")));
  EXPECT_FALSE(parse_json_strict(keys(40, "k39")));
  EXPECT_FALSE(parse_json_strict(keys(5, "k2")));
  EXPECT_EQ(parse_json_strict(R"({"k":{"a":1,"a":2}})").error().message(), "duplicate key \"a\"");

  const auto nested = [](int levels) {
    return std::string(levels, '[') + std::string(levels, ']');
  };
  // The limit itself is still accepted and one level more is refused, which fixes the boundary on
  // both sides.
  EXPECT_TRUE(parse_json_strict(nested(kMaxJsonDepth)));
  EXPECT_FALSE(parse_json_strict(nested(kMaxJsonDepth + 1)));
  // The input is 600,000 brackets and is well formed, so the depth limit alone must refuse it, and
  // with that limit's own message instead of a general syntax error.
  auto hostile = parse_json_strict(nested(300000));  // would overflow the stack when copied
  ASSERT_FALSE(hostile);
  EXPECT_EQ(hostile.error().message(), "nested deeper than 256 levels");
}

// The field readers every JSON reader in the program uses: one object, each key read as each
// type, with the exact error for what is wrong.
TEST(FieldReaders, ReadEachTypeAndNameTheKeyInTheirErrors) {
  // The object holds one key for each kind of value the readers must tell apart; "absent" in the
  // table below is deliberately not among them.
  const ordered_json object = *parse_json_object(
      R"({"text":"t","empty":"","null":null,"count":7,"negative":-1,"fraction":2.5,"flag":true,"list":[]})");
  // Brings the different result types to one string so that a single table can hold them. Text is
  // put in quotes, so an empty string shows as "" and cannot be confused with "none", which stands
  // for an optional without a value. A boolean goes through std::to_string, so true appears as 1.
  const auto outcome = [](const auto& result) -> std::string {
    if (!result) return "error: " + result.error().message();
    using T = std::remove_cvref_t<decltype(*result)>;
    if constexpr (std::is_same_v<T, std::optional<std::string>>) {
      return *result ? "\"" + **result + "\"" : "none";
    } else if constexpr (std::is_same_v<T, std::optional<uint64_t>>) {
      return *result ? std::to_string(**result) : "none";
    } else if constexpr (std::is_same_v<T, std::string>) {
      return "\"" + *result + "\"";
    } else {
      return std::to_string(*result);
    }
  };
  // The columns are in the order of the five reader calls in the loop. The rows "null" and
  // "absent" show the main difference: the optional readers answer "none" to both, while the
  // required ones report a wrong type for null and a missing key for an absent one.
  struct Case {
    const char* key;
    std::string required_text, optional_text, required_count, optional_count, required_boolean;
  } cases[] = {
      {"text", R"("t")", R"("t")", R"(error: key "text" must be an unsigned integer)",
       R"(error: key "text" must be an unsigned integer or null)",
       R"(error: key "text" must be a boolean)"},
      {"empty", R"("")", R"("")", R"(error: key "empty" must be an unsigned integer)",
       R"(error: key "empty" must be an unsigned integer or null)",
       R"(error: key "empty" must be a boolean)"},
      {"null", R"(error: key "null" must be a string)", "none",
       R"(error: key "null" must be an unsigned integer)", "none",
       R"(error: key "null" must be a boolean)"},
      {"absent", R"(error: missing key "absent")", "none", R"(error: missing key "absent")", "none",
       R"(error: missing key "absent")"},
      {"count", R"(error: key "count" must be a string)",
       R"(error: key "count" must be a string or null)", "7", "7",
       R"(error: key "count" must be a boolean)"},
      {"negative", R"(error: key "negative" must be a string)",
       R"(error: key "negative" must be a string or null)",
       R"(error: key "negative" must be an unsigned integer)",
       R"(error: key "negative" must be an unsigned integer or null)",
       R"(error: key "negative" must be a boolean)"},
      {"fraction", R"(error: key "fraction" must be a string)",
       R"(error: key "fraction" must be a string or null)",
       R"(error: key "fraction" must be an unsigned integer)",
       R"(error: key "fraction" must be an unsigned integer or null)",
       R"(error: key "fraction" must be a boolean)"},
      {"flag", R"(error: key "flag" must be a string)",
       R"(error: key "flag" must be a string or null)",
       R"(error: key "flag" must be an unsigned integer)",
       R"(error: key "flag" must be an unsigned integer or null)", "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(outcome(required_text(object, c.key)), c.required_text);
    EXPECT_EQ(outcome(optional_text(object, c.key)), c.optional_text);
    EXPECT_EQ(outcome(required_count(object, c.key)), c.required_count);
    EXPECT_EQ(outcome(optional_count(object, c.key)), c.optional_count);
    EXPECT_EQ(outcome(required_boolean(object, c.key)), c.required_boolean);
  }
  EXPECT_NE(find_member(object, "list"), nullptr);
  EXPECT_EQ(find_member(object, "absent"), nullptr);
  // A value that is not an object has no members.
  EXPECT_EQ(find_member(object["list"], "text"), nullptr);
  // The required reader reports a missing key here, not a wrong type, since the list has no member
  // to look at.
  EXPECT_EQ(required_text(object["list"], "text").error().message(), R"(missing key "text")");
}

// The duplicate-key message comes through unchanged, while trailing bytes and empty input both
// give the general "not valid JSON". Valid JSON of another type has its own message, so a caller
// can tell the two apart.
TEST(FieldReaders, ObjectParseIsStrictAndWantsAnObject) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {R"({"a":1})", nullptr},
      {R"([{"a":1}])", "not a JSON object"},
      {R"("text")", "not a JSON object"},
      {R"({"a":1,"a":2})", "duplicate key \"a\""},
      {R"({"a":1} trailing)", "not valid JSON"},
      {"", "not valid JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_json_object(c.text);
    if (c.error == nullptr) {
      EXPECT_TRUE(parsed);
    } else {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().message(), c.error);
    }
  }
}

TEST(ScanEventJson, RoundTripsAnySourceMetadata) {
  const char* text = R"({
  "id": "e1",
  "rawValue": "ABC\u001d123",
  "format": "CODE_128",
  "duplicate": true,
  "capturedAt": "2025-01-31T08:15:42+00:00",
  "source": "print",
  "sourceMetadata": {
    "zeta": [
      1,
      2.5,
      null
    ],
    "alpha": {
      "nested": "ü"
    }
  }
})";
  auto event = scan_event_from_json(*parse_json_strict(text));
  ASSERT_TRUE(event) << event.error().chain();
  // The literal is split because a hex escape takes every hex digit that follows: "\x1d123" would
  // be read as one oversized character instead of the byte 0x1d and the text 123.
  EXPECT_EQ(event->rawValue,
            "ABC\x1d"
            "123");
  EXPECT_EQ(pretty(to_json(*event)), text);  // key order of the metadata is kept too
}

TEST(ScanEventJson, EveryKeyIsRequired) {
  const char* keys[] = {"id",         "rawValue", "format",        "duplicate",
                        "capturedAt", "source",   "sourceMetadata"};
  ordered_json full = {{"id", "e1"},
                       {"rawValue", "v"},
                       {"format", "QR_CODE"},
                       {"duplicate", false},
                       {"capturedAt", "t"},
                       {"source", "print"},
                       {"sourceMetadata", {{"jobId", "j"}, {"label", "l"}}}};
  ASSERT_TRUE(scan_event_from_json(full));
  for (const char* key : keys) {
    // Each round removes one key from a fresh copy. The complete object was accepted first, so a
    // refusal can only come from the missing key.
    ordered_json j = full;
    j.erase(key);
    EXPECT_FALSE(scan_event_from_json(j)) << key;
  }
  ordered_json list = ordered_json::array({full, full});
  // The second entry is broken and the error says 1: positions in the message count from zero. One
  // bad entry fails the whole list.
  list[1].erase("format");
  auto events = scan_events_from_json(list);
  ASSERT_FALSE(events);
  EXPECT_EQ(events.error().message(), "scan event 1");
}

// pending.json is written piece by piece; its bytes must stay those of the whole array's
// pretty form, which every version before wrote and reads.
std::string streamed_pending(const std::vector<ScanEvent>& events) {
  // For an empty queue the loop adds nothing, so append_pending_end with a count of 0 must by
  // itself yield what pretty() gives for an empty array. The position and the final count are the
  // only things the writer is told about the rest of the list.
  std::string out;
  for (size_t i = 0; i < events.size(); ++i) {
    const ScanEvent& e = events[i];
    append_pending_event(out, i, e.id, e.rawValue, e.format, e.duplicate, e.capturedAt, e.source,
                         pretty_pending_metadata(e.sourceMetadata));
  }
  append_pending_end(out, events.size());
  return out;
}

// The reference side of the comparison: the whole array is built as a tree and then printed in one
// go.
std::string tree_pending(const std::vector<ScanEvent>& events) {
  ordered_json array = ordered_json::array();
  for (const ScanEvent& e : events) array.push_back(to_json(e));
  return pretty(array);
}

TEST(PendingFile, StreamedBytesEqualTheTreeWriters) {
  // Id, format, time and source stay fixed, so a case differs from the others only in its value,
  // metadata and duplicate flag.
  auto event = [](std::string value, ordered_json metadata, bool duplicate = false) {
    return ScanEvent{
        "0b7c6c1e-3f4a-4d0e-9d7e-8f0a1b2c3d4e", std::move(value), "CODE_128",         duplicate,
        "2025-01-31T08:15:42.123+00:00",        "raw-proxy",      std::move(metadata)};
  };
  const ordered_json job = {{"jobId", "j1"}, {"label", "127.0.0.1:5000"}};
  std::vector<ScanEvent> many;
  // Positions 0, 3, 6 and so on up to 297 are marked duplicate, 100 of the 300, so both forms of
  // the flag occur between neighbouring events.
  for (int i = 0; i < 300; ++i) many.push_back(event(std::to_string(i), job, i % 3 == 0));
  // The control-character string starts with a zero byte and so needs its explicit length of 9;
  // without it the string would be empty. The smallest 64-bit integer is written as a subtraction
  // because its digits without the sign do not fit in a long long.
  const struct {
    const char* name;
    std::vector<ScanEvent> events;
  } cases[] = {
      {"empty queue", {}},
      {"one plain event", {event("5901234123457", job)}},
      {"quote backslash slash", {event("a\"b\\c/d", job, true)}},
      {"control characters", {event(std::string("\x00\x01\x1d\x1f\t\n\r\b\f", 9), job)}},
      {"unicode", {event("é€😀 Süd", {{"label", "Dock 4 – Süd\n✓"}})}},
      {"broken utf-8", {event("ab\xff\xc3(", {{"label", "\xe2\x82"}})}},
      {"delete character", {event("a\x7f", job)}},
      {"empty strings", {ScanEvent{"", "", "", false, "", "", job}}},
      {"empty metadata object", {event("v", ordered_json::object())}},
      {"empty metadata array", {event("v", ordered_json::array())}},
      {"null metadata", {event("v", nullptr)}},
      {"scalar metadata", {event("v", "just text")}},
      {"nested metadata",
       {event("v", ordered_json::parse(R"({"z":[1,2.5,null,{},[]],"a":{"b":{"c":[true]}}})"))}},
      {"large counts",
       {event("v", {{"bytes", 18446744073709551615ull},
                    {"min", -9223372036854775807ll - 1},
                    {"tiny", 1e-300}})}},
      {"many events", many},
  };
  for (const auto& c : cases) {
    // No text is spelled out here, only agreement between the two writers. A change to how broken
    // UTF-8 or control bytes are written must therefore be made in both.
    EXPECT_EQ(streamed_pending(c.events), tree_pending(c.events)) << c.name;
  }
}

// A job is announced from its record without the tree; the bytes must stay the tree's.
TEST(JobEvent, StreamedBytesEqualTheTreeWriter) {
  // The byte count is fixed at the largest unsigned 64-bit value, so a writer that went through a
  // signed integer or a double would show up in each case built here.
  auto job = [](std::vector<DecodedBarcode> barcodes, std::optional<std::string> error,
                std::vector<std::string> notes, bool forwarded = true) {
    return JobSummary{"0b7c6c1e-3f4a-4d0e-9d7e-8f0a1b2c3d4e",
                      "raw-proxy",
                      "127.0.0.1:5000",
                      18446744073709551615ull,
                      std::move(barcodes),
                      "2025-01-31T08:15:42.123+00:00",
                      forwarded,
                      std::move(error),
                      std::move(notes)};
  };
  std::vector<DecodedBarcode> many;
  for (int i = 0; i < 300; ++i) many.push_back({"CODE_128", std::to_string(i)});
  const struct {
    const char* name;
    JobSummary job;
  } cases[] = {
      {"nothing read", job({}, std::nullopt, {})},
      {"one barcode", job({{"EAN_13", "5901234123457"}}, std::nullopt, {}, false)},
      {"error and notes", job({{"QR_CODE", "x"}}, "forward connect failed", {"a", "b"})},
      {"escapes", job({{"CODE_128", "a\"b\\c/d\x01\n"}}, "\t", {"\x1f"})},
      {"unicode and broken utf-8", job({{"QR_CODE", "é€😀\xff\xc3("}}, std::nullopt, {"\xe2\x82"})},
      {"empty strings", JobSummary{"", "", "", 0, {{"", ""}}, "", false, "", {""}}},
      {"many barcodes", job(many, std::nullopt, {"label 3: picture reading stopped after 2 s"})},
  };
  for (const auto& c : cases) {
    // Both sides are the compact form, a single line even when a value holds a line break, since
    // that is written as an escape.
    EXPECT_EQ(compact_job_text(c.job), compact(to_json(c.job))) << c.name;
  }
}

TEST(WrittenRecords, OptionalsAreNullAndKeysInOrder) {
  // Only some fields are set, so the expected text also fixes the defaults: not forwarded, a null
  // error and an empty list of notes. None of these keys is left out when it has no value.
  JobSummary job;
  job.id = "j";
  job.source = "raw-proxy";
  job.label = "127.0.0.1:5000";
  job.bytes = 18446744073709551615ull;
  job.barcodes = {{"CODE_128", "12345678"}};
  job.capturedAt = "2025-01-31T08:15:42.123+00:00";
  EXPECT_EQ(
      compact(to_json(job)),
      R"({"id":"j","source":"raw-proxy","label":"127.0.0.1:5000","bytes":18446744073709551615,)"
      R"("barcodes":[{"format":"CODE_128","value":"12345678"}],)"
      R"("capturedAt":"2025-01-31T08:15:42.123+00:00","forwarded":false,"error":null,)"
      R"("notes":[]})");
  // Notes follow the error and keep their order.
  job.error = "forward connect failed: Connection refused";
  job.notes = {"PDF could not be read", "picture reading stopped after 2 s"};
  // The comparison starts at the "forwarded" key, because the part before it was checked above and
  // is not affected by the two changed fields.
  EXPECT_EQ(compact(to_json(job)).substr(compact(to_json(job)).find("\"forwarded\"")),
            R"("forwarded":false,"error":"forward connect failed: Connection refused",)"
            R"("notes":["PDF could not be read","picture reading stopped after 2 s"]})");

  // The one value missing here, the complete address, must be written as null and keep its place
  // between its neighbours.
  LoginStart start{"ABCD-EFGH", "https://id/device", std::nullopt, 600, 5};
  EXPECT_EQ(compact(to_json(start)),
            R"({"userCode":"ABCD-EFGH","verificationUri":"https://id/device",)"
            R"("verificationUriComplete":null,"expiresIn":600,"interval":5})");
  EXPECT_EQ(compact(to_json(CaptureStatus{true, CaptureMode::SpoolFolder, 3, 200})),
            R"({"running":true,"mode":"spool-folder","pending":3,"jobs":200})");
  EXPECT_EQ(compact(to_json(LoginPoll::Expired)), R"({"status":"expired"})");
  EXPECT_EQ(compact(to_json(SyncResult{100, 150})), R"({"synced":100,"pending":150})");
}

TEST(WrittenRecords, OnlyQuoteBackslashAndControlsAreEscaped) {
  DecodedBarcode b{"QR_CODE", "a\"b\\c\x1d\n/é€😀"};
  EXPECT_EQ(compact(to_json(b)), R"({"format":"QR_CODE","value":"a\"b\\c\u001d\n/é€😀"})");
}

TEST(Timestamps, FractionHasZeroThreeSixOrNineDigits) {
  using namespace std::chrono;
  const sys_seconds base = sys_days{2025y / January / 31} + 8h + 15min + 42s;
  struct Case {
    nanoseconds fraction;
    const char* text;
  };
  // The fraction grows in steps of three digits and keeps its zeros: 100 ms is written .100 and
  // not .1, and a single nanosecond needs all nine digits. A whole second has no fraction and no
  // point.
  const Case cases[] = {
      {0ns, "2025-01-31T08:15:42+00:00"},
      {123ms, "2025-01-31T08:15:42.123+00:00"},
      {100ms, "2025-01-31T08:15:42.100+00:00"},
      {123456us, "2025-01-31T08:15:42.123456+00:00"},
      {123456789ns, "2025-01-31T08:15:42.123456789+00:00"},
      {1ns, "2025-01-31T08:15:42.000000001+00:00"},
  };
  for (const Case& c : cases) {
    // The cast goes to the clock's own tick. The nanosecond cases depend on that tick being a
    // nanosecond, since a coarser one would cut 1 ns to zero before the text is made.
    EXPECT_EQ(rfc3339(time_point_cast<system_clock::duration>(base + c.fraction)), c.text);
  }
  EXPECT_EQ(compact_timestamp(time_point_cast<system_clock::duration>(base + 678ms)),
            "20250131T081542.678Z");
}

TEST(Identifiers, UuidsAreVersion4LowerCaseAndFresh) {
  // The third group must begin with 4, the version, and the fourth with 8, 9, a or b, the variant
  // bits. Upper-case digits do not match.
  const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string id = new_uuid();
    ASSERT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
  // Each call makes its own installation id, so two default configurations are not equal, and a
  // test that compares them has to carry the id over.
  EXPECT_NE(make_default_config().installationId, make_default_config().installationId);
}

// Ids come from a buffer of random bytes; a forked child must not repeat its parent's next ones.
TEST(Identifiers, AForkedChildDrawsOtherIds) {
  (void)new_uuid();  // the buffer is filled
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The child draws one id, passes it through the pipe and leaves with _exit, so it neither runs
    // the remaining tests nor the exit handlers inherited from the parent.
    const std::string id = new_uuid();
    (void)!::write(out[1], id.data(), id.size());
    ::_exit(0);
  }
  ::close(out[1]);
  // A UUID in text form has 36 characters. So short a write to a pipe is not split, so one read
  // gets all of it. The parent has closed its own writing end first; otherwise a child that died
  // early would leave this read waiting forever.
  char child[36] = {};
  ASSERT_EQ(::read(out[0], child, sizeof child), 36);
  ::close(out[0]);
  ::waitpid(pid, nullptr, 0);
  // The parent draws its next id only after the fork, when both processes started from the same
  // buffered bytes. A buffer simply carried over would give the same id on both sides.
  EXPECT_NE(std::string(child, sizeof child), new_uuid());
}

}  // namespace
}  // namespace brimtrace
