/*
 * Turns a JSON array of scan events into ScanEvent records while the parser is still reading. The
 * parser reports values, keys and brackets one at a time; the reader tells from the number of open
 * containers where it is, and fills one shared event. A closing brace ends the event, which is
 * then checked and passed to the callback. Problems are stored and ranked after parsing, because a
 * syntax error late in the text must win over a bad record near its start.
 */
#include "model/pending_file.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "model/json_forms.h"
#include "model/open_containers.h"

namespace brimtrace {

namespace {

// The members of a scan event, in the order their problems are reported.
enum class Field : uint8_t { Id, RawValue, Format, Duplicate, CapturedAt, Source, Metadata, Other };
// Positions must match the Field values, because field_named and finish_event both cast an index
// into this table to a Field.
constexpr const char* kFieldKeys[] = {"id",         "rawValue", "format",        "duplicate",
                                      "capturedAt", "source",   "sourceMetadata"};

Field field_named(const std::string& key) {
  for (uint8_t i = 0; i < std::size(kFieldKeys); ++i) {
    if (key == kFieldKeys[i]) return static_cast<Field>(i);
  }
  return Field::Other;
}

// Id gives 1, Duplicate 8 and Other 128, so the eight values just fill the uint8_t masks; a ninth
// would need wider ones.
uint8_t bit(Field field) { return static_cast<uint8_t>(1u << static_cast<uint8_t>(field)); }

// Where a value is, seen from the queue's records.
enum class Place : uint8_t { Top, Element, Member, Elsewhere };

// Checks the text as parse_json_strict does while building the events straight from it. Only an
// event's sourceMetadata, which may be any JSON, is built as a value.
class PendingReader {
 public:
  explicit PendingReader(const std::function<void(ScanEvent&)>& take) : take_(take) {}

  bool null() {
    return scalar([](auto& dom) { return dom.null(); }, [](ordered_json& v) { v = nullptr; });
  }
  bool boolean(bool value) {
    if (!open_.fits()) return deep();
    if (building_) return building_->boolean(value);
    if (place() == Place::Member && field_ == Field::Duplicate) {
      event_.duplicate = value;
      return seen(true);
    }
    return other([&](ordered_json& v) { v = value; });
  }
  bool number_integer(ordered_json::number_integer_t value) {
    return scalar([&](auto& dom) { return dom.number_integer(value); },
                  [&](ordered_json& v) { v = value; });
  }
  bool number_unsigned(ordered_json::number_unsigned_t value) {
    return scalar([&](auto& dom) { return dom.number_unsigned(value); },
                  [&](ordered_json& v) { v = value; });
  }
  bool number_float(ordered_json::number_float_t value, const std::string& text) {
    return scalar([&](auto& dom) { return dom.number_float(value, text); },
                  [&](ordered_json& v) { v = value; });
  }
  bool string(std::string& value) {
    if (!open_.fits()) return deep();
    if (building_) return building_->string(value);
    if (place() == Place::Member) {
      if (std::string* text = text_field()) {
        // Copied, not moved: both the parser's buffer and the field keep their room, so that
        // texts shared by many events cost no allocation.
        text->assign(value);
        return seen(true);
      }
    }
    return other([&](ordered_json& v) { v = std::move(value); });
  }
  bool binary(ordered_json::binary_t& value) {
    return scalar([&](auto& dom) { return dom.binary(value); },
                  [&](ordered_json& v) { v = std::move(value); });
  }

  bool start_object(std::size_t size) {
    if (!open_.fits()) return deep();
    const Place at = building_ ? Place::Elsewhere : place();
    if (at == Place::Element) {
      ++index_;
      event_open_ = true;
      // The text fields and the duplicate flag still hold the previous event's values, so these
      // masks are what tells a member of this event from a leftover.
      present_ = wrong_ = 0;
    } else if (!building_) {
      opened(at);
    }
    open_.open();
    return !building_ || building_->start_object(size);
  }
  bool key(std::string& key) {
    if (!open_.fits()) return deep();
    // Done before forwarding so that keys inside sourceMetadata count too. Parsing goes on after a
    // repeat, since bad syntax or excessive depth further on takes precedence.
    if (duplicate_.empty() && !open_.add_key(key)) duplicate_ = key;
    if (building_) return building_->key(key);
    // At depth 2 the key is the event's own. A key "id" in an object nested inside a member sits
    // deeper and must not change field_.
    if (event_open_ && open_.depth() == 2) field_ = field_named(key);
    return true;
  }
  bool end_object() {
    open_.close();
    if (building_) return closed(building_->end_object());
    if (event_open_ && open_.depth() == 1) {
      event_open_ = false;
      finish_event();
    }
    return true;
  }
  bool start_array(std::size_t size) {
    if (!open_.fits()) return deep();
    const Place at = building_ ? Place::Elsewhere : place();
    if (at == Place::Top) {
      array_open_ = true;
    } else if (!building_) {
      opened(at);
    }
    open_.open();
    return !building_ || building_->start_array(size);
  }
  bool end_array() {
    open_.close();
    if (building_) return closed(building_->end_array());
    return true;
  }
  template <class Exception>
  bool parse_error(std::size_t /*position*/, const std::string& /*token*/,
                   const Exception& /*error*/) {
    invalid_ = true;
    return false;
  }

