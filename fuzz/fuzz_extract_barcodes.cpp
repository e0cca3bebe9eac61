// Any bytes may arrive as a print job. Besides memory errors, the result must equal that of a
// plain, obviously slow reading of the same rules (byte-by-byte scan, std::regex for the escapes),
// which guards the block scanner and the raw-byte trimming of the real one.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "zpl/extract_barcodes.h"

namespace {

using brimtrace::DecodedBarcode;

// The Unicode White_Space code points, so trim also takes off a no-break space (0xA0) or an
// ideographic space (0x3000).
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Code points of valid UTF-8, with the byte offset where each starts (plus the end).
std::vector<std::pair<char32_t, size_t>> code_points(const std::string& text) {
  std::vector<std::pair<char32_t, size_t>> out;
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // The lead byte alone gives the length and the bytes after it are read unchecked, hence the
    // need for valid UTF-8. 0xE2 means 3 bytes, and 0x3F >> 2 keeps its low 4 bits.
    const size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    char32_t cp = len == 1 ? c : c & (0x3F >> (len - 1));
    for (size_t k = 1; k < len; ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    out.emplace_back(cp, i);
    i += len;
  }
  // The end entry gives trim an offset to cut at when nothing follows the last kept character, and
  // keeps size() - 1 from wrapping on empty text.
  out.emplace_back(0, text.size());
  return out;
}

std::string trim(const std::string& text) {
  const auto cps = code_points(text);
  size_t first = 0, last = cps.size() - 1;
  while (first < last && is_white_space(cps[first].first)) ++first;
  while (last > first && is_white_space(cps[last - 1].first)) --last;
  return text.substr(cps[first].second, cps[last].second - cps[first].second);
}

std::string rewrite(std::string text) {
  // At most one start code goes, and before the >8 step, so ">;>8" ends up as a lone 0x1D.
  if (text.starts_with(">;") || text.starts_with(">:") || text.starts_with(">9")) text.erase(0, 2);
  std::string fnc1;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text.compare(i, 2, ">8") == 0) {
      fnc1 += '\x1D';
      ++i;
    } else {
      fnc1 += text[i];
    }
  }
  // Each escape is decoded once, over the text as it stood: "_5F41" becomes "_41" and is not read
  // again as "A".
  static const std::regex kEscape("_([0-9A-Fa-f]{2})");
  std::string out;
  auto tail = fnc1.cbegin();
  for (std::sregex_iterator it(fnc1.begin(), fnc1.end(), kEscape), end; it != end; ++it) {
    out.append(tail, (*it)[0].first);
    const unsigned code = std::stoul((*it)[1].str(), nullptr, 16);
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else {
      // Codes from 0x80 up are written as two-byte UTF-8, so the value stays valid: _E9 gives 0xC3
      // 0xA9.
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
    tail = (*it)[0].second;
  }
  out.append(tail, fnc1.cend());
  return out;
}

// `pending` is the symbology of the latest known ^B command. It outlasts other commands, such as
// ^BY, and is used up by the next field data or dropped at ^FS or ^XZ.
std::vector<DecodedBarcode> reference(std::string_view job) {
  static const std::map<char, std::string> kNames = {
      {'2', "ITF"},     {'3', "CODE_39"}, {'7', "PDF_417"},    {'8', "EAN_8"},
      {'9', "UPC_E"},   {'A', "CODE_93"}, {'C', "CODE_128"},   {'E', "EAN_13"},
      {'Q', "QR_CODE"}, {'U', "UPC_A"},   {'X', "DATA_MATRIX"}};
  std::vector<DecodedBarcode> out;
  std::optional<std::string> pending;
  size_t pos = 0;
  while (pos + 3 <= job.size()) {
    if (job[pos] != '^' && job[pos] != '~') {
      ++pos;
      continue;
    }
    const std::string_view letters = job.substr(pos + 1, 2);
    if (letters[0] == 'B' && kNames.contains(letters[1])) {
      pending = kNames.at(letters[1]);
    } else if (letters == "FD" || letters == "FV") {
      const size_t end = job.find("^FS", pos + 3);
      const std::string_view raw = job.substr(
          pos + 3, end == std::string_view::npos ? std::string_view::npos : end - pos - 3);
      // Too long for a barcode: not read, and reading goes on right after its first 8 KiB.
      if (raw.size() > brimtrace::kMaxFieldBytes) {
        pending.reset();
        pos += 3 + brimtrace::kMaxFieldBytes + 1;
        continue;
      }
      // Data with no barcode command before it is still skipped whole, so a command inside it is
      // not obeyed. With one, even a value that trims to nothing uses it up.
      if (pending) {
        std::string value = rewrite(trim(brimtrace::utf8_lossy(raw)));
        if (!value.empty()) out.push_back({*pending, value});
        pending.reset();
      }
      if (end == std::string_view::npos) break;
      // Lands on the ^FS, which the shared step of 3 then passes.
      pos = end;
    } else if (letters == "FS" || letters == "XZ") {
      pending.reset();
    }
    pos += 3;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view job(reinterpret_cast<const char*>(data), size);
  const auto found = brimtrace::extract_barcodes(job);
  for (const auto& barcode : found) {
    if (barcode.value.empty() || !brimtrace::is_valid_utf8(barcode.value)) __builtin_trap();
  }
  // Order and duplicates count too, as the lists are compared element by element.
  if (found != reference(job)) __builtin_trap();
  return 0;
}
