#include "zpl/stored_formats.h"

#include <algorithm>
#include <cstring>
#include <system_error>
#include <utility>

#include "base/files.h"
#include "base/log.h"
#include "base/text.h"

namespace brimtrace {

namespace fs = std::filesystem;

namespace {

// The files' lock is taken first; memory is read under it to write what it holds.
constexpr LockRank kFormatFilesLock{60, "stored format files"};
constexpr LockRank kFormatsLock{70, "stored formats"};

constexpr size_t kCommandLength = 3;
// Printers name objects in a few characters; a longer name is no real format, and the file
// name it would make (two hex digits a byte) must stay within a folder entry's limit.
constexpr size_t kMaxKeyBytes = 100;
constexpr std::string_view kFileExtension = ".zpl";

bool is_marker(char c) { return c == '^' || c == '~'; }

// The next command marker at or after `from` that leaves room for its letters, or npos.
size_t next_marker(std::string_view job, size_t from) {
  for (; from + kCommandLength <= job.size(); ++from) {
    if (is_marker(job[from])) return from;
  }
  return std::string_view::npos;
}

// Where a field's data ends: its caret-F-S (only that form ends a field, as for extraction), or
// the end of the job.
size_t field_end(std::string_view job, size_t from) {
  const size_t end = job.find("^FS", from);
  return end == std::string_view::npos ? job.size() : end;
}

// Where the command's parameters end: at the next command.
size_t parameters_end(std::string_view job, size_t from) {
  while (from < job.size() && !is_marker(job[from])) ++from;
  return from;
}

// The store's key for an object name as ^DF and ^XF give it ("E:SHIP.ZPL"): drive R: and
// extension .ZPL when left out, letters in upper case (printers name objects so).
std::string format_key(std::string_view parameters) {
  std::string name(trim_unicode_space(parameters));
  std::transform(name.begin(), name.end(), name.begin(), [](char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  });
  std::string drive = "R:";
  if (name.size() >= 2 && name[1] == ':') {
    drive = name.substr(0, 2);
    name.erase(0, 2);
  }
  if (name.empty()) name = "UNKNOWN";
  if (name.find('.') == std::string::npos) name += ".ZPL";
  return drive + name;
}

// Formats on these drives survive the printer's power cycle, so they survive capture's too.
bool non_volatile(std::string_view key) {
  return key.starts_with("E:") || key.starts_with("B:") || key.starts_with("A:");
}

std::string file_name(std::string_view key) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string name;
  for (const char c : key) {
    const auto byte = static_cast<unsigned char>(c);
    name += kDigits[byte >> 4];
    name += kDigits[byte & 0xF];
  }
  return name + std::string(kFileExtension);
}

std::optional<std::string> key_of_file(std::string_view name) {
  if (!name.ends_with(kFileExtension)) return std::nullopt;
  name.remove_suffix(kFileExtension.size());
  if (name.empty() || name.size() % 2 != 0 || name.size() > 2 * kMaxKeyBytes) return std::nullopt;
  std::string key;
  for (size_t i = 0; i < name.size(); i += 2) {
    const int hi = hex_digit_value(name[i]);
    const int lo = hex_digit_value(name[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    key += static_cast<char>(hi * 16 + lo);
  }
  if (!non_volatile(key)) return std::nullopt;
  return key;
}

// The field number after ^FN (0 when none is given, as printers take it) and where its
// parameters end, a prompt in quotes included.
std::pair<int, size_t> field_number(std::string_view job, size_t from) {
  int number = 0;
  size_t at = from;
  while (at < job.size() && job[at] >= '0' && job[at] <= '9' && number < 10000) {
    number = number * 10 + (job[at] - '0');
    ++at;
  }
  return {number, parameters_end(job, at)};
}

// Where the label that runs from `from` ends: at its ^XZ, the end of the job otherwise. Field
// data is passed over unread, as extraction does.
size_t label_end(std::string_view job, size_t from) {
  for (size_t at = next_marker(job, from); at != std::string_view::npos;) {
    if (job[at + 1] == 'X' && job[at + 2] == 'Z') return at;
    if (job[at + 1] == 'F' && (job[at + 2] == 'D' || job[at + 2] == 'V')) {
      at = next_marker(job, field_end(job, at + kCommandLength));
    } else {
      at = next_marker(job, at + 1);
    }
  }
  return job.size();
}

constexpr int kNoField = -1;

// What a recall label gives: the data of each field number, and the label's other commands.
struct RecallData {
  std::map<int, std::string_view> fields;
  std::string rest;
};

RecallData read_recall(std::string_view label) {
  RecallData recall;
  size_t copied = 0;
  int number = kNoField;  // of the open ^FN field
  for (size_t at = next_marker(label, 0); at != std::string_view::npos;) {
    const char first = label[at + 1];
    const char second = label[at + 2];
    size_t next = at + 1;
    if (first == 'F' && second == 'N') {
      if (number == kNoField) {
        recall.rest.append(label.substr(copied, at - copied));
        copied = at;
      }
      number = field_number(label, at + kCommandLength).first;
    } else if (first == 'F' && (second == 'D' || second == 'V')) {
      const size_t data = at + kCommandLength;
      const size_t end = field_end(label, data);
      if (number != kNoField)
        recall.fields.insert_or_assign(number, label.substr(data, end - data));
      next = end;
    } else if (first == 'F' && second == 'S' && number != kNoField) {
      // The whole ^FN field is data for the format, nothing the recall prints by itself.
      copied = at + kCommandLength;
      number = kNoField;
    }
    at = next_marker(label, next);
  }
  if (number == kNoField) recall.rest.append(label.substr(copied));
  return recall;
}

// Appends the stored format's commands with the recall's data in its numbered fields to
// `label` and takes what they add from `budget`; false, with `label` as it was, when they would
// add more than that.
bool fill_format(std::string_view body, const RecallData& recall, size_t& budget,
                 std::string& label) {
  const size_t start = label.size();
  const auto fits = [&](size_t more) {
    if (label.size() - start + more <= budget) return true;
    label.resize(start);
    return false;
  };
  size_t copied = 0;
  const std::string_view* data = nullptr;  // the recall's data for the open numbered field
  for (size_t at = next_marker(body, 0); at != std::string_view::npos;) {
    const char first = body[at + 1];
    const char second = body[at + 2];
    size_t next = at + 1;
    if (first == 'F' && second == 'N') {
      const auto [number, end] = field_number(body, at + kCommandLength);
      if (!fits(at - copied)) return false;
      label.append(body.substr(copied, at - copied));
      copied = end;
      const auto given = recall.fields.find(number);
      data = given == recall.fields.end() ? nullptr : &given->second;
      next = end;
    } else if (first == 'F' && (second == 'D' || second == 'V')) {
      const size_t end = field_end(body, at + kCommandLength);
      if (data) {
        // The recall's data replaces the format's default.
        if (!fits(at - copied + kCommandLength + data->size())) return false;
        label.append(body.substr(copied, at - copied));
        label.append("^FD").append(*data);
        copied = end;
        data = nullptr;
      }
      next = end;
    } else if (first == 'F' && second == 'S') {
      if (data) {
        if (!fits(at - copied + kCommandLength + data->size())) return false;
        label.append(body.substr(copied, at - copied));
        label.append("^FD").append(*data);
        copied = at;
      }
      data = nullptr;
    }
    at = next_marker(body, next);
  }
  if (!fits(body.size() - copied)) return false;
  label.append(body.substr(copied));
  budget -= label.size() - start;
  return true;
}

}  // namespace

bool mentions_stored_formats(std::string_view job) {
  // Each marker kind is found with memchr, so that runs without commands (graphic data) go at
  // its speed; the next of each is looked for only once the last one has been passed.
  size_t caret = job.find('^');
  size_t tilde = job.find('~');
  for (;;) {
    const size_t at = std::min(caret, tilde);
    if (at == std::string_view::npos || at + kCommandLength > job.size()) return false;
    if ((job[at + 1] == 'D' || job[at + 1] == 'X') && job[at + 2] == 'F') return true;
    if (at == caret) {
      caret = job.find('^', at + 1);
    } else {
      tilde = job.find('~', at + 1);
    }
  }
}

StoredFormats::StoredFormats(fs::path folder, StoredFormatLimits limits)
    : limits_(limits),
      folder_(kFormatFilesLock, std::move(folder)),
      memory_(kFormatsLock, Memory{}) {
  load();
}

size_t StoredFormats::size() const {
  return memory_.with([](const Memory& memory) { return memory.formats.size(); });
}

void StoredFormats::load() {
  const fs::path folder = folder_.copy();
  if (folder.empty()) return;
  std::error_code error;
  if (!fs::exists(folder, error)) return;
  std::vector<std::pair<std::string, std::string>> found;
  std::vector<std::string> dropped;  // files to remove
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const std::optional<std::string> key = key_of_file(it->path().filename().native());
    if (!key) continue;
    // A file larger than the whole store is no format of ours: never read it whole.
    std::error_code size_error;
    const uintmax_t size = it->file_size(size_error);
    if (size_error || size > limits_.max_bytes) {
      dropped.push_back(*key);
      continue;
    }
    auto body = read_file(it->path());
    if (!body) {
      log_warning("read stored format " + *key, body.error());
      continue;
    }
    found.emplace_back(*key, std::move(*body));
  }
  if (error) {
    log_warning("read stored formats", system_error("list " + path_text(folder), error.value()));
  }
  // The same order every time, so that the same ones make room when the files hold too much.
  std::sort(found.begin(), found.end());
  std::vector<std::string> touched;
  {
    auto memory = memory_.lock();
    for (const auto& [key, body] : found) store(*memory, key, body, touched);
    // Those refused or pushed out by later ones.
    for (const auto& [key, body] : found) {
      if (!memory->formats.contains(key)) dropped.push_back(key);
    }
  }
  // Files that did not fit go, so the folder stays within the limits too.
  persist(dropped);
}

bool StoredFormats::store(Memory& memory, const std::string& key, std::string_view body,
                          std::vector<std::string>& touched) {
  const size_t size = key.size() + body.size();
  if (key.size() > kMaxKeyBytes || size > limits_.max_bytes || limits_.max_formats == 0) {
    return false;
  }
  if (auto old = memory.formats.find(key); old != memory.formats.end()) {
    memory.bytes -= key.size() + old->second.body.size();
    memory.formats.erase(old);
  }
  while (!memory.formats.empty() && (memory.formats.size() >= limits_.max_formats ||
                                     memory.bytes + size > limits_.max_bytes)) {
    auto oldest = std::min_element(
        memory.formats.begin(), memory.formats.end(),
        [](const auto& a, const auto& b) { return a.second.order < b.second.order; });
    memory.bytes -= oldest->first.size() + oldest->second.body.size();
    if (non_volatile(oldest->first)) touched.push_back(oldest->first);
    memory.formats.erase(oldest);
  }
  memory.formats.emplace(key, Format{std::string(body), memory.next_order++});
  memory.bytes += size;
  if (non_volatile(key)) touched.push_back(key);
  return true;
}

void StoredFormats::persist(const std::vector<std::string>& keys) {
  if (keys.empty()) return;
  auto folder = folder_.lock();
  if (folder->empty()) return;
  if (auto made = make_directories(*folder); !made) {
    log_warning("keep stored formats", made.error());
    return;
  }
  if (auto made = set_mode(*folder, 0700); !made) {
    log_warning("keep stored formats", made.error());
    return;
  }
  for (const std::string& key : keys) {
    const std::optional<std::string> body =
        memory_.with([&](const Memory& memory) -> std::optional<std::string> {
          const auto found = memory.formats.find(key);
          if (found == memory.formats.end()) return std::nullopt;
          return found->second.body;
        });
    const fs::path file = *folder / file_name(key);
    auto written = body ? replace_file(file, *body, 0600) : remove_file(file);
    if (!written) log_warning("keep stored format " + key, written.error());
  }
}

std::optional<std::string> StoredFormats::resolve(std::string_view job,
                                                  std::vector<std::string>* notes) {
  if (!mentions_stored_formats(job)) return std::nullopt;

  // Recalls multiply a format: what they add to one job is bounded like the store itself.
  size_t budget = limits_.max_bytes;
  std::string label;
  label.reserve(job.size());
  size_t copied = 0;
  std::vector<std::string> touched;
  std::vector<std::string> unknown;
  size_t refused = 0;       // formats too large to keep
  size_t not_recalled = 0;  // recalls past the limit
  {
    auto memory = memory_.lock();
    for (size_t at = next_marker(job, 0); at != std::string_view::npos;) {
      const char first = job[at + 1];
      const char second = job[at + 2];
      size_t next = at + 1;
      if (first == 'D' && second == 'F') {
        const size_t body = parameters_end(job, at + kCommandLength);
        const size_t end = label_end(job, body);
        const std::string key =
            format_key(job.substr(at + kCommandLength, body - at - kCommandLength));
        if (!store(*memory, key, job.substr(body, end - body), touched)) ++refused;
        // The block prints nothing: its ^XZ stays to end the label it began.
        label.append(job.substr(copied, at - copied));
        copied = end;
        next = end;
      } else if (first == 'X' && second == 'F') {
        const size_t data = parameters_end(job, at + kCommandLength);
        const size_t end = label_end(job, data);
        const std::string key =
            format_key(job.substr(at + kCommandLength, data - at - kCommandLength));
        const RecallData recall = read_recall(job.substr(data, end - data));
        label.append(job.substr(copied, at - copied));
        if (auto format = memory->formats.find(key); format != memory->formats.end()) {
          format->second.order = memory->next_order++;
          if (!fill_format(format->second.body, recall, budget, label)) ++not_recalled;
        } else if (key.size() <= kMaxKeyBytes &&
                   memory->unknown_logged.size() < limits_.max_formats &&
                   memory->unknown_logged.insert(key).second) {
          unknown.push_back(key);
        }
        label.append(recall.rest);
        copied = end;
        next = end;
      } else if (first == 'F' && (second == 'D' || second == 'V')) {
        next = field_end(job, at + kCommandLength);
      }
      at = next_marker(job, next);
    }
  }
  label.append(job.substr(copied));
  if (refused > 0) {
    log_info(std::to_string(refused) + (refused == 1 ? " stored format" : " stored formats") +
             " not kept: larger than the store, or named at length");
  }
  if (not_recalled > 0 && notes != nullptr) {
    notes->push_back(std::to_string(not_recalled) +
                     (not_recalled == 1 ? " stored-format recall" : " stored-format recalls") +
                     " not read: their labels would pass the size the formats may hold");
  }
  for (const std::string& key : unknown) {
    log_info("stored format " + key + " recalled but never stored here: its labels show no " +
             "barcodes");
  }
  std::sort(touched.begin(), touched.end());
  touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
  persist(touched);
  return label;
}

}  // namespace brimtrace