  // The first problem, in the order parse_json_strict and scan_events_from_json would give it.
  Result<void> outcome(bool parsed) {
    // Excessive depth also makes parsed false, so it has to be asked about before the syntax
    // check.
    if (too_deep_) return fail("nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
    if (!parsed || invalid_) return fail("not valid JSON");
    // For [{"id":1,"id":2}] this reports the repeated key, not the wrong type or the missing
    // members.
    if (!duplicate_.empty()) return fail("duplicate key \"" + duplicate_ + "\"");
    if (!array_open_) return fail("pending scans must be a JSON array");
    if (record_error_) return std::unexpected(std::move(*record_error_));
    return {};
  }

 private:
  // In [{"id":"a"}] the array starts at depth 0, the object at depth 1, and "a" is read at depth
  // 2. The flags rule out the same depths under a top-level object, or inside an array standing
  // where an event belongs.
  Place place() const {
    switch (open_.depth()) {
      case 0:
        return Place::Top;
      case 1:
        return array_open_ ? Place::Element : Place::Elsewhere;
      case 2:
        return event_open_ ? Place::Member : Place::Elsewhere;
      default:
        return Place::Elsewhere;
    }
  }

  // With a limit of 256, the 256th nested container may still open, but a value, key or further
  // container inside it ends the parse.
  bool deep() {
    too_deep_ = true;
    return false;
  }

  template <class Forward, class Assign>
  bool scalar(Forward forward, Assign assign) {
    if (!open_.fits()) return deep();
    if (building_) return forward(*building_);
    return other(assign);
  }

  // A value that is not what its place wants, or the metadata, or a member nobody reads.
  template <class Assign>
  bool other(Assign assign) {
    switch (place()) {
      case Place::Top:
        break;  // not an array: reported at the end
      case Place::Element:
        ++index_;
        refuse_element();
        break;
      case Place::Member:
        if (field_ == Field::Metadata) {
          assign(event_.sourceMetadata);
          return seen(true);
        }
        // The member counts as present but wrongly typed, so a null id gives "must be a string"
        // rather than "missing key".
        if (field_ != Field::Other) return seen(false);
        break;
      case Place::Elsewhere:
        break;
    }
    return true;
  }

  // A container starting at `at` (other than an event or the queue's array).
  void opened(Place at) {
    if (at == Place::Element) {
      ++index_;
      return refuse_element();
    }
    if (at != Place::Member) return;
    if (field_ == Field::Metadata) {
      // The builder writes into event_.sourceMetadata in place. It must exist before start_object
      // or start_array goes on, as they pass it the opening bracket next.
      building_.emplace(event_.sourceMetadata, false);
      // The caller opens the container afterwards, so depth 2 gives 3 here. Inner containers
      // closing back to 3 or deeper keep the builder; the return to 2 drops it.
      build_depth_ = open_.depth() + 1;
      seen(true);
    } else if (field_ != Field::Other) {
      seen(false);
    }
  }

  bool closed(bool forwarded) {
    if (open_.depth() < build_depth_) building_.reset();
    return forwarded;
  }

  // index_ already counts this element, hence the minus one: in [{...}, 7] the number raises it to
  // 2 and the error names scan event 1. An earlier error stays in place.
  void refuse_element() {
    if (record_error_) return;
    record_error_ = Error("scan event " + std::to_string(index_ - 1),
                          Error("scan event must be a JSON object"));
  }

  std::string* text_field() {
    switch (field_) {
      case Field::Id:
        return &event_.id;
      case Field::RawValue:
        return &event_.rawValue;
      case Field::Format:
        return &event_.format;
      case Field::CapturedAt:
        return &event_.capturedAt;
      case Field::Source:
        return &event_.source;
      default:
        return nullptr;
    }
  }

  bool seen(bool right_type) {
    present_ |= bit(field_);
    if (!right_type) wrong_ |= bit(field_);
    return true;
  }

  // Problems are sought in the order of kFieldKeys, not of the text: a numeric format written
  // first still loses to a missing id. sourceMetadata can be missing but not wrong, since any JSON
  // type is accepted for it.
  void finish_event() {
    if (record_error_ || !duplicate_.empty()) return;
    for (uint8_t i = 0; i < std::size(kFieldKeys); ++i) {
      const Field field = static_cast<Field>(i);
      std::string problem;
      if ((present_ & bit(field)) == 0) {
        problem = std::string("missing key \"") + kFieldKeys[i] + "\"";
      } else if ((wrong_ & bit(field)) != 0) {
        problem = std::string("key \"") + kFieldKeys[i] + "\" must be " +
                  (field == Field::Duplicate ? "a boolean" : "a string");
      }
      if (!problem.empty()) {
        record_error_ =
            Error("scan event " + std::to_string(index_ - 1), Error(std::move(problem)));
        return;
      }
    }
    take_(event_);
    // Releases whatever take_ left behind, so a large metadata tree is not held while the next
    // event is read.
    event_.sourceMetadata = nullptr;
  }

  const std::function<void(ScanEvent&)>& take_;
  OpenContainers open_;
  // The sourceMetadata being built, and the depth below which it is complete.
  std::optional<nlohmann::detail::json_sax_dom_parser<ordered_json>> building_;
  size_t build_depth_ = 0;

  bool array_open_ = false;
  bool event_open_ = false;
  size_t index_ = 0;  // events begun so far
  ScanEvent event_;
  Field field_ = Field::Other;
  uint8_t present_ = 0;
  uint8_t wrong_ = 0;

  std::optional<Error> record_error_;
  std::string duplicate_;
  bool too_deep_ = false;
  bool invalid_ = false;
};

}  // namespace

Result<void> read_pending_events(std::string_view text,
                                 const std::function<void(ScanEvent&)>& take) {
  PendingReader reader(take);
  // The final true makes the parser insist on the end of the text after the value, so trailing
  // bytes other than whitespace become a parse error.
  const bool parsed = ordered_json::sax_parse(text.begin(), text.end(), &reader,
                                              ordered_json::input_format_t::json, true);
  return reader.outcome(parsed);
}

}  // namespace brimtrace
