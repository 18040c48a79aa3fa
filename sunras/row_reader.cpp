// SPDX-License-Identifier: MIT
#include "sunras/row_reader.h"

#include <string.h>

#include <tsraster/kernel.h>
#include <tsraster/sunras.h>
#include "sunras/copy.h"

// SSE2 masks where the target has SSE2, unless the build asks for the
// scalar twin below: TS_CODEC_SCALAR, defined for the tests' second copy of
// the codec (sunras/CMakeLists.txt), so that the native suite runs both.
// With GCC or Clang on x86-64, an AVX2 form of the same path is chosen at
// run time where the processor has AVX2 and BMI2, unless the build asks
// for the SSE2 form alone (TS_CODEC_BASELINE, for the tests' third copy).
#if defined(__SSE2__) && !defined(TS_CODEC_SCALAR)
#define TS_CODEC_SSE2 1
#include <emmintrin.h>
#if defined(__GNUC__) && defined(__x86_64__) && !defined(TS_CODEC_BASELINE)
#define TS_CODEC_AVX2 1
#include <immintrin.h>
#endif
#endif

namespace sunras {
namespace {

// The block path of decode_run_row, for packets of a few bytes (8-bit
// photographs average 9 to 14 decoded bytes a packet), where a library call
// per packet costs more than its work. It goes through the input in blocks
// of 64 bytes, each with a bit mask of its escape bytes, made up to eight
// blocks ahead, so that a packet costs a bit search and a bit clear rather
// than a search of the bytes. A step takes the literal prefix before the
// next escape (one 64-byte move for up to 64 bytes, whatever its length; a
// span may begin in the block before) and the packet there (a run of up to
// 32 filled by one 32-byte store), and moves on to the next block after the
// last escape of one without a branch.
// Stores past what a step needs land where later steps write, or, near the
// row's end, in the 16 bytes of slack the loader leaves past every row.
constexpr uint32_t kWindow = 16;
constexpr uint32_t kBlock = 64;
// The path runs while this many bytes are buffered from a block's base:
// its reads end at base + 126 (a 64-byte move from src, which is at most the
// escape, at most base + 63; a second one, for a prefix past 64 bytes, from
// below the escape; 16 bytes from a run's value byte), so it never reads
// past the buffer and never takes its last byte, whose taking is the refill.
constexpr uint32_t kBlockPathBytes = 128;
// Runs longer than this go to the C library.
constexpr size_t kLongSpan = 64;

// The block path's functions are inlined into one loop per instruction set,
// which keeps its state in registers.
#if defined(__GNUC__)
#define TS_INLINE inline __attribute__((always_inline))
#else
#define TS_INLINE inline
#endif

// Index of the lowest set bit; `bits` is not 0.
TS_INLINE size_t lowest_bit(uint64_t bits) {
#if defined(__GNUC__)
  return static_cast<size_t>(__builtin_ctzll(static_cast<unsigned long long>(bits)));
#else
  size_t index = 0;
  while ((bits >> index & 1) == 0) ++index;
  return index;
#endif
}

// The instruction sets of the block path, each with the same operations:
// the escape mask of 64 bytes (bit i set where from[i] is the escape byte),
// a 16-byte and a 64-byte move, and 16 or 32 copies of a byte (given, or
// read from memory).

#if defined(TS_CODEC_SSE2)

struct Sse2 {
  static TS_INLINE uint64_t mask16(const uint8_t* from, __m128i escape) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
    return static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, escape)));
  }
  static TS_INLINE uint64_t escape_mask(const uint8_t* from) {
    const __m128i escape = _mm_set1_epi8(static_cast<char>(kEscape));
    return mask16(from, escape) | mask16(from + 16, escape) << 16 | mask16(from + 32, escape) << 32 |
           mask16(from + 48, escape) << 48;
  }
  static TS_INLINE void copy16(uint8_t* to, const uint8_t* from) { memcpy(to, from, kWindow); }
  static TS_INLINE void copy64(uint8_t* to, const uint8_t* from) {
    memcpy(to, from, kWindow);
    memcpy(to + 16, from + 16, kWindow);
    memcpy(to + 32, from + 32, kWindow);
    memcpy(to + 48, from + 48, kWindow);
  }
  static TS_INLINE void fill16(uint8_t* to, uint8_t value) {
    const long long pattern = static_cast<long long>(value * 0x0101010101010101ull);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to), _mm_set1_epi64x(pattern));
  }
  static TS_INLINE void fill32_at(uint8_t* to, const uint8_t* value) { fill32(to, *value); }
  static TS_INLINE void fill32(uint8_t* to, uint8_t value) {
    const long long pattern = static_cast<long long>(value * 0x0101010101010101ull);
    const __m128i copies = _mm_set1_epi64x(pattern);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to), copies);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 16), copies);
  }
};

