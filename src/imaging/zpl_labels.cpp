#include "imaging/zpl_labels.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "imaging/graphic_field.h"

namespace brimtrace {
namespace {

// Coordinates and sizes a job can ask for are held to this range, so that sums of them can
// never overflow; nothing that large is ever on a label.
constexpr int kMaxCoordinate = 100000;

bool is_marker(char c) { return c == '^' || c == '~'; }

// The first command marker at or after `from`, or npos. find_first_of("^~") tests each byte with
// a call of its own, which made scanning a batch's graphic data the largest part of reading a
// known logo: carets are searched with memchr, and a tilde (rare outside ~DG) only before the
// next caret, so that a job without one is not searched to its end at every command.
size_t find_marker(std::string_view job, size_t from) {
  const size_t caret = job.find('^', from);
  return std::min(caret, job.substr(0, caret).find('~', from));
}

// Splits parameters at commas, up to `count` of them (the last keeps any further commas).
std::vector<std::string_view> split_params(std::string_view text, size_t count) {
  std::vector<std::string_view> parts;
  while (parts.size() + 1 < count) {
    const size_t comma = text.find(',');
    if (comma == std::string_view::npos) break;
    parts.push_back(text.substr(0, comma));
    text.remove_prefix(comma + 1);
  }
  parts.push_back(text);
  return parts;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\r' || text.front() == '\n' ||
                           text.front() == '\t')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\r' || text.back() == '\n' ||
                           text.back() == '\t')) {
    text.remove_suffix(1);
  }
  return text;
}

// An integer parameter; missing or unreadable ones take the printer's default.
int int_param(const std::vector<std::string_view>& parts, size_t index, int fallback) {
  if (index >= parts.size()) return fallback;
  const std::string_view text = trim(parts[index]);
  long long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end == text.data()) return fallback;
  return static_cast<int>(std::clamp<long long>(value, -kMaxCoordinate, kMaxCoordinate));
}

size_t size_param(const std::vector<std::string_view>& parts, size_t index) {
  if (index >= parts.size()) return 0;
  const std::string_view text = trim(parts[index]);
  size_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end != text.data() ? value : 0;
}

