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
// The largest label we draw on: wider than any print head, as long as ^LL allows, and never
// more dots than a 4 x 6 in label at 600 dpi (larger labels are cut at the bottom), so that one
// label cannot take a reader far past the job's budget.
constexpr int kMaxLabelWidth = 8192;
constexpr int kMaxLabelLength = 32000;
constexpr int64_t kMaxLabelDots = 10'000'000;
// White space added around what is drawn: barcode readers need a quiet zone, and a barcode may
// sit right at the edge of what was drawn.
constexpr int kMargin = 64;
// Pairs of drawings compared to split a label into the parts read apart.
constexpr size_t kMaxPieceComparisons = size_t{1} << 22;

bool is_marker(char c) { return c == '^' || c == '~'; }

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
  size_t next_marker(size_t from) const { return job_.find_first_of("^~", from); }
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

struct Rect {
  int64_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // half-open
  bool empty() const { return x1 <= x0 || y1 <= y0; }
  Rect clip(const Rect& o) const {
    return {std::max(x0, o.x0), std::max(y0, o.y0), std::min(x1, o.x1), std::min(y1, o.y1)};
  }
  Rect unite(const Rect& o) const {
    if (empty()) return o;
    if (o.empty()) return *this;
    return {std::min(x0, o.x0), std::min(y0, o.y0), std::max(x1, o.x1), std::max(y1, o.y1)};
  }
};

Rect extent(const LabelDrawing& drawing) {
  return std::visit(
      [](const auto& d) -> Rect {
        using T = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<T, LabelGraphic>) {
          return {d.x, d.y, int64_t{d.x} + d.width(), int64_t{d.y} + d.height()};
        } else {
          return {d.x, d.y, int64_t{d.x} + d.width, int64_t{d.y} + d.height};
        }
      },
      drawing);
}

// What a fill does to the dots under it: print black, print white, or (a reversed field) turn
// each to the other colour.
enum class Ink { Black, White, Invert };

Ink ink_of(const LabelBox& box) {
  if (box.reverse) return Ink::Invert;
  return box.white ? Ink::White : Ink::Black;
}

// Draws onto the image whose top-left dot is label position (`origin_x`, `origin_y`), only
// inside `clip` (label coordinates).
class Painter {
 public:
  Painter(GreyImage& image, int64_t origin_x, int64_t origin_y, Rect clip)
      : image_(image), origin_x_(origin_x), origin_y_(origin_y), clip_(clip) {}

  void fill(Rect area, Ink ink) {
    area = area.clip(clip_);
    if (area.empty()) return;
    for (int64_t y = area.y0; y < area.y1; ++y) {
      uint8_t* row = image_.row(static_cast<int>(y - origin_y_));
      uint8_t* first = row + (area.x0 - origin_x_);
      uint8_t* last = row + (area.x1 - origin_x_);
      if (ink == Ink::Invert) {
        for (uint8_t* p = first; p != last; ++p) *p = static_cast<uint8_t>(255 - *p);
      } else {
        std::fill(first, last, ink == Ink::White ? GreyImage::kWhite : GreyImage::kBlack);
      }
    }
  }

  void box(const LabelBox& b) {
    const int64_t x1 = int64_t{b.x} + b.width, y1 = int64_t{b.y} + b.height;
    const int64_t t = b.thickness;
    const Ink ink = ink_of(b);
    if (2 * t >= b.width || 2 * t >= b.height) {
      fill({b.x, b.y, x1, y1}, ink);
      return;
    }
    fill({b.x, b.y, x1, b.y + t}, ink);
    fill({b.x, y1 - t, x1, y1}, ink);
    fill({b.x, b.y + t, b.x + t, y1 - t}, ink);
    fill({x1 - t, b.y + t, x1, y1 - t}, ink);
  }

  void graphic(const LabelGraphic& g, const MonoBitmap& bitmap) {
    for (size_t row = 0; row < bitmap.rows; ++row) {
      const int64_t y = g.y + static_cast<int64_t>(row) * g.scale_y;
      if (y + g.scale_y <= clip_.y0) continue;
      if (y >= clip_.y1) break;
      // Runs of dots are painted at once.
      const size_t width = bitmap.width();
      for (size_t col = 0; col < width;) {
        if (!bitmap.dot(col, row)) {
          ++col;
          continue;
        }
        size_t end = col + 1;
        while (end < width && bitmap.dot(end, row)) ++end;
        fill({g.x + static_cast<int64_t>(col) * g.scale_x, y,
              g.x + static_cast<int64_t>(end) * g.scale_x, y + g.scale_y},
             g.reverse ? Ink::Invert : Ink::Black);
        col = end;
      }
    }
  }