#if defined(TS_CODEC_AVX2)
#define TS_AVX2 __attribute__((target("avx2,bmi,bmi2")))

struct Avx2 {
  static TS_AVX2 inline uint64_t mask32(const uint8_t* from, __m256i escape) {
    const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from));
    return static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(bytes, escape)));
  }
  static TS_AVX2 inline uint64_t escape_mask(const uint8_t* from) {
    const __m256i escape = _mm256_set1_epi8(static_cast<char>(kEscape));
    return mask32(from, escape) | mask32(from + 32, escape) << 32;
  }
  static TS_AVX2 inline void copy16(uint8_t* to, const uint8_t* from) { memcpy(to, from, kWindow); }
  static TS_AVX2 inline void copy64(uint8_t* to, const uint8_t* from) {
    const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from));
    const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + 32));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(to), low);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + 32), high);
  }
  static TS_AVX2 inline void fill16(uint8_t* to, uint8_t value) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to), _mm_set1_epi8(static_cast<char>(value)));
  }
  static TS_AVX2 inline void fill32(uint8_t* to, uint8_t value) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(to), _mm256_set1_epi8(static_cast<char>(value)));
  }
  static TS_AVX2 inline void fill32_at(uint8_t* to, const uint8_t* value) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(value));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(to), _mm256_broadcastb_epi8(bytes));
  }
};

#endif

#else

// Without vector instructions (the i686 build, other targets), eight bytes
// at a time: a byte is 0x80 exactly when its high bit is set and adding
// 0x7F to its low seven bits carries nothing into the high bit; the
// multiplication gathers the eight flags, byte i's into bit i.
struct Scalar {
  static TS_INLINE uint64_t mask8(const uint8_t* from) {
    constexpr uint64_t kLows = 0x7F7F7F7F7F7F7F7Full;
    uint64_t word = 0;
    for (uint32_t k = 0; k < 8; ++k) word |= uint64_t{from[k]} << (8 * k);
    const uint64_t flags = word & ~((word & kLows) + kLows) & ~kLows;
    return ((flags >> 7) * 0x0102040810204080ull) >> 56;
  }
  static TS_INLINE uint64_t escape_mask(const uint8_t* from) {
    uint64_t bits = 0;
    for (uint32_t k = 0; k < 8; ++k) bits |= mask8(from + 8 * k) << (8 * k);
    return bits;
  }
  static TS_INLINE void copy16(uint8_t* to, const uint8_t* from) { memcpy(to, from, kWindow); }
  static TS_INLINE void copy64(uint8_t* to, const uint8_t* from) { memcpy(to, from, kBlock); }
  static TS_INLINE void fill16(uint8_t* to, uint8_t value) {
    const uint64_t pattern = value * 0x0101010101010101ull;
    memcpy(to, &pattern, 8);
    memcpy(to + 8, &pattern, 8);
  }
  static TS_INLINE void fill32_at(uint8_t* to, const uint8_t* value) { fill32(to, *value); }
  static TS_INLINE void fill32(uint8_t* to, uint8_t value) {
    fill16(to, value);
    fill16(to + 16, value);
  }
};

#endif

// `count` bytes from `from` to `to` in 16-byte moves, the last reading and
// writing up to 15 bytes past.
template <class Isa>
TS_INLINE void copy_windows(uint8_t* to, const uint8_t* from, size_t count) {
  for (size_t done = 0; done < count; done += kWindow) Isa::copy16(to + done, from + done);
}