char letter_param(const std::vector<std::string_view>& parts, size_t index, char fallback) {
  if (index >= parts.size()) return fallback;
  const std::string_view text = trim(parts[index]);
  if (text.empty()) return fallback;
  const char c = text.front();
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// "R:LOGO.GRF", "LOGO.GRF" and "LOGO" name the same stored graphic.
std::string graphic_name(std::string_view text) {
  text = trim(text);
  if (text.size() >= 2 && text[1] == ':') text.remove_prefix(2);
  if (const size_t dot = text.rfind('.'); dot != std::string_view::npos) text = text.substr(0, dot);
  std::string name(text);
  for (char& c : name) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return name;
}

struct StoredGraphic {
  size_t total_bytes = 0;
  size_t row_bytes = 0;
  std::string_view data;
};

// Reads a job command by command, keeping what a printer keeps while it formats labels.
class LabelScanner {
 public:
  explicit LabelScanner(std::string_view job) : job_(job) {}

  std::vector<LabelPicture> run() {
    size_t pos = 0;
    while ((pos = next_marker(pos)) != std::string_view::npos && pos + 3 <= job_.size()) {
      pos = command(job_[pos + 1], job_[pos + 2], pos + 3);
    }
    finish_label();
    return std::move(labels_);
  }

 private:
  size_t next_marker(size_t from) const { return find_marker(job_, from); }
  // A command's parameters run to the next command.
  std::string_view params_at(size_t at) const {
    const size_t end = next_marker(at);
    return job_.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
  }

  // Handles the command with letters `a` `b` whose parameters start at `at`; returns where
  // scanning goes on.
  size_t command(char a, char b, size_t at) {
    const auto is = [&](const char* letters) { return a == letters[0] && b == letters[1]; };
    if (is("XA")) {
      finish_label();
      in_label_ = true;
      current_ = LabelPicture{};
      current_.number = ++label_count_;
      reset_field();
    } else if (is("XZ")) {
      finish_label();
    } else if (is("PW")) {
      width_ = std::max(0, int_param(split_params(params_at(at), 1), 0, 0));
    } else if (is("LL")) {
      length_ = std::max(0, int_param(split_params(params_at(at), 1), 0, 0));
    } else if (is("LH")) {
      const auto p = split_params(params_at(at), 2);
      home_x_ = int_param(p, 0, 0);
      home_y_ = int_param(p, 1, 0);
    } else if (is("LR")) {
      label_reverse_ = letter_param(split_params(params_at(at), 1), 0, 'N') == 'Y';
    } else if (is("FO") || is("FT")) {
      const auto p = split_params(params_at(at), 3);
      field_x_ = home_x_ + int_param(p, 0, 0);
      field_y_ = home_y_ + int_param(p, 1, 0);
      right_justified_ = int_param(p, 2, 0) == 1;
      typeset_ = b == 'T';
    } else if (is("FR")) {
      field_reverse_ = true;
    } else if (is("FS")) {
      reset_field();
    } else if (is("FD") || is("FV") || is("FX")) {
      // Field text and comments run to the next caret; a tilde inside them is text.
      const size_t end = job_.find('^', at);
      return end == std::string_view::npos ? job_.size() : end;
    } else if (is("GB")) {
      box(params_at(at));
    } else if (is("GF")) {
      return graphic_field(at);
    } else if (is("DG")) {
      download_graphic(params_at(at));
    } else if (is("XG") || is("IM")) {
      recall_graphic(params_at(at), is("XG"));
    }
    return at;
  }

  void reset_field() {
    field_x_ = home_x_;
    field_y_ = home_y_;
    right_justified_ = false;
    typeset_ = false;
    field_reverse_ = false;
  }

  // Top-left corner of a field of the given size at the current origin: ^FT places the bottom
  // edge on the origin, right justification the right edge.
  std::pair<int, int> place(int width, int height) const {
    return {right_justified_ ? field_x_ - width : field_x_,
            typeset_ ? field_y_ - height : field_y_};
  }

  bool reversed() const { return field_reverse_ || label_reverse_; }

  void box(std::string_view params) {
    if (!in_label_) return;
    const auto p = split_params(params, 5);
    LabelBox box;
    box.thickness = std::clamp(int_param(p, 2, 1), 1, kMaxCoordinate);
    box.width = std::clamp(int_param(p, 0, box.thickness), box.thickness, kMaxCoordinate);
    box.height = std::clamp(int_param(p, 1, box.thickness), box.thickness, kMaxCoordinate);
    box.white = letter_param(p, 3, 'B') == 'W';
    box.reverse = reversed();
    std::tie(box.x, box.y) = place(box.width, box.height);
    current_.drawings.emplace_back(box);
  }

  // ^GFa,b,c,d,data: format, data bytes, picture bytes, bytes per row. Binary data is exactly
  // b bytes and may hold any byte, so it is measured, not searched for its end.
  size_t graphic_field(size_t at) {
    size_t data_at = at;
    for (int commas = 0; commas < 4; ++data_at) {
      if (data_at >= job_.size() || is_marker(job_[data_at])) return data_at;  // malformed: skip
      if (job_[data_at] == ',') ++commas;
    }
    const auto p = split_params(job_.substr(at, data_at - 1 - at), 4);
    LabelGraphic graphic;
    graphic.format = letter_param(p, 0, 'A');
    const size_t data_bytes = size_param(p, 1);
    graphic.total_bytes = size_param(p, 2);
    graphic.row_bytes = size_param(p, 3);
    size_t end;
    if (graphic.format == 'A') {
      end = next_marker(data_at);
      if (end == std::string_view::npos) end = job_.size();
    } else {
      end = data_at + std::min(data_bytes, job_.size() - data_at);
    }
    graphic.data = job_.substr(data_at, end - data_at);
    add_graphic(graphic);
    return end;
  }

  void add_graphic(LabelGraphic graphic) {
    if (!in_label_ || graphic.row_bytes == 0 || graphic.total_bytes == 0) return;
    // Sizes that cannot be drawn are still kept, so that decoding reports them.
    graphic.row_bytes = std::min<size_t>(graphic.row_bytes, kMaxCoordinate);
    graphic.declared_bytes = graphic.total_bytes;
    graphic.total_bytes = std::min(graphic.total_bytes, kMaxGraphicBytes + 1);
    graphic.reverse = reversed();
    std::tie(graphic.x, graphic.y) = place(graphic.width(), graphic.height());
    current_.drawings.emplace_back(graphic);
  }

  // ~DGd:o.x,t,w,data stores a graphic for later ^XG in the same job.
  void download_graphic(std::string_view params) {
    const auto p = split_params(params, 4);
    if (p.size() < 4) return;
    stored_[graphic_name(p[0])] = StoredGraphic{size_param(p, 1), size_param(p, 2), p[3]};
  }

  // ^XGd:o.x,mx,my (with magnification) and ^IMd:o.x draw a stored graphic. One stored on the
  // printer by an earlier job is unknown here and is left out.
  void recall_graphic(std::string_view params, bool magnified) {
    const auto p = split_params(params, 3);
    const auto found = stored_.find(graphic_name(p[0]));
    if (found == stored_.end()) return;
    LabelGraphic graphic;
    graphic.total_bytes = found->second.total_bytes;
    graphic.row_bytes = found->second.row_bytes;
    graphic.data = found->second.data;
    if (magnified) {
      graphic.scale_x = std::clamp(int_param(p, 1, 1), 1, 10);
      graphic.scale_y = std::clamp(int_param(p, 2, 1), 1, 10);
    }
    add_graphic(graphic);
  }

  void finish_label() {
    if (!in_label_) return;
    in_label_ = false;
    if (current_.drawings.empty()) return;
    current_.width = width_;
    current_.length = length_;
    labels_.push_back(std::move(current_));
  }

  std::string_view job_;
  std::vector<LabelPicture> labels_;
  std::map<std::string, StoredGraphic> stored_;
  int label_count_ = 0;
  bool in_label_ = false;
  LabelPicture current_;
  // Kept from label to label, as a printer keeps them.
  int width_ = 0;
  int length_ = 0;
  int home_x_ = 0;
  int home_y_ = 0;
  bool label_reverse_ = false;
  // The field being formatted.
  int field_x_ = 0;
  int field_y_ = 0;
  bool right_justified_ = false;
  bool typeset_ = false;
  bool field_reverse_ = false;
};

}  // namespace

std::vector<LabelPicture> find_label_pictures(std::string_view job) {
  return LabelScanner(job).run();
}

bool has_label_pictures(std::string_view job) {
  for (size_t i = find_marker(job, 0); i != std::string_view::npos && i + 3 <= job.size();
       i = find_marker(job, i + 1)) {
    const char a = job[i + 1], b = job[i + 2];
    if ((a == 'G' && (b == 'F' || b == 'B')) || (a == 'X' && b == 'G') || (a == 'I' && b == 'M')) {
      return true;
    }
  }
  return false;
}

}  // namespace brimtrace
