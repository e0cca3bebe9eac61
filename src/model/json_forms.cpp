/*
 * Turns the program's records into JSON and back. Text coming in passes a strict parser that
 * refuses repeated keys and deep nesting, and the record readers then pull typed fields out of the
 * resulting value, reporting the first problem found. Going out, records become ordered values
 * that are dumped as text, while captured jobs and pending scans can also be written straight into
 * a string without building a value. No state is shared between calls, but a pending list must be
 * written in order: one append per event with the running count, then the end.
 */
#include "model/json_forms.h"

#include "base/ids.h"
#include "model/open_containers.h"

namespace brimtrace {

// Each call draws a new installationId, so a caller that wants a stable identity has to keep the
// result. The other fields stay as AppConfig initialises them.
AppConfig make_default_config() {
  AppConfig config;
  config.installationId = new_uuid();
  return config;
}

namespace {

// Builds the value with the library's own DOM builder and checks, on the way, what the library
// does not: a key that appears twice in one object, and nesting too deep (the library's callback
// parser rescans the parent array after every object, which made reading a large queue quadratic).
class StrictBuilder {
 public:
  // The DOM builder writes straight into `out`, which must outlive this object. The `false` turns
  // its exceptions off, so bad input ends the parse with a false return instead of a throw.
  explicit StrictBuilder(ordered_json& out) : dom_(out, false) {}

  // In this and the other callbacks, returning false makes the library stop parsing. The depth
  // check runs first, so a value that is too deep never reaches the DOM builder.
  bool null() { return scalar() && dom_.null(); }
  bool boolean(bool value) { return scalar() && dom_.boolean(value); }
  bool number_integer(ordered_json::number_integer_t value) {
    return scalar() && dom_.number_integer(value);
  }
  bool number_unsigned(ordered_json::number_unsigned_t value) {
    return scalar() && dom_.number_unsigned(value);
  }
  bool number_float(ordered_json::number_float_t value, const std::string& text) {
    return scalar() && dom_.number_float(value, text);
  }
  bool string(std::string& value) { return scalar() && dom_.string(value); }
  bool binary(ordered_json::binary_t& value) { return scalar() && dom_.binary(value); }

  bool start_object(std::size_t size) {
    // The check comes before open(), so a new container is measured against the ones around it.
    // Its own level is tested when the first key, value or container inside it arrives.
    if (!scalar()) return false;
    open_.open();
    return dom_.start_object(size);
  }
  bool key(std::string& key) {
    if (!scalar()) return false;
    // Only the first repeated key is remembered, and reading goes on after it. A syntax error or
    // too deep nesting further on is therefore reported in preference to the duplicate.
    if (duplicate_.empty() && !open_.add_key(key)) duplicate_ = key;
    return dom_.key(key);
  }
  bool end_object() {
    // Pairs with the open() in start_object; without it, objects that merely follow each other
    // would add up as if they were nested.
    open_.close();
    return dom_.end_object();
  }
  bool start_array(std::size_t size) {
    if (!scalar()) return false;
    open_.open();
    return dom_.start_array(size);
  }
  bool end_array() {
    open_.close();
    return dom_.end_array();
  }
  // A template because the library passes more than one exception type here: syntax errors, but
  // also a number out of range such as 1e999. Both end up as "not valid JSON".
  template <class Exception>
  bool parse_error(std::size_t position, const std::string& token, const Exception& error) {
    invalid_ = true;
    return dom_.parse_error(position, token, error);
  }

  bool too_deep() const { return too_deep_; }
  bool invalid() const { return invalid_; }
  const std::string& duplicate() const { return duplicate_; }

 private:
  // A value or key inside the open containers, or a container opening one more level.
  bool scalar() {
    // Once set, the flag stays set, so every later check fails too and the caller can still tell
    // why the parse stopped.
    if (!open_.fits()) too_deep_ = true;
    return !too_deep_;
  }