// `count` copies of `value` at `to`, in 16-byte stores (the last ending up to
// 15 bytes past) or, when long, by the C library.
template <class Isa>
TS_INLINE void fill_run(uint8_t* to, uint8_t value, size_t count) {
  Isa::fill16(to, value);
  if (count <= kWindow) return;
  if (count > kLongSpan) {
    memset(to + kWindow, value, count - kWindow);
    return;
  }
  for (size_t done = kWindow; done < count; done += kWindow) Isa::fill16(to + done, value);
}

// A hint that `condition` is seldom true, for the layout of the hot loop.
TS_INLINE bool unlikely(bool condition) {
#if defined(__GNUC__)
  return __builtin_expect(condition, 0) != 0;
#else
  return condition;
#endif
}

// Blocks masked at a time, ahead of the steps.
constexpr size_t kChunkBlocks = 8;

// Where the block path stands.
struct Blocks {
  const uint8_t* base;         // the block whose escapes `pending` holds
  const uint8_t* last_base;    // the last base with kBlockPathBytes buffered from it
  const uint8_t* buffer_last;  // the buffer's last byte, which this path never takes
  const uint8_t* src;          // the next byte to take: from base - 63 to base + 2
  uint8_t* dst;                // the next row byte
  uint64_t pending = 0;  // bit i: base[i] is an escape not passed yet (or a passed run's count or value byte)
  uint64_t next = 0;     // the mask of the block after base's
  size_t block = 0;      // base's block in masks
  size_t blocks = 0;     // the blocks masked
  uint64_t* masks = nullptr;  // kChunkBlocks + 2: the masks of the blocks from base - 64 * block on, then two of 0
  size_t run_left = 0;   // what is left of a run that filled the row
  uint8_t run_value = 0;
};

// Most bytes a literal prefix spans: from 63 bytes before the block to its
// last byte (the step that takes a block's last escape moves base on, so
// src lies at most 62 bytes before it, or 63 when the block between held
// only a run's count and value bytes).
constexpr size_t kPrefixMost = 2 * kBlock - 2;
// Unless near the row's end, a step stores below dst + prefix + 256 and
// dst + 128 and puts at most kPrefixMost + 256 bytes in the row.
constexpr size_t kStepMost = kPrefixMost + 256 + 3;

// Masks the blocks from base on: up to `most` of those buffered, and no
// more than the rest of the row can take (a packet of two bytes gives one
// at the least); false when none is buffered.
template <class Isa>
TS_INLINE bool mask_blocks(Blocks& w, const uint8_t* end, size_t most = kChunkBlocks) {
  if (w.base > w.last_base) return false;
  const size_t buffered = static_cast<size_t>(w.last_base - w.base) / kBlock + 1;
  const size_t wanted = static_cast<size_t>(end - w.dst) / (kBlock / 2) + 2;
  w.blocks = buffered < wanted ? buffered : wanted;
  if (w.blocks > most) w.blocks = most;
  for (size_t k = 0; k < w.blocks; ++k) w.masks[k] = Isa::escape_mask(w.base + k * kBlock);
  w.masks[w.blocks] = 0;
  w.masks[w.blocks + 1] = 0;
  w.block = 0;
  w.pending = w.masks[0];
  w.next = w.masks[1];
  return true;
}

// When base's block has no escape: past the masked blocks, the next ones'
// masks; otherwise a block without escapes, so the literal span from src
// reaches past it: the C library's search and copy take that, up to the next
// escape, the row's end or the byte before the buffer's last, and the blocks
// start again after it. False when fewer than kBlockPathBytes are buffered
// from the new base.
template <class Isa>
TS_INLINE bool next_blocks(Blocks& w, uint8_t* end) {
  if (w.block == w.blocks) return mask_blocks<Isa>(w, end);
  const size_t limit_row = static_cast<size_t>(end - w.dst);
  const size_t limit_buffer = static_cast<size_t>(w.buffer_last - w.src);
  const size_t limit = limit_row < limit_buffer ? limit_row : limit_buffer;
  const void* found = memchr(w.src, kEscape, limit);
  const size_t span = found ? static_cast<size_t>(static_cast<const uint8_t*>(found) - w.src) : limit;
  copy_span(w.dst, w.src, span);
  w.dst += span;
  w.src += span;
  w.base = w.src;
  return mask_blocks<Isa>(w, end, 2);
}

