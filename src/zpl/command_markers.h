#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string_view>

// Where the command markers of a job are, for barcode extraction: found a 64-byte block at a
// time with the widest compares the processor has.

namespace brimtrace {

// How whole 64-byte blocks are read on this processor, chosen at run time: `block` gives the
// marker bits of one that ends at least two bytes before the job does; `skip` looks at the blocks
// from `block` on while they start below `end` (each as `block` requires) and returns the first
// that holds markers, with its bits in `bits`, else the first block at or past `end` and no bits.
struct BlockReading {
  uint64_t (*block)(const char*);
  size_t (*skip)(const char* data, size_t block, size_t end, uint64_t& bits);
};
BlockReading block_reading();

// Finds the command markers '^' and '~' a block of 64 bytes at a time: one compare pass turns a
// block into a bit mask of marker positions, so runs without commands (graphic data, text) go at
// the speed of memchr, and dense command sequences cost a bit scan per marker, not a call. With
// AVX2 a whole block's mask leaves out the markers that cannot matter (see commands_avx2).
// Positions must be asked for in non-decreasing order.
class MarkerFinder {
 public:
  // Markers are reported only below `limit`: one closer to the end has no room for its letters.
  MarkerFinder(std::string_view job, size_t limit) : job_(job), limit_(limit) { load(0); }

  // The first marker position >= from, or `limit` when there is none.
  size_t next(size_t from) { return next(from, limit_); }

  // The same, looking no further than `until` (<= limit): `until` when there is none before it.
  // No block at or past `until` is loaded, so asking again from `until` on stays in order.
  // Inline: it runs once per command; moving on to later blocks does not.
  [[gnu::always_inline]] size_t next(size_t from, size_t until) {
    if (from >= until) return until;
    if (from >= block_ + kBlock) load(from - from % kBlock);
    uint64_t bits = mask_ & (~uint64_t{0} << (from - block_));
    while (bits == 0) {
      if (block_ + kBlock >= until) return until;
      advance(block_ + kBlock, until);
      bits = mask_;
    }
    return std::min(block_ + static_cast<size_t>(std::countr_zero(bits)), until);
  }

 private:
  static constexpr size_t kBlock = 64;

  // Loads the first block from `base` on (a block start below `until`) that holds a marker;
  // when none does below `until`, the last block looked at, empty.
  void advance(size_t base, size_t until);
  // Loads the block at `base`.
  void load(size_t base);

  std::string_view job_;
  size_t limit_;
  size_t block_ = 0;
  uint64_t mask_ = 0;
  BlockReading reading_ = block_reading();
};

}  // namespace brimtrace