 private:
  GreyImage& image_;
  int64_t origin_x_;
  int64_t origin_y_;
  Rect clip_;
};

// The label's page: a label without a size is 4 x 6 in, grown to what it draws (the job may be
// meant for a printer with a finer resolution, which would print it all).
Rect page_of(const LabelPicture& label) {
  int64_t right = kDefaultLabelWidth, bottom = kDefaultLabelLength;
  for (const LabelDrawing& d : label.drawings) {
    right = std::max(right, extent(d).x1);
    bottom = std::max(bottom, extent(d).y1);
  }
  const int64_t width =
      std::clamp<int64_t>(label.width > 0 ? label.width : right, 1, kMaxLabelWidth);
  const int64_t length =
      std::clamp<int64_t>(label.length > 0 ? label.length : bottom, 1,
                          std::min<int64_t>(kMaxLabelLength, kMaxLabelDots / width));
  return {0, 0, width, length};
}

bool is_frame(const LabelBox& b) { return 2 * b.thickness < b.width && 2 * b.thickness < b.height; }

// What a drawing paints: a frame only its four sides.
std::vector<Rect> painted(const LabelDrawing& drawing) {
  const auto* b = std::get_if<LabelBox>(&drawing);
  if (b == nullptr || !is_frame(*b)) return {extent(drawing)};
  const int64_t x1 = int64_t{b->x} + b->width, y1 = int64_t{b->y} + b->height;
  const int64_t t = b->thickness;
  return {{b->x, b->y, x1, b->y + t},
          {b->x, y1 - t, x1, y1},
          {b->x, b->y + t, b->x + t, y1 - t},
          {x1 - t, b->y + t, x1, y1 - t}};
}

bool overlap(const std::vector<Rect>& a, const std::vector<Rect>& b) {
  for (const Rect& r : a) {
    for (const Rect& s : b) {
      if (!r.clip(s).empty()) return true;
    }
  }
  return false;
}

// A bar as a linear barcode's: a filled box much longer than wide, its `along` edge (top or
// bottom; left or right when sideways) the one that lines up with its neighbours.
struct Bar {
  int64_t along;
  int64_t start;  // across the barcode
  int64_t width;
};

// True when some bars sharing an aligned edge follow each other across, at most four narrow
// bars apart, kMinBarcodeBoxes or more of them and of more than one width.
bool bars_in_a_row(std::vector<Bar> bars) {
  std::ranges::sort(bars, [](const Bar& a, const Bar& b) {
    return std::pair(a.along, a.start) < std::pair(b.along, b.start);
  });
  size_t count = 0;
  int64_t narrowest = 0, widest = 0, end = 0;
  for (size_t i = 0; i < bars.size(); ++i) {
    const Bar& bar = bars[i];
    const bool follows = count > 0 && bar.along == bars[i - 1].along && bar.start >= end &&
                         bar.start - end <= 4 * narrowest + 2;
    if (!follows) {
      count = 0;
      narrowest = widest = bar.width;
    }
    ++count;
    narrowest = std::min(narrowest, bar.width);
    widest = std::max(widest, bar.width);
    end = bar.start + bar.width;
    if (count >= kMinBarcodeBoxes && widest > narrowest) return true;
  }
  return false;
}

// True when the label's boxes can draw a linear barcode, upright or sideways. Guard bars may
// be longer than the others, so bars line up at one end or the other.
bool boxes_form_barcode(const LabelPicture& label) {
  std::vector<Bar> tops, bottoms, lefts, rights;
  for (const LabelDrawing& d : label.drawings) {
    const auto* b = std::get_if<LabelBox>(&d);
    if (b == nullptr || is_frame(*b)) continue;
    if (b->height >= 2 * b->width) {
      tops.push_back({b->y, b->x, b->width});
      bottoms.push_back({int64_t{b->y} + b->height, b->x, b->width});
    } else if (b->width >= 2 * b->height) {
      lefts.push_back({b->x, b->y, b->height});
      rights.push_back({int64_t{b->x} + b->width, b->y, b->height});
    }
  }
  if (tops.size() < kMinBarcodeBoxes && lefts.size() < kMinBarcodeBoxes) return false;
  return bars_in_a_row(std::move(tops)) || bars_in_a_row(std::move(bottoms)) ||
         bars_in_a_row(std::move(lefts)) || bars_in_a_row(std::move(rights));
}

}  // namespace

std::vector<LabelPicture> find_label_pictures(std::string_view job) {
  return LabelScanner(job).run();
}

bool has_label_pictures(std::string_view job) {
  for (size_t i = job.find_first_of("^~"); i != std::string_view::npos && i + 3 <= job.size();
       i = job.find_first_of("^~", i + 1)) {
    const char a = job[i + 1], b = job[i + 2];
    if ((a == 'G' && (b == 'F' || b == 'B')) || (a == 'X' && b == 'G') || (a == 'I' && b == 'M')) {
      return true;
    }
  }
  return false;
}