// One step of the block path: a literal prefix and the packet after it (or
// what next_blocks takes). False when the row is full or fewer than
// kBlockPathBytes are buffered. Unless kNearRowEnd, the row has room for
// kStepMost bytes and nothing is checked against its end.
template <class Isa, bool kNearRowEnd>
TS_INLINE bool block_step(Blocks& w, uint8_t* end) {
  if (unlikely(w.pending == 0)) return next_blocks<Isa>(w, end);
  const uint8_t* const escape = w.base + lowest_bit(w.pending);
  w.pending &= w.pending - 1;
  {
    // After a block's last escape, the next block, without a branch: the
    // number of packets a block holds follows the data, and a branch on it
    // would be mispredicted once a block.
    const uint64_t last = 0 - static_cast<uint64_t>(w.pending == 0);  // all ones then
    const size_t step = 0 - static_cast<size_t>(w.pending == 0);
    w.pending |= w.next & last;
    w.base += kBlock & step;
    w.block -= step;  // one more then
    w.next = w.masks[w.block + 1];
  }
  if (unlikely(escape < w.src)) return true;  // a passed run's count or value byte that is 0x80
  const size_t prefix = static_cast<size_t>(escape - w.src);
  if (!kNearRowEnd) {
    Isa::copy64(w.dst, w.src);
    if (unlikely(prefix > kBlock)) Isa::copy64(w.dst + kBlock, w.src + kBlock);
  } else {
    const size_t room = static_cast<size_t>(end - w.dst);
    if (prefix >= room) {  // the row ends inside the literal prefix
      copy_windows<Isa>(w.dst, w.src, room);
      w.src += room;
      w.dst = end;
      return false;
    }
    copy_windows<Isa>(w.dst, w.src, prefix);
  }
  w.dst += prefix;
  const uint8_t n = escape[1];
  if (unlikely(n == 0)) {
    *w.dst++ = kEscape;
    w.src = escape + 2;
    return true;
  }
  const size_t count = size_t{n} + 1;
  const uint8_t value = escape[2];
  w.src = escape + 3;
  if (kNearRowEnd) {
    const size_t room = static_cast<size_t>(end - w.dst);
    if (count >= room) {  // the run fills the row; its rest begins the next
      fill_run<Isa>(w.dst, value, room);
      w.dst = end;
      w.run_left = count - room;
      w.run_value = value;
      return false;
    }
    fill_run<Isa>(w.dst, value, count);
  } else {
    Isa::fill32_at(w.dst, escape + 2);
    if (unlikely(count > 2 * kWindow)) {
      if (count > kLongSpan) memset(w.dst + 2 * kWindow, value, count - 2 * kWindow);
      else Isa::fill32(w.dst + 2 * kWindow, value);
    }
  }
  w.dst += count;
  return true;
}

// The block path from w until the row is full or fewer than
// kBlockPathBytes are buffered. Works on a copy of w, which the compiler
// keeps in registers.
template <class Isa>
TS_INLINE void run_blocks(Blocks& state, uint8_t* end, uint8_t* near_end) {
  Blocks w = state;
  uint64_t masks[kChunkBlocks + 2];
  w.masks = masks;
  // Two blocks first (here and after a long literal span): long runs take
  // far fewer than eight before the row ends.
  bool going = mask_blocks<Isa>(w, end, 2);
  while (going && w.dst < near_end) going = block_step<Isa, false>(w, end);
  while (going && w.dst < end) going = block_step<Isa, true>(w, end);
  state = w;
}

#if defined(TS_CODEC_AVX2)
TS_AVX2 void run_blocks_avx2(Blocks& state, uint8_t* end, uint8_t* near_end) {
  run_blocks<Avx2>(state, end, near_end);
}
#endif

}  // namespace

bool RowReader::wide_vectors() noexcept {
#if defined(TS_CODEC_AVX2)
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2");
#else
  return false;
#endif
}

void RowReader::begin() noexcept {
  wide_ = wide_vectors();
  position_ = 0;
  refill();
}

