// SPDX-License-Identifier: MIT
#include "host/byte_run_encode.h"


#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <tsraster/sunras.h>
#include "pixels/simd.h"

namespace tsraster {
namespace detail {
namespace {

#if defined(__SSE2__)
__m128i load16(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// How many bytes from `at` equal row[at], at most 256 and the row's end:
// sixteen compared a step, the rest one by one.
size_t run_length(const uint8_t* row, size_t at, size_t length) {
  const uint8_t value = row[at];
  const __m128i wanted = _mm_set1_epi8(static_cast<char>(value));
  size_t run = 1;
  while (run + 16 <= 256 && at + run + 16 <= length) {
    const unsigned same = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(load16(row + at + run), wanted)));
    if (same != 0xFFFF) return run + static_cast<unsigned>(__builtin_ctz(~same));
    run += 16;
  }
  while (at + run < length && run < 256 && row[at + run] == value) ++run;
  return run;
}

// The packets of encode_row. A byte that is not the escape and does not
// start three equal bytes is written by encode_row as it is, whatever came before (its choice at each byte depends only on the
// bytes from there on). So sixteen such bytes are copied in one store, found
// by comparing the row with itself shifted by one and two; a byte that
// starts a run or is the escape is left to the packet code, which is
// encode_row's own.
//
// Where the row goes on for 34 bytes or more, a step takes every packet of
// its 16 bytes from the step's masks: equal-to-next bits give a run's length
// when it ends inside the step (at most 16, far below 256), and the next stop
// is the next set bit, so the packets of a step form no chain of loads; a run
// that reaches the step's last byte is measured on by run_length, and the
// next step starts after it. Each store there writes 16 bytes at `written`
// <= 2 * (at + 15), and at + 34 <= length keeps that within the 2 * length
// bytes of `out`.
size_t encode_wide(const uint8_t* row, size_t length, uint8_t* out) {
  const __m128i escape = _mm_set1_epi8(static_cast<char>(sunras::kEscape));
  size_t at = 0;
  size_t written = 0;
  while (at < length) {
    while (at + 34 <= length) {
      const uint8_t* p = row + at;
      const __m128i a = load16(p);
      const __m128i b = load16(p + 1);
      const __m128i c = load16(p + 2);
      const unsigned next_same = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(a, b)));
      const unsigned then_same = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(b, c)));
      const unsigned stops = (next_same & then_same) | static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(a, escape)));
      size_t pos = 0;
      while (pos < 16) {
        // The literal bytes up to the next stop, copied as they are.
        const unsigned ahead = stops >> pos;
        const size_t stop = ahead == 0 ? 16 : pos + static_cast<unsigned>(__builtin_ctz(ahead));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + written), load16(p + pos));
        written += stop - pos;
        pos = stop;
        if (pos == 16) break;
        // Bytes equal to the one at `pos`, from it on; the step's bits end at 16.
        const unsigned same = static_cast<unsigned>(__builtin_ctz(~(next_same >> pos)));
        // A run that reaches past the step is measured on (at least two bytes:
        // a packet either way).
        const size_t run = pos + same >= 16 ? run_length(row, at + pos, length) : same + 1;
        out[written] = sunras::kEscape;
        if (run == 1) {  // an escape alone: 0x80 0x00
          out[written + 1] = 0;
          written += 2;
        } else {  // a run of three or more, or of two escapes
          out[written + 1] = static_cast<uint8_t>(run - 1);
          out[written + 2] = p[pos];
          written += 3;
        }
        pos += run;
      }
      at += pos;
    }
    // The store writes 16 bytes: room enough, since written <= 2 * at and
    // at + 18 <= length leave more than 16 of the 2 * length bytes of `out`.
    while (at + 18 <= length) {
      const __m128i a = load16(row + at);
      const __m128i b = load16(row + at + 1);
      const __m128i c = load16(row + at + 2);
      const __m128i stops = _mm_or_si128(_mm_and_si128(_mm_cmpeq_epi8(a, b), _mm_cmpeq_epi8(b, c)),
                                         _mm_cmpeq_epi8(a, escape));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + written), a);
      const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(stops));
      if (mask == 0) {
        at += 16;
        written += 16;
        continue;
      }
      const unsigned plain = static_cast<unsigned>(__builtin_ctz(mask));
      at += plain;
      written += plain;
      break;
    }
    if (at >= length) break;
    // One packet, as encode_row writes it.
    const uint8_t value = row[at];
    const size_t run = run_length(row, at, length);
    if (run >= 3 || (run == 2 && value == sunras::kEscape)) {
      out[written++] = sunras::kEscape;
      out[written++] = static_cast<uint8_t>(run - 1);
      out[written++] = value;
    } else {
      for (size_t k = 0; k < run; ++k) {
        out[written++] = value;
        if (value == sunras::kEscape) out[written++] = 0;
      }
    }
    at += run;
  }
  return written;
}
#endif

}  // namespace

size_t encode_row(const uint8_t* row, size_t length, uint8_t* out) {
#if defined(__SSE2__)
  static const bool wide = !pixels::scalar_forced();
  if (wide) return encode_wide(row, length, out);
#endif
  return sunras::encode_row(row, length, out);
}

}  // namespace detail
}  // namespace tsraster
