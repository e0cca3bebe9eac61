#include "zpl/command_markers.h"

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace brimtrace {
namespace {

#if defined(__SSE2__)
// The markers among the 64 bytes at `p`, one bit each.
uint64_t marker_bits_sse2(const char* p) {
  const __m128i caret = _mm_set1_epi8('^');
  const __m128i tilde = _mm_set1_epi8('~');
  const auto hits = [&](size_t offset) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + offset));
    return _mm_or_si128(_mm_cmpeq_epi8(v, caret), _mm_cmpeq_epi8(v, tilde));
  };
  const auto bits_of = [](__m128i hit) {
    return static_cast<uint64_t>(static_cast<uint16_t>(_mm_movemask_epi8(hit)));
  };
  const __m128i h0 = hits(0), h1 = hits(16), h2 = hits(32), h3 = hits(48);
  // Most blocks of graphic data hold no marker at all: one test skips them.
  if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(h0, h1), _mm_or_si128(h2, h3))) == 0) return 0;
  return bits_of(h0) | bits_of(h1) << 16 | bits_of(h2) << 32 | bits_of(h3) << 48;
}

// Looks at the 64-byte blocks from `block` on while they start below `end` (each must lie
// inside the job): the first that holds a marker, with its bits in `bits`, else the first block
// at or past `end` and no bits. One loop without a call per block, so that runs without
// commands (graphic data) go at the speed of memchr.
size_t skip_to_markers_sse2(const char* data, size_t block, size_t end, uint64_t& bits) {
  for (; block < end; block += 64) {
    if ((bits = marker_bits_sse2(data + block)) != 0) return block;
  }
  return block;
}

__attribute__((target("avx2"))) inline __m256i load_avx2(const char* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

__attribute__((target("avx2"))) inline __m256i markers_avx2(__m256i v) {
  return _mm256_or_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('^')),
                         _mm256_cmpeq_epi8(v, _mm256_set1_epi8('~')));
}

// With 32-byte compares, where the processor has them, whole blocks are also sorted: a marker is
// kept only where its letters may name a command that extraction acts on (first letter B, F or X,
// second letter one of those its command table knows), or where another marker follows within
// its two letters, which it would swallow (so a dropped one changes nothing). Runs of commands
// that do nothing there (^FO, ^A0, ^BY, ...) are then skipped like graphic data. Reads two bytes
// past the 32 at `p`.
__attribute__((target("avx2"))) inline uint32_t commands_avx2(const char* p) {
  const __m256i here = markers_avx2(load_avx2(p));
  if (_mm256_testz_si256(here, here)) return 0;
  const __m256i first = load_avx2(p + 1);
  const __m256i second = load_avx2(p + 2);
  const __m256i first_fits =
      _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(first, _mm256_set1_epi8('B')),
                                      _mm256_cmpeq_epi8(first, _mm256_set1_epi8('F'))),
                      _mm256_cmpeq_epi8(first, _mm256_set1_epi8('X')));
  // The second letters 2 3 7 8 9 A C D E Q S U V X Z, looked up by their two halves: a bit for
  // each high half (3, 4, 5), set in the low half's entry for each letter of that row. Bytes of
  // 0x80 and above fall in rows without a bit.
  const __m256i by_low = _mm256_setr_epi8(0, 6, 1, 7, 2, 6, 4, 1, 5, 1, 4, 0, 0, 0, 0, 0,  //
                                          0, 6, 1, 7, 2, 6, 4, 1, 5, 1, 4, 0, 0, 0, 0, 0);
  const __m256i by_high = _mm256_setr_epi8(0, 0, 0, 1, 2, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  //
                                           0, 0, 0, 1, 2, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const __m256i row = _mm256_and_si256(
      _mm256_shuffle_epi8(by_low, _mm256_and_si256(second, nibble)),
      _mm256_shuffle_epi8(by_high, _mm256_and_si256(_mm256_srli_epi16(second, 4), nibble)));
  const __m256i second_misfits = _mm256_cmpeq_epi8(row, _mm256_setzero_si256());
  const __m256i may_matter = _mm256_andnot_si256(second_misfits, first_fits);
  const __m256i swallows = _mm256_or_si256(markers_avx2(first), markers_avx2(second));
  return static_cast<uint32_t>(
      _mm256_movemask_epi8(_mm256_and_si256(here, _mm256_or_si256(may_matter, swallows))));
}

__attribute__((target("avx2"))) uint64_t commands_in_block_avx2(const char* p) {
  return static_cast<uint64_t>(commands_avx2(p)) | static_cast<uint64_t>(commands_avx2(p + 32))
                                                       << 32;
}

__attribute__((target("avx2"))) size_t skip_to_markers_avx2(const char* data, size_t block,
                                                            size_t end, uint64_t& bits) {
  for (; block < end; block += 64) {
    if ((bits = commands_in_block_avx2(data + block)) != 0) return block;
  }
  return block;
}

#endif

}  // namespace

BlockReading block_reading() {
#if defined(__SSE2__)
  if (__builtin_cpu_supports("avx2")) return {&commands_in_block_avx2, &skip_to_markers_avx2};
  return {&marker_bits_sse2, &skip_to_markers_sse2};
#else
  return {nullptr, nullptr};  // blocks are read byte by byte
#endif
}

void MarkerFinder::advance(size_t base, size_t until) {
  load(base);
#if defined(__SSE2__)
  // Between commands the next marker is mostly in the next block; a longer run without one
  // (graphic data) is skipped in one call. Blocks that lie wholly below the limit need no
  // masking.
  const size_t whole_end = limit_ >= kBlock ? std::min(until, limit_ - kBlock + 1) : 0;
  if (mask_ != 0 || base + kBlock >= whole_end) return;
  uint64_t bits = 0;
  const size_t found = reading_.skip(job_.data(), base + kBlock, whole_end, bits);
  if (bits != 0 || found >= until) {
    block_ = bits != 0 ? found : found - kBlock;
    mask_ = bits;
    return;
  }
  load(found);
#endif
}

void MarkerFinder::load(size_t base) {
  block_ = base;
  const char* p = job_.data() + base;
  uint64_t bits = 0;
#if defined(__SSE2__)
  if (base + kBlock <= limit_) {
    bits = reading_.block(p);
  } else if (base + kBlock <= job_.size()) {
    bits = marker_bits_sse2(p);
  } else
#endif
  {
    const size_t count = std::min(kBlock, job_.size() - base);
    for (size_t i = 0; i < count; ++i) {
      if (p[i] == '^' || p[i] == '~') bits |= uint64_t{1} << i;
    }
  }
  if (limit_ - base < kBlock) bits &= (uint64_t{1} << (limit_ - base)) - 1;
  mask_ = bits;
}

}  // namespace brimtrace