void RowReader::refill() noexcept {
  // The count is the buffer size, which the loader took from a positive
  // int32_t, so it converts back without loss.
  int32_t got = krnRead(file_, buffer_, static_cast<int32_t>(size_));
  if (got < 0) got = 0;
  const uint32_t filled = static_cast<uint32_t>(got) < size_ ? static_cast<uint32_t>(got) : size_;
  if (filled < size_) memset(buffer_ + filled, 0, size_ - filled);
  position_ = 0;
}

void RowReader::read_plain_row(uint8_t* row, size_t length) noexcept {
  size_t done = 0;
  while (done < length) {
    const size_t avail = size_ - position_;
    const size_t span = avail < length - done ? avail : length - done;
    copy_span(row + done, buffer_ + position_, span);
    done += span;
    position_ += static_cast<uint32_t>(span);
    if (position_ == size_) refill();
  }
}

void RowReader::emit_run(uint8_t* row, size_t length, size_t* filled, size_t count,
                         uint8_t value) noexcept {
  const size_t room = length - *filled;
  const size_t take = count < room ? count : room;
  memset(row + *filled, value, take);
  *filled += take;
  run_left_ = count - take;
  run_value_ = value;
}

void RowReader::decode_run_row(uint8_t* row, size_t length) noexcept {
  size_t filled = 0;
  if (run_left_ != 0) emit_run(row, length, &filled, run_left_, run_value_);

  while (filled < length) {
    const uint32_t avail = size_ - position_;
    if (avail >= kBlockPathBytes) {
      filled = decode_blocks(row, length, filled);
      continue;
    }
    if (avail > kMaxPacketBytes) {
      // Packet path: the buffer holds more than one worst-case packet, so no
      // packet taken here consumes the buffer's last byte and no refill is due.
      const uint8_t* src = buffer_ + position_;
      if (src[0] != kEscape) {
        // A literal span, up to the next escape, the row's end, or the byte
        // before the buffer's last (which the byte path takes).
        const size_t limit_row = length - filled;
        const size_t limit = limit_row < avail - 1 ? limit_row : avail - 1;
        const void* escape = memchr(src, kEscape, limit);
        const size_t span = escape ? static_cast<size_t>(static_cast<const uint8_t*>(escape) - src) : limit;
        copy_span(row + filled, src, span);
        filled += span;
        skip_within(static_cast<uint32_t>(span));
      } else if (src[1] == 0) {
        row[filled++] = kEscape;
        skip_within(2);
      } else {
        const size_t count = size_t{src[1]} + 1;
        const uint8_t value = src[2];
        skip_within(3);
        emit_run(row, length, &filled, count, value);
      }
      continue;
    }
    // Byte path near the buffer's end: one byte at a time, refilling the
    // moment the last buffered byte is taken, so a packet may straddle it.
    const uint8_t byte = next_byte();
    if (byte != kEscape) {
      row[filled++] = byte;
      continue;
    }
    const uint8_t n = next_byte();
    if (n == 0) {
      row[filled++] = kEscape;
      continue;
    }
    const uint8_t value = next_byte();
    emit_run(row, length, &filled, size_t{n} + 1, value);
  }
}

size_t RowReader::decode_blocks(uint8_t* row, size_t length, size_t filled) noexcept {
  uint8_t* const end = row + length;
  const uint8_t* const start = buffer_ + position_;
  Blocks w{start, buffer_ + size_ - kBlockPathBytes, buffer_ + size_ - 1, start, row + filled};
  uint8_t* const near_end = length > kStepMost ? end - kStepMost : row;
#if defined(TS_CODEC_AVX2)
  if (wide_) run_blocks_avx2(w, end, near_end);
  else run_blocks<Sse2>(w, end, near_end);
#elif defined(TS_CODEC_SSE2)
  run_blocks<Sse2>(w, end, near_end);
#else
  run_blocks<Scalar>(w, end, near_end);
#endif
  if (w.run_left != 0) {
    run_left_ = w.run_left;
    run_value_ = w.run_value;
  }
  position_ = static_cast<uint32_t>(w.src - buffer_);
  return static_cast<size_t>(w.dst - row);
}

}  // namespace sunras
