#include "imaging/known_pictures.h"

#include <iterator>

#include "imaging/reader_protocol.h"

namespace brimtrace {

std::string KnownPictures::hand_out(Cursor& cursor) {
  KnownRecords known;
  {
    std::lock_guard lock(mutex_);
    if (cursor.generation != generation_) {
      // A new reader, or one that knows pictures this store has dropped since.
      known.forget_first = cursor.generation != 0;
      cursor = Cursor{generation_, 0};
    }
    if (cursor.next == records_.size() && !known.forget_first) return {};
    known.records.assign(records_.begin() + static_cast<std::ptrdiff_t>(cursor.next),
                         records_.end());
    cursor.next = records_.size();
  }
  return encode_known_records(known);
}

void KnownPictures::add(Cursor& cursor, const std::vector<std::string>& records) {
  std::lock_guard lock(mutex_);
  const bool up_to_date = cursor.generation == generation_ && cursor.next == records_.size();
  for (const std::string& record : records) {
    std::optional<PictureCache::Learned> picture = decode_picture_record(record);
    if (!picture || digests_.contains(picture->first)) continue;
    const size_t size = record.size() + picture->first.size();
    if (size > max_bytes_) continue;
    if (records_.size() >= max_entries_ || bytes_ + size > max_bytes_) {
      records_.clear();
      digests_.clear();
      bytes_ = 0;
      ++generation_;
    }
    digests_.insert(std::move(picture->first));
    records_.push_back(record);
    bytes_ += size;
  }
  // Its own records are not handed back to it; after a fresh start it is told to forget.
  if (up_to_date) cursor.next = records_.size();
}

size_t KnownPictures::size() const {
  std::lock_guard lock(mutex_);
  return records_.size();
}

}  // namespace brimtrace
