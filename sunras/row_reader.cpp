// SPDX-License-Identifier: MIT
#include "sunras/row_reader.h"

#include <string.h>

#include <tsraster/kernel.h>
#include <tsraster/sunras.h>
#include "sunras/copy.h"

// SSE2 masks where the target has SSE2, unless the build asks for the
// scalar twin below: TS_CODEC_SCALAR, defined for the tests' second copy of
// the codec (sunras/CMakeLists.txt), so that the native suite runs both.
#if defined(__SSE2__) && !defined(TS_CODEC_SCALAR)
#define TS_CODEC_SSE2 1
#include <emmintrin.h>
#endif

namespace sunras {
namespace {

// The window path of decode_run_row, for packets of a few bytes (8-bit
// photographs average 9 to 14 decoded bytes a packet), where a library call
// per packet costs more than its work. It finds escape bytes through bit masks of the
// input, 64 bytes from a base and the 32 after them, so that consecutive
// packets cost a bit search and a bit clear each rather than a load, a
// compare and a search. Each step takes a literal prefix (the bytes before
// the next escape, up to 32) and, when an escape ends it, the packet there:
// it copies the prefix as two 16-byte moves and fills a run of up to 16 with
// one 16-byte store, whatever the packets need of them. A step starts within
// 32 bytes of the base and takes at most 34 bytes, and the path runs only
// while the 96 masked bytes are buffered, so it never reads past the buffer
// and never takes its last byte, whose taking is the refill.
constexpr uint32_t kWindow = 16;
constexpr uint32_t kWindowPathBytes = 96;
// Literal spans and runs longer than this go to the C library.
constexpr size_t kLongSpan = 64;

#if defined(TS_CODEC_SSE2)

// Bit i set where from[i] is the escape byte, i from 0 to 31.
inline uint64_t escape_mask32(const uint8_t* from) {
  const __m128i escape = _mm_set1_epi8(static_cast<char>(kEscape));
  const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
  const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 16));
  const uint32_t low_bits = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(low, escape)));
  const uint32_t high_bits = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(high, escape)));
  return uint64_t{low_bits} | uint64_t{high_bits} << 16;
}

// Sixteen copies of `value` at `to`.
inline void fill_window(uint8_t* to, uint8_t value) {
  const long long pattern = static_cast<long long>(value * 0x0101010101010101ull);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(to), _mm_set1_epi64x(pattern));
}

#else

// The same without vector instructions (the i686 build, other targets),
// eight bytes at a time: a byte is 0x80 exactly when its high bit is set and
// adding 0x7F to its low seven bits carries nothing into the high bit; the
// multiplication gathers the eight flags, byte i's into bit i.
inline uint64_t escape_mask8(const uint8_t* from) {
  constexpr uint64_t kLows = 0x7F7F7F7F7F7F7F7Full;
  uint64_t word = 0;
  for (uint32_t k = 0; k < 8; ++k) word |= uint64_t{from[k]} << (8 * k);
  const uint64_t flags = word & ~((word & kLows) + kLows) & ~kLows;
  return ((flags >> 7) * 0x0102040810204080ull) >> 56;
}

inline uint64_t escape_mask32(const uint8_t* from) {
  return escape_mask8(from) | escape_mask8(from + 8) << 8 | escape_mask8(from + 16) << 16 |
         escape_mask8(from + 24) << 24;
}

inline void fill_window(uint8_t* to, uint8_t value) {
  const uint64_t pattern = value * 0x0101010101010101ull;
  memcpy(to, &pattern, 8);
  memcpy(to + 8, &pattern, 8);
}

#endif

// Index of the lowest set bit; `bits` is not 0.
inline uint32_t lowest_bit(uint64_t bits) {
#if defined(__GNUC__)
  return static_cast<uint32_t>(__builtin_ctzll(bits));
#else
  uint32_t index = 0;
  while ((bits >> index & 1) == 0) ++index;
  return index;
#endif
}

inline void copy_window(uint8_t* to, const uint8_t* from) { memcpy(to, from, kWindow); }

// `count` copies of `value` at `to`, in 16-byte stores (the last ending up to
// 15 bytes past) or, when long, by the C library.
inline void fill_run(uint8_t* to, uint8_t value, size_t count) {
  fill_window(to, value);
  if (count <= kWindow) return;
  if (count > kLongSpan) {
    memset(to + kWindow, value, count - kWindow);
    return;
  }
  for (size_t done = kWindow; done < count; done += kWindow) fill_window(to + done, value);
}

// A hint that `condition` is seldom true, for the layout of the hot loop.
inline bool unlikely(bool condition) {
#if defined(__GNUC__)
  return __builtin_expect(condition, 0) != 0;
#else
  return condition;
#endif
}

// Where the window path stands. Its steps are inlined into one function, so
// the compiler keeps all of it in registers.
struct Windows {
  const uint8_t* base;         // the masks' first byte
  const uint8_t* last_base;    // the last base with 96 bytes buffered from it
  const uint8_t* buffer_last;  // the buffer's last byte, which this path never takes
  uint8_t* dst;                // the next row byte
  uint64_t pending = 0;  // bit i: base[i] is an escape not passed yet (or, below at, a passed run's N or V byte)
  uint64_t ahead = 0;    // bit i: base[64 + i] is an escape
  uint32_t at = 0;       // the next byte to take is base[at]; below 32 between steps
  size_t run_left = 0;   // what is left of a run that filled the row
  uint8_t run_value = 0;