DrawnLabel draw_label(const LabelPicture& label) {
  DrawnLabel out;
  const Rect page = page_of(label);

  // Only the region that holds drawn parts is painted and read. White boxes alone show nothing.
  Rect drawn;
  for (const LabelDrawing& d : label.drawings) {
    const auto* box = std::get_if<LabelBox>(&d);
    if (box != nullptr && box->white && !box->reverse) continue;
    drawn = drawn.unite(extent(d).clip(page));
  }
  if (drawn.empty()) return out;

  out.content_width = static_cast<int>(drawn.x1 - drawn.x0);
  out.content_height = static_cast<int>(drawn.y1 - drawn.y0);
  out.image = GreyImage::blank(out.content_width + 2 * kMargin, out.content_height + 2 * kMargin);
  out.origin_x = static_cast<int>(drawn.x0 - kMargin);
  out.origin_y = static_cast<int>(drawn.y0 - kMargin);
  Painter painter(out.image, drawn.x0 - kMargin, drawn.y0 - kMargin, drawn);
  for (const LabelDrawing& d : label.drawings) {
    if (const auto* box = std::get_if<LabelBox>(&d)) {
      out.has_reversed = out.has_reversed || box->reverse || box->white;
      painter.box(*box);
      continue;
    }
    const auto& g = std::get<LabelGraphic>(d);
    out.has_reversed = out.has_reversed || g.reverse;
    Result<MonoBitmap> bitmap = decode_graphic(g.format, g.declared_bytes, g.row_bytes, g.data);
    if (!bitmap) {
      out.problems.push_back(bitmap.error().message());
      continue;
    }
    painter.graphic(g, *bitmap);
  }
  return out;
}

std::vector<LabelPicture> label_pieces(const LabelPicture& label) {
  const size_t count = label.drawings.size();
  std::vector<size_t> parent(count);
  for (size_t i = 0; i < count; ++i) parent[i] = i;
  const auto root = [&parent](size_t i) {
    while (parent[i] != i) i = parent[i] = parent[parent[i]];
    return i;
  };
  const auto join = [&](size_t a, size_t b) { parent[root(a)] = root(b); };

  const bool box_barcode = boxes_form_barcode(label);
  std::optional<size_t> first_box;
  std::vector<size_t> graphics;
  for (size_t i = 0; i < count; ++i) {
    if (std::holds_alternative<LabelGraphic>(label.drawings[i])) graphics.push_back(i);
  }
  // Comparing every graphic with every drawing is quadratic: a label that draws that much is
  // read whole, as one picture, within its budget.
  if (graphics.size() * count > kMaxPieceComparisons) {
    LabelPicture whole = label;
    const Rect page = page_of(label);
    whole.width = static_cast<int>(page.x1);
    whole.length = static_cast<int>(page.y1);
    return {std::move(whole)};
  }
  for (size_t i = 0; i < count; ++i) {
    if (std::holds_alternative<LabelGraphic>(label.drawings[i])) {
      continue;
    } else if (box_barcode) {
      // The boxes are read together, as drawn: which of them are bars is the reader's to find.
      if (first_box) join(i, *first_box);
      first_box = first_box.value_or(i);
    }
  }
  // A graphic joins whatever paints over or under it. Only graphics are compared with the rest:
  // boxes among themselves matter only as a barcode, and a job may draw a million of them.
  std::vector<std::vector<Rect>> areas(count);
  for (size_t g : graphics) areas[g] = painted(label.drawings[g]);
  for (size_t g : graphics) {
    for (size_t i = 0; i < count; ++i) {
      if (i == g || root(i) == root(g)) continue;
      if (areas[i].empty()) areas[i] = painted(label.drawings[i]);
      if (overlap(areas[g], areas[i])) join(g, i);
    }
  }

  const Rect page = page_of(label);
  std::vector<bool> shows(count, box_barcode);  // by root: something in it can be read
  for (size_t g : graphics) shows[root(g)] = true;
  std::vector<LabelPicture> pieces;
  std::vector<size_t> piece_of(count, count);
  for (size_t i = 0; i < count; ++i) {
    const size_t r = root(i);
    if (!shows[r]) continue;
    if (piece_of[r] == count) {
      piece_of[r] = pieces.size();
      LabelPicture piece;
      piece.number = label.number;
      piece.width = static_cast<int>(page.x1);
      piece.length = static_cast<int>(page.y1);
      pieces.push_back(std::move(piece));
    }
    pieces[piece_of[r]].drawings.push_back(label.drawings[i]);
  }
  return pieces;
}

}  // namespace brimtrace