  nlohmann::detail::json_sax_dom_parser<ordered_json> dom_;
  OpenContainers open_;
  std::string duplicate_;
  bool too_deep_ = false;
  bool invalid_ = false;
};

}  // namespace

// The text must hold exactly one JSON value: the final `true` passed to the parser makes anything
// but whitespace after it an error, and empty text fails as well. On failure the partly built
// value is discarded.
Result<ordered_json> parse_json_strict(std::string_view text) {
  ordered_json value;
  StrictBuilder builder(value);
  // Too deep stops the reading at once: a hostile file nested hundreds of thousands deep is
  // refused without building (or later copying) such a value.
  const bool parsed = ordered_json::sax_parse(text.begin(), text.end(), &builder,
                                              ordered_json::input_format_t::json, true);
  // Must be tested before `parsed`: stopping for depth also makes sax_parse return false, and the
  // message would otherwise be "not valid JSON".
  if (builder.too_deep())
    return fail("nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
  if (!parsed || builder.invalid()) return fail("not valid JSON");
  if (!builder.duplicate().empty()) return fail("duplicate key \"" + builder.duplicate() + "\"");
  return value;
}

Result<ordered_json> parse_json_object(std::string_view text) {
  ordered_json value = TRY(parse_json_strict(text));
  if (!value.is_object()) return fail("not a JSON object");
  return value;
}

// Null when the key is absent or `object` is not an object; a member whose value is JSON null
// still gives a pointer. The pointer leads into `object`, so it must not be used after that value
// is changed or destroyed.
const ordered_json* find_member(const ordered_json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

namespace {

std::unexpected<Error> missing_key(const char* key) {
  return fail(std::string("missing key \"") + key + "\"");
}

// `expected` completes the sentence, article included: "a string" gives: key "label" must be a
// string.
std::unexpected<Error> wrong_type(const char* key, const char* expected) {
  return fail(std::string("key \"") + key + "\" must be " + expected);
}

// Present and not null.
const ordered_json* given_member(const ordered_json& object, const char* key) {
  const ordered_json* member = find_member(object, key);
  return member == nullptr || member->is_null() ? nullptr : member;
}

}  // namespace

// A key that is present with the value null counts as the wrong type here, not as missing.
Result<std::string> required_text(const ordered_json& object, const char* key) {
  const ordered_json* member = find_member(object, key);
  if (member == nullptr) return missing_key(key);
  if (!member->is_string()) return wrong_type(key, "a string");
  return member->get<std::string>();
}

Result<bool> required_boolean(const ordered_json& object, const char* key) {
  const ordered_json* member = find_member(object, key);
  if (member == nullptr) return missing_key(key);
  if (!member->is_boolean()) return wrong_type(key, "a boolean");
  return member->get<bool>();
}

Result<uint64_t> required_count(const ordered_json& object, const char* key) {
  const ordered_json* member = find_member(object, key);
  if (member == nullptr) return missing_key(key);
  // The parser stores 5 as unsigned but -5 as signed and 5.0 as a float, so only the first passes.
  if (!member->is_number_unsigned()) return wrong_type(key, "an unsigned integer");
  return member->get<uint64_t>();
}

// Absent and null both give an empty optional without an error; a value of another type, such as a
// number, is still refused.
Result<std::optional<std::string>> optional_text(const ordered_json& object, const char* key) {
  const ordered_json* member = given_member(object, key);
  if (member == nullptr) return std::optional<std::string>();
  if (!member->is_string()) return wrong_type(key, "a string or null");
  return std::optional<std::string>(member->get<std::string>());
}

Result<std::optional<uint64_t>> optional_count(const ordered_json& object, const char* key) {
  const ordered_json* member = given_member(object, key);
  if (member == nullptr) return std::optional<uint64_t>();
  if (!member->is_number_unsigned()) return wrong_type(key, "an unsigned integer or null");
  return std::optional<uint64_t>(member->get<uint64_t>());
}

const char* to_wire(CaptureMode mode) {
  switch (mode) {
    case CaptureMode::RawProxy:
      return "raw-proxy";
    case CaptureMode::SpoolFolder:
      return "spool-folder";
    case CaptureMode::Both:
      return "both";
  }
  // Reached only by a value outside the enumeration. The switch has no default, so a compiler can
  // warn when a new mode is left out.
  return "raw-proxy";
}

// The inverse of to_wire(CaptureMode), so a new mode needs its text in both. The match is exact:
// "Both" is refused.
Result<CaptureMode> capture_mode_from_wire(std::string_view text) {
  if (text == "raw-proxy") return CaptureMode::RawProxy;
  if (text == "spool-folder") return CaptureMode::SpoolFolder;
  if (text == "both") return CaptureMode::Both;
  return fail("unknown capture mode \"" + std::string(text) + "\"");
}

const char* to_wire(LoginPoll status) {
  switch (status) {
    case LoginPoll::Pending:
      return "pending";
    case LoginPoll::Authorized:
      return "authorized";
    case LoginPoll::Denied:
      return "denied";
    case LoginPoll::Expired:
      return "expired";
  }
  return "pending";
}

namespace {

// An empty optional becomes an explicit null, so the key stays in the output.
ordered_json optional_text(const std::optional<std::string>& text) {
  return text ? ordered_json(*text) : ordered_json(nullptr);
}

// Reads the fields of one record, keeping the first problem it meets.
class ObjectReader {
 public:
  // Keeps a reference, so the object must outlive the reader. A failed read does not stop the
  // later ones; it leaves its target as it was. The caller must check error() after the last read,
  // before using the record.
  explicit ObjectReader(const ordered_json& object) : object_(object) {}

  void text(const char* key, std::string& out) { take(required_text(object_, key), out); }
  // Absent leaves `out` as it is; present, it must be a string.
  void text_if_present(const char* key, std::string& out) {
    if (find_member(object_, key) != nullptr) text(key, out);
  }
  void optional_text(const char* key, std::optional<std::string>& out) {
    // The qualification is needed because this method's own name hides the free function.
    take(brimtrace::optional_text(object_, key), out);
  }
  void boolean(const char* key, bool& out) { take(required_boolean(object_, key), out); }
  // Absent leaves `out` as it is; present, it must be a boolean.
  void boolean_if_present(const char* key, bool& out) {
    if (find_member(object_, key) != nullptr) boolean(key, out);
  }

  // Accepts a value of any type, null included; only a missing key is a problem.
  void any(const char* key, ordered_json& out) {
    const ordered_json* member = find_member(object_, key);
    if (member == nullptr) return problem(std::string("missing key \"") + key + "\"");
    out = *member;
  }

  void mode(const char* key, CaptureMode& out) {
    auto wire = required_text(object_, key);
    if (!wire) return problem(wire.error().message());
    auto parsed = capture_mode_from_wire(*wire);
    // This message does not name the key by itself, so it is put in front: mode: unknown capture
    // mode "x". The error from required_text above already names it.
    if (!parsed) return problem(std::string(key) + ": " + parsed.error().message());
    out = *parsed;
  }

  const std::optional<std::string>& error() const { return error_; }

 private:
  template <class T>
  void take(Result<T> read, T& out) {
    if (!read) return problem(read.error().message());
    out = std::move(*read);
  }
  void problem(std::string text) {
    // Later problems are ignored, so with several bad fields the message is about the one read
    // first.
    if (!error_) error_ = std::move(text);
  }

  const ordered_json& object_;
  std::optional<std::string> error_;
};

}  // namespace

// ordered_json keeps insertion order, so the order of these assignments is the order of keys in
// the text. app_config_from_json reads the same names, and a renamed key has to change in both.
ordered_json to_json(const AppConfig& c) {
  ordered_json j = ordered_json::object();
  j["mode"] = to_wire(c.mode);
  j["listenAddr"] = c.listenAddr;
  j["forwardAddr"] = c.forwardAddr;
  j["forwardPrinter"] = c.forwardPrinter;
  j["spoolDir"] = c.spoolDir;
  j["apiBaseUrl"] = c.apiBaseUrl;
  j["issuer"] = c.issuer;
  j["clientId"] = c.clientId;
  j["stationId"] = c.stationId;
  j["autoUpload"] = c.autoUpload;
  j["installationId"] = c.installationId;
  j["deviceId"] = optional_text(c.deviceId);
  return j;
}

ordered_json to_json(const DecodedBarcode& b) {
  ordered_json j = ordered_json::object();
  j["format"] = b.format;
  j["value"] = b.value;
  return j;
}

// compact_job_text writes these same keys in the same order by hand. A field added or moved here
// has to change there too, or the two forms of a job differ.
ordered_json to_json(const JobSummary& job) {
  ordered_json j = ordered_json::object();
  j["id"] = job.id;
  j["source"] = job.source;
  j["label"] = job.label;
  j["bytes"] = job.bytes;
  ordered_json barcodes = ordered_json::array();
  for (const auto& b : job.barcodes) barcodes.push_back(to_json(b));
  j["barcodes"] = std::move(barcodes);
  j["capturedAt"] = job.capturedAt;
  j["forwarded"] = job.forwarded;
  j["error"] = optional_text(job.error);
  j["notes"] = job.notes;
  return j;
}

// append_pending_event writes the same keys in the same order, and scan_event_from_json reads them
// back, so the three have to change together.
ordered_json to_json(const ScanEvent& e) {
  ordered_json j = ordered_json::object();
  j["id"] = e.id;
  j["rawValue"] = e.rawValue;
  j["format"] = e.format;
  j["duplicate"] = e.duplicate;
  j["capturedAt"] = e.capturedAt;
  j["source"] = e.source;
  j["sourceMetadata"] = e.sourceMetadata;
  return j;
}

ordered_json to_json(const CaptureStatus& s) {
  ordered_json j = ordered_json::object();
  j["running"] = s.running;
  j["mode"] = to_wire(s.mode);
  j["pending"] = s.pending;
  j["jobs"] = s.jobs;
  return j;
}

ordered_json to_json(const LoginStart& s) {
  ordered_json j = ordered_json::object();
  j["userCode"] = s.userCode;
  j["verificationUri"] = s.verificationUri;
  j["verificationUriComplete"] = optional_text(s.verificationUriComplete);
  j["expiresIn"] = s.expiresIn;
  j["interval"] = s.interval;
  return j;
}

ordered_json to_json(LoginPoll poll) {
  ordered_json j = ordered_json::object();
  j["status"] = to_wire(poll);
  return j;
}

ordered_json to_json(const SyncResult& r) {
  ordered_json j = ordered_json::object();
  j["synced"] = r.synced;
  j["pending"] = r.pending;
  return j;
}

Result<AppConfig> app_config_from_json(const ordered_json& value) {
  // Without this check a value that is not an object would be reported as a missing key, since
  // find_member finds nothing in it.
  if (!value.is_object()) return fail("settings must be a JSON object");
  AppConfig c;
  ObjectReader r(value);
  r.mode("mode", c.mode);
  r.text("listenAddr", c.listenAddr);
  r.text("forwardAddr", c.forwardAddr);
  // An absent forwardPrinter must mean empty, whatever AppConfig starts with, and text_if_present
  // leaves its target alone when the key is absent. A null is still refused.
  c.forwardPrinter.clear();
  r.text_if_present("forwardPrinter", c.forwardPrinter);
  r.text("spoolDir", c.spoolDir);
  r.text("apiBaseUrl", c.apiBaseUrl);
  r.text("issuer", c.issuer);
  r.text("clientId", c.clientId);
  r.text("stationId", c.stationId);
  // Settings written before automatic upload existed have no such key: it stays off.
  r.boolean_if_present("autoUpload", c.autoUpload);
  r.text("installationId", c.installationId);
  r.optional_text("deviceId", c.deviceId);
  // One check covers all the reads above, so a partly filled record is never returned. Keys that
  // are not read here are ignored.
  if (r.error()) return fail(*r.error());
  return c;
}

Result<ScanEvent> scan_event_from_json(const ordered_json& value) {
  if (!value.is_object()) return fail("scan event must be a JSON object");
  ScanEvent e;
  ObjectReader r(value);
  r.text("id", e.id);
  r.text("rawValue", e.rawValue);
  r.text("format", e.format);
  r.boolean("duplicate", e.duplicate);
  r.text("capturedAt", e.capturedAt);
  r.text("source", e.source);
  // The key must be there, but its value is copied as it is, whatever its type.
  r.any("sourceMetadata", e.sourceMetadata);
  if (r.error()) return fail(*r.error());
  return e;
}

// All or nothing: one bad event fails the whole list. An empty array gives an empty list.
Result<std::vector<ScanEvent>> scan_events_from_json(const ordered_json& value) {
  if (!value.is_array()) return fail("pending scans must be a JSON array");
  std::vector<ScanEvent> events;
  events.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    auto event = scan_event_from_json(value[i]);
    // The index counts from 0, so a bad second element is reported as "scan event 1".
    if (!event) return fail("scan event " + std::to_string(i), event.error());
    events.push_back(std::move(*event));
  }
  return events;
}

// Indents by two spaces and leaves UTF-8 unescaped. With the replace handler, broken UTF-8 becomes
// the replacement character; the library's default would throw.
std::string pretty(const ordered_json& value) {
  return value.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

// An indent of -1 puts everything on one line. Line breaks inside strings are escaped, so the
// result holds no raw newline.
std::string compact(const ordered_json& value) {
  return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// Builds the text of a job directly, with no JSON value in between; its keys and their order must
// stay those of to_json(JobSummary).
std::string compact_job_text(const JobSummary& job) {
  std::string out;
  // Only an estimate to save reallocations. A barcode with a 5-byte format and an 8-byte value
  // adds 24 + 5 + 8 = 37; the error, the notes and the growth from escapes are not counted, and
  // the string simply grows when they need more.
  size_t room = 160 + job.id.size() + job.source.size() + job.label.size();
  for (const DecodedBarcode& b : job.barcodes) room += 24 + b.format.size() + b.value.size();
  out.reserve(room);
  out += "{\"id\":";
  append_json_string(out, job.id);
  out += ",\"source\":";
  append_json_string(out, job.source);
  out += ",\"label\":";
  append_json_string(out, job.label);
  out += ",\"bytes\":";
  out += std::to_string(job.bytes);
  out += ",\"barcodes\":[";
  for (size_t i = 0; i < job.barcodes.size(); ++i) {
    out += i == 0 ? "{\"format\":" : ",{\"format\":";
    append_json_string(out, job.barcodes[i].format);
    out += ",\"value\":";
    append_json_string(out, job.barcodes[i].value);
    out += '}';
  }
  out += "],\"capturedAt\":";
  append_json_string(out, job.capturedAt);
  // The literal runs on to the next key, so exactly one value, a string or null, must follow it.
  out += job.forwarded ? ",\"forwarded\":true,\"error\":" : ",\"forwarded\":false,\"error\":";
  if (job.error) {
    append_json_string(out, *job.error);
  } else {
    out += "null";
  }
  out += ",\"notes\":[";
  for (size_t i = 0; i < job.notes.size(); ++i) {
    if (i > 0) out += ',';
    append_json_string(out, job.notes[i]);
  }
  out += "]}";
  return out;
}

// Appends the text as a quoted JSON string and keeps what `out` already holds. For example, abc is
// copied between quotes, while a"b takes the library's path and gains a backslash.
void append_json_string(std::string& out, std::string_view text) {
  // Plain printable ASCII is written as it is; anything else (escapes, UTF-8 and the replacement
  // of broken UTF-8) goes through the library so that the bytes stay its own.
  bool plain = true;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x80 || c == '"' || c == '\\') {
      plain = false;
      break;
    }
  }
  if (!plain) {
    // The dump brings its own quotes, hence the return before the ones added below.
    out += ordered_json(text).dump(-1, ' ', false, ordered_json::error_handler_t::replace);
    return;
  }
  out += '"';
  out += text;
  out += '"';
}

// Lays metadata out for its place two levels deep in the pending list, an object within an array,
// by adding four spaces after each line break. For {"a":1} the member's line goes from 2 spaces to
// 6 and the closing brace from 0 to 4. The first line gets none, because it follows its key.
std::string pretty_pending_metadata(const ordered_json& value) {
  const std::string flat = pretty(value);
  // Line breaks inside strings are escaped, so every one here starts a line of the layout.
  std::string nested;
  nested.reserve(flat.size() + flat.size() / 8);
  for (const char c : flat) {
    nested += c;
    if (c == '\n') nested += "    ";
  }
  return nested;
}

// Appends one event in the two-space layout that pretty gives an array of events. `written` is the
// number of events already appended: 0 opens the array, anything else puts a comma first. Two
// events take calls with 0 and 1, then append_pending_end with 2.
void append_pending_event(std::string& out, size_t written, std::string_view id,
                          std::string_view raw_value, std::string_view format, bool duplicate,
                          std::string_view captured_at, std::string_view source,
                          std::string_view metadata) {
  out += written == 0 ? "[\n  {\n    \"id\": " : ",\n  {\n    \"id\": ";
  append_json_string(out, id);
  out += ",\n    \"rawValue\": ";
  append_json_string(out, raw_value);
  out += ",\n    \"format\": ";
  append_json_string(out, format);
  out += duplicate ? ",\n    \"duplicate\": true,\n    \"capturedAt\": "
                   : ",\n    \"duplicate\": false,\n    \"capturedAt\": ";
  append_json_string(out, captured_at);
  out += ",\n    \"source\": ";
  append_json_string(out, source);
  out += ",\n    \"sourceMetadata\": ";
  // Goes in verbatim, without check or escaping, so it must already be valid JSON text, indented
  // as pretty_pending_metadata does it.
  out += metadata;
  out += "\n  }";
}

// Needs the final count. With 0 no event has opened the array, so both brackets are written here;
// otherwise only the closing one is.
void append_pending_end(std::string& out, size_t written) { out += written == 0 ? "[]" : "\n]"; }

}  // namespace brimtrace