  // Masks from base + at; false when fewer than 96 bytes are left there.
  bool restart() {
    base += at;
    at = 0;
    if (base > last_base) return false;
    pending = escape_mask32(base) | escape_mask32(base + 32) << 32;
    ahead = escape_mask32(base + 64);
    return true;
  }

  // Moves the base on by 32 bytes once a step has passed them (twice after
  // a packet at the end of a 32-byte prefix); false when fewer than 96 bytes
  // are left from the new base.
  bool slide() {
    if (at < 32) return true;
    do {
      base += 32;
      at -= 32;
      if (unlikely(base > last_base)) return false;
      pending = pending >> 32 | ahead << 32;
      ahead = escape_mask32(base + 64);
    } while (unlikely(at >= 32));
    return true;
  }
};

// The longest literal prefix a step copies, as two 16-byte moves, and the
// most bytes one step puts in the row: a prefix of up to 31 and a run of up
// to 256.
constexpr uint32_t kPrefixMost = 2 * kWindow;
constexpr size_t kStepMost = kPrefixMost - 1 + 256;

// One step of the window path; false when the row is full or fewer than 96
// bytes are buffered. Unless kNearRowEnd, the row has room for kStepMost
// bytes and nothing is checked against its end.
template <bool kNearRowEnd>
inline bool window_step(Windows& w, uint8_t* end) {
  uint32_t escape = lowest_bit(w.pending | uint64_t{1} << 63);
  while (unlikely(escape < w.at)) {  // a passed run's N or V byte that is 0x80
    w.pending &= w.pending - 1;
    escape = lowest_bit(w.pending | uint64_t{1} << 63);
  }
  // No escape in base[at..62] shows as one at 63, at least 32 bytes on.
  const uint32_t prefix = escape - w.at;
  const size_t room = static_cast<size_t>(end - w.dst);
  // Near the row's end the second move is made only where the row buffer's
  // 16 bytes of slack hold it.
  copy_window(w.dst, w.base + w.at);
  if (!kNearRowEnd || room > kWindow) copy_window(w.dst + kWindow, w.base + w.at + kWindow);
  if (unlikely(prefix >= kPrefixMost)) {  // 32 literal bytes
    if (kNearRowEnd && room <= kPrefixMost) {
      w.at += static_cast<uint32_t>(room);
      w.dst = end;
      return false;
    }
    w.at += kPrefixMost;
    w.dst += kPrefixMost;
    if (room - kPrefixMost <= kLongSpan) return w.slide();
    // A long span: the C library's search and copy take it, up to the row's
    // end or the byte before the buffer's last, and the masks start again
    // after it.
    const uint8_t* const src = w.base + w.at;
    const size_t limit_buffer = static_cast<size_t>(w.buffer_last - src);
    const size_t limit = room - kPrefixMost < limit_buffer ? room - kPrefixMost : limit_buffer;
    const void* found = memchr(src, kEscape, limit);
    const size_t span = found ? static_cast<size_t>(static_cast<const uint8_t*>(found) - src) : limit;
    copy_span(w.dst, src, span);
    w.dst += span;
    w.at += static_cast<uint32_t>(span);
    return w.restart();
  }
  if (kNearRowEnd && prefix >= room) {  // the row ends inside the literal prefix
    w.at += static_cast<uint32_t>(room);
    w.dst = end;
    return false;
  }
  w.dst += prefix;
  w.pending &= w.pending - 1;
  const uint8_t n = w.base[escape + 1];
  if (unlikely(n == 0)) {
    *w.dst++ = kEscape;
    w.at = escape + 2;
    return w.slide();
  }
  const size_t count = size_t{n} + 1;
  const uint8_t value = w.base[escape + 2];
  w.at = escape + 3;
  if (kNearRowEnd && count >= room - prefix) {  // the run fills the row; its rest begins the next
    fill_run(w.dst, value, room - prefix);
    w.dst = end;
    w.run_left = count - (room - prefix);
    w.run_value = value;
    return false;
  }
  fill_run(w.dst, value, count);
  w.dst += count;
  return w.slide();
}

}  // namespace

void RowReader::begin() noexcept {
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
    if (avail >= kWindowPathBytes) {
      filled = decode_windows(row, length, filled);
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

size_t RowReader::decode_windows(uint8_t* row, size_t length, size_t filled) noexcept {
  // Bytes stored past a packet are overwritten by the next step or lie in
  // the row buffer's slack past `length`.
  uint8_t* const end = row + length;
  Windows w{buffer_ + position_, buffer_ + size_ - kWindowPathBytes, buffer_ + size_ - 1, row + filled};
  bool going = w.restart();
  uint8_t* const near_end = length > kStepMost ? end - kStepMost : row;
  while (going && w.dst < near_end) going = window_step<false>(w, end);
  while (going && w.dst < end) going = window_step<true>(w, end);
  if (w.run_left != 0) {
    run_left_ = w.run_left;
    run_value_ = w.run_value;
  }
  position_ = static_cast<uint32_t>(w.base + w.at - buffer_);
  return static_cast<size_t>(w.dst - row);
}

}  // namespace sunras
