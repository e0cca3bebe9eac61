#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/guarded.h"

namespace brimtrace {

// How much one store keeps, in memory and (for the non-volatile drives) on disk alike.
struct StoredFormatLimits {
  size_t max_formats = 1000;
  size_t max_bytes = size_t{16} * 1024 * 1024;
};

// Whether the job names a stored-format command (^DF or ^XF, caret or tilde form): the one cheap
// search that lets every other job be read exactly as it is.
bool mentions_stored_formats(std::string_view job);

// The label formats a printer would hold during one capture session. Warehouse systems send a
// layout once (`^DF<drive>:<name>.ZPL ... ^XZ`, numbered fields ^FNn in place of data) and then
// only recalls with the data (`^XF<drive>:<name>.ZPL^FN4^FD...^FS`), often in later jobs and on
// any route; the barcodes are those of the recalled format with the recall's data filled in.
//
// Formats on the printer's non-volatile drives (E:, B:, A:) outlive the session: they are also
// kept in `folder` (0700, one file per format, 0600, each written crash-safely) and read again
// when the next store opens there. Formats on R: (and any other drive) live in memory only.
// When a new format does not fit the limits the ones stored longest ago make room.
// Thread-safe: the capture routes share one store.
class StoredFormats {
 public:
  // A store without files: `folder` empty. A folder that cannot be read is logged, not fatal:
  // capture goes on with what it has.
  explicit StoredFormats(std::filesystem::path folder = {}, StoredFormatLimits limits = {});
  StoredFormats(const StoredFormats&) = delete;
  StoredFormats& operator=(const StoredFormats&) = delete;

  // The label commands the printer would act on for `job`, to be read in place of its bytes:
  // each ^DF block is taken into the store and removed (it prints nothing itself), and each ^XF
  // recall becomes the stored format with its ^FNn fields carrying the recall's data for ^FNn
  // (or the format's own default data when the recall gives none), followed by what else the
  // recall label holds, its ^FN data fields removed. Nothing when the job names no stored
  // format: it is read as it is. A recall of a format never stored gives no format (logged at
  // info once per name). Recalls multiply a format, so what they make of one job grows it by at
  // most the store's byte limit; `notes`, when given, says how many recalls past it were not
  // read.
  std::optional<std::string> resolve(std::string_view job,
                                     std::vector<std::string>* notes = nullptr);

  size_t size() const;

 private:
  struct Format {
    std::string body;
    uint64_t order = 0;  // when it was last stored or recalled; the lowest makes room first
  };
  struct Memory {
    std::map<std::string, Format, std::less<>> formats;
    size_t bytes = 0;
    uint64_t next_order = 0;
    std::set<std::string, std::less<>> unknown_logged;
  };

  // Takes the format `key` into memory, making room; the keys whose files must change are
  // added to `touched`. False when it is more than the store may hold.
  bool store(Memory& memory, const std::string& key, std::string_view body,
             std::vector<std::string>& touched);
  void load();
  // Brings the files of `keys` in line with memory.
  void persist(const std::vector<std::string>& keys);

  StoredFormatLimits limits_;
  // The folder of the files (empty: none). Files are written one at a time under its lock, each
  // with what memory holds at that moment, so that two routes storing the same format never
  // leave the older one on disk.
  Guarded<std::filesystem::path> folder_;
  Guarded<Memory> memory_;
};

}  // namespace brimtrace
