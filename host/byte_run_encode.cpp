// SPDX-License-Identifier: MIT
#include "host/byte_run_encode.h"


#if defined(__SSE2__)
#include <emmintrin.h>
#if defined(__x86_64__)
#include <immintrin.h>
#endif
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

// The byte masks of a step of `kWidth` bytes at `p`, bit i for byte i:
// `next_same`, byte i equals byte i + 1; `stops`, byte i starts three equal
// bytes or is the escape. `copy` stores the step's bytes. Each level's
// functions carry its target and are inlined into its encoder (flatten).
struct Sse2Step {
  using Mask = uint32_t;
  static constexpr size_t kWidth = 16;
  static void masks(const uint8_t* p, Mask* next_same, Mask* stops) {
    const __m128i a = load16(p), b = load16(p + 1), c = load16(p + 2);
    const Mask same = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(a, b)));
    const Mask then = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(b, c)));
    const __m128i escape = _mm_set1_epi8(static_cast<char>(sunras::kEscape));
    *next_same = same;
    *stops = (same & then) | static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(a, escape)));
  }
  static void copy(uint8_t* out, const uint8_t* p) { _mm_storeu_si128(reinterpret_cast<__m128i*>(out), load16(p)); }
};

#if defined(__x86_64__)
struct Avx2Step {
  using Mask = uint32_t;
  static constexpr size_t kWidth = 32;
  __attribute__((target("avx2"))) static __m256i load(const uint8_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  }
  __attribute__((target("avx2"))) static void masks(const uint8_t* p, Mask* next_same, Mask* stops) {
    const __m256i a = load(p), b = load(p + 1), c = load(p + 2);
    const Mask same = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(a, b)));
    const Mask then = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(b, c)));
    const __m256i escape = _mm256_set1_epi8(static_cast<char>(sunras::kEscape));
    *next_same = same;
    *stops = (same & then) | static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(a, escape)));
  }
  __attribute__((target("avx2"))) static void copy(uint8_t* out, const uint8_t* p) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), load(p));
  }
};

#define TS_AVX512 "avx512f,avx512bw"
struct Avx512Step {
  using Mask = uint64_t;
  static constexpr size_t kWidth = 64;
  __attribute__((target(TS_AVX512))) static void masks(const uint8_t* p, Mask* next_same, Mask* stops) {
    const __m512i a = _mm512_loadu_si512(p), b = _mm512_loadu_si512(p + 1), c = _mm512_loadu_si512(p + 2);
    const Mask same = _mm512_cmpeq_epi8_mask(a, b);
    *next_same = same;
    *stops = (same & _mm512_cmpeq_epi8_mask(b, c)) |
             _mm512_cmpeq_epi8_mask(a, _mm512_set1_epi8(static_cast<char>(sunras::kEscape)));
  }
  __attribute__((target(TS_AVX512))) static void copy(uint8_t* out, const uint8_t* p) {
    _mm512_storeu_si512(out, _mm512_loadu_si512(p));
  }
};
#endif

// The packets of encode_row. A byte that is not the escape and does not
// start three equal bytes is written by encode_row as it is, whatever came
// before (its choice at each byte depends only on the bytes from there on).
// So such bytes are copied a step at a time, found by comparing the row with
// itself shifted by one and two; a byte that starts a run or is the escape
// starts a packet, which is encode_row's own.
//
// Where the row goes on for 2 * W + 2 bytes or more (W = Step::kWidth), a
// step takes every packet of its W bytes from the step's masks: equal-to-next
// bits give a run's length when it ends inside the step (at most 64, far
// below 256), and the next stop is the next set bit, so the packets of a step
// form no chain of loads; a run that reaches the step's last byte is measured
// on by run_length, and the next step starts after it. Each store there
// writes W bytes at `written` <= 2 * (at + W - 1), and at + 2 * W + 2 <=
// length keeps that within the 2 * length bytes of `out`. Wider steps are
// faster although the packets are the same: a photograph-like 8192 x 8192
// PGM encodes in 55 ms in 16-byte steps, 39 in 32-byte and 32 in 64-byte ones.
template <class Step>
size_t encode_steps(const uint8_t* row, size_t length, uint8_t* out) {
  using Mask = typename Step::Mask;
  constexpr size_t W = Step::kWidth;
  const __m128i escape = _mm_set1_epi8(static_cast<char>(sunras::kEscape));
  size_t at = 0;
  size_t written = 0;
  while (at < length) {
    while (at + 2 * W + 2 <= length) {
      const uint8_t* p = row + at;
      Mask next_same, stops;
      Step::masks(p, &next_same, &stops);
      size_t pos = 0;
      while (pos < W) {
        // The literal bytes up to the next stop, copied as they are.
        const Mask ahead = stops >> pos;
        const size_t stop = ahead == 0 ? W : pos + static_cast<unsigned>(__builtin_ctzll(ahead));
        Step::copy(out + written, p + pos);
        written += stop - pos;
        pos = stop;
        if (pos == W) break;
        // Bytes equal to the one at `pos`, from it on; the step's bits end at W.
        const Mask unequal = ~(next_same >> pos);
        const size_t same = unequal == 0 ? W : static_cast<unsigned>(__builtin_ctzll(unequal));
        // A run that reaches past the step is measured on (at least two bytes:
        // a packet either way).
        const size_t run = pos + same >= W ? run_length(row, at + pos, length) : same + 1;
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

// Each level's encoder, with every call above inlined into it under its target.
__attribute__((flatten)) size_t encode_sse2(const uint8_t* row, size_t length, uint8_t* out) {
  return encode_steps<Sse2Step>(row, length, out);
}
#if defined(__x86_64__)
__attribute__((target("avx2"), flatten)) size_t encode_avx2(const uint8_t* row, size_t length, uint8_t* out) {
  return encode_steps<Avx2Step>(row, length, out);
}
__attribute__((target(TS_AVX512), flatten)) size_t encode_avx512(const uint8_t* row, size_t length, uint8_t* out) {
  return encode_steps<Avx512Step>(row, length, out);
}
#endif
#endif

}  // namespace

std::vector<RowEncoder> row_encoders() {
  std::vector<RowEncoder> levels{{"scalar", sunras::encode_row}};
#if defined(__SSE2__)
  levels.push_back({"SSE2", encode_sse2});
#if defined(__x86_64__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) levels.push_back({"AVX2", encode_avx2});
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw")) levels.push_back({"AVX-512", encode_avx512});
#endif
#endif
  return levels;
}

size_t encode_row(const uint8_t* row, size_t length, uint8_t* out) {
  static const EncodeRowFn chosen = pixels::scalar_forced() ? sunras::encode_row : row_encoders().back().encode;
  return chosen(row, length, out);
}

}  // namespace detail
}  // namespace tsraster
