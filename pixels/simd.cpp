// SPDX-License-Identifier: MIT
// The pixel layer's one place for vector instructions: the SSSE3 kernels and
// AVX-512 VBMI ones, each built for its target alone, and the choice among
// them, made once. In the WebAssembly build (-msimd128 -mssse3) the SSSE3
// kernels are compiled to wasm SIMD through emscripten's SSSE3 headers.
#include "pixels/simd.h"

#include <stdlib.h>
#include <string.h>

#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#define TS_PIXELS_X86 1
#define TS_PIXELS_SSSE3 1
#define TS_TARGET_SSSE3 __attribute__((target("ssse3")))
#include <tmmintrin.h>
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#elif defined(__wasm_simd128__) && defined(__SSSE3__)
// Every engine that runs the module runs wasm SIMD, so these are not chosen
// at run time.
#define TS_PIXELS_SSSE3 1
#define TS_TARGET_SSSE3
#include <tmmintrin.h>
#endif

namespace tsraster {
namespace pixels {

bool scalar_forced() {
  // TSRASTER_SCALAR=1 in the environment forces the scalar twins of every
  // vector path, so that the tests can run them on whole rows
  // (docs/tests.md). Read once: the choice holds for the process.
  static const bool forced = [] {
    const char* value = getenv("TSRASTER_SCALAR");
    return value != nullptr && strcmp(value, "1") == 0;
  }();
  return forced;
}

namespace {

// The scalar choice: no pixels done here, all left to the plain loops.
uint32_t swap3_none(const uint8_t*, uint8_t*, uint32_t) { return 0; }
uint32_t shuffle_none(const int*, const uint8_t*, const uint8_t*, uint8_t*, uint32_t) { return 0; }
uint32_t lookup3_none(const uint8_t*, const uint8_t*, uint8_t*, uint32_t) { return 0; }

#if defined(TS_PIXELS_SSSE3)
// Five pixels a step with one byte shuffle: 16 bytes are loaded and stored,
// 15 of them pixels, so a step needs a pixel of slack after it in both rows.
TS_TARGET_SSSE3 uint32_t swap3_ssse3(const uint8_t* in, uint8_t* out, uint32_t width) {
  const __m128i order = _mm_setr_epi8(2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 14, 13, 12, 15);
  uint32_t i = 0;
  for (; i + 6 <= width; i += 5, in += 15, out += 15) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(v, order));
  }
  return i;
}
#endif

#if defined(TS_PIXELS_X86) && defined(__x86_64__)
// 21 pixels a step with one byte permutation across 64 bytes (AVX-512
// VBMI): 63 of the 64 bytes loaded and stored are pixels, so a step needs a
// pixel of slack after it in both rows. 0.09 against 0.19 ns a pixel for
// five a step on 4096-pixel rows.
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) uint32_t swap3_vbmi(const uint8_t* in, uint8_t* out,
                                                                            uint32_t width) {
  alignas(64) uint8_t order[64];
  for (uint32_t b = 0; b < 63; ++b) order[b] = static_cast<uint8_t>(b / 3 * 3 + 2 - b % 3);
  order[63] = 63;
  const __m512i permute = _mm512_load_si512(order);
  // The zero-masked form: the plain one leaves GCC 12 warning of an undefined operand.
  uint32_t i = 0;
  for (; i + 22 <= width; i += 21, in += 63, out += 63)
    _mm512_storeu_si512(out, _mm512_maskz_permutexvar_epi8(~__mmask64{0}, permute, _mm512_loadu_si512(in)));
  return i;
}

// Palette lookup, 64 pixels a step: each plane of the table is four
// registers, looked up as two 128-byte halves (vpermi2b) chosen by the
// index's high bit; the three planes are then interleaved into 192 bytes of
// pixels, two permutations a store.
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) uint32_t lookup3_vbmi(const uint8_t* planes, const uint8_t* in,
                                                                             uint8_t* out, uint32_t width) {
  __m512i table[3][4];
  for (uint32_t j = 0; j < 3; ++j) {
    for (uint32_t q = 0; q < 4; ++q) table[j][q] = _mm512_loadu_si512(planes + 256 * j + 64 * q);
  }
  // For output register k, byte o is byte c = g % 3 of pixel g / 3 (g = 64 k + o):
  // first from planes 0 and 1 (pick[k]), then plane 2 where c is 2 (last[k], under mask[k]).
  alignas(64) uint8_t pick_bytes[3][64];
  alignas(64) uint8_t last_bytes[3][64];
  __mmask64 mask[3] = {0, 0, 0};
  for (uint32_t k = 0; k < 3; ++k) {
    for (uint32_t o = 0; o < 64; ++o) {
      const uint32_t g = 64 * k + o, pixel = g / 3, c = g % 3;
      pick_bytes[k][o] = static_cast<uint8_t>(c == 1 ? 64 + pixel : pixel);
      last_bytes[k][o] = static_cast<uint8_t>(pixel);
      if (c == 2) mask[k] |= __mmask64{1} << o;
    }
  }
  __m512i pick[3], last[3];
  for (uint32_t k = 0; k < 3; ++k) {
    pick[k] = _mm512_load_si512(pick_bytes[k]);
    last[k] = _mm512_load_si512(last_bytes[k]);
  }
  uint32_t i = 0;
  for (; i + 64 <= width; i += 64, in += 64, out += 192) {
    const __m512i index = _mm512_loadu_si512(in);
    const __mmask64 high = _mm512_movepi8_mask(index);
    __m512i plane[3];
    for (uint32_t j = 0; j < 3; ++j) {
      const __m512i low_half = _mm512_permutex2var_epi8(table[j][0], index, table[j][1]);
      const __m512i high_half = _mm512_permutex2var_epi8(table[j][2], index, table[j][3]);
      plane[j] = _mm512_mask_blend_epi8(high, low_half, high_half);
    }
    for (uint32_t k = 0; k < 3; ++k) {
      const __m512i two = _mm512_permutex2var_epi8(plane[0], pick[k], plane[1]);
      _mm512_storeu_si512(out + 64 * k, _mm512_mask_permutexvar_epi8(two, mask[k], last[k], plane[2]));
    }
  }
  return i;
}

// 4-byte pixels to 3-byte ones, 64 a step: each of the three 64-byte stores
// takes its bytes from two neighbouring input registers (vpermi2b), and fill
// bytes are blended in.
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) uint32_t shuffle_4_3_vbmi(const int* source, const uint8_t* fill,
                                                                                 const uint8_t* in, uint8_t* out,
                                                                                 uint32_t width) {
  // Output register k, byte o: byte j = g % 3 of pixel g / 3 (g = 64 k + o),
  // input byte 4 * pixel + source[j], which lies in input register k or k + 1.
  alignas(64) uint8_t pick_bytes[3][64];
  alignas(64) uint8_t fill_bytes[3][64] = {};
  __mmask64 filled[3] = {0, 0, 0};
  for (uint32_t k = 0; k < 3; ++k) {
    for (uint32_t o = 0; o < 64; ++o) {
      const uint32_t g = 64 * k + o, pixel = g / 3, j = g % 3;
      const int s = source[j];
      pick_bytes[k][o] = 0;
      if (s < 0) {
        filled[k] |= __mmask64{1} << o;
        fill_bytes[k][o] = fill[j];
      } else {
        pick_bytes[k][o] = static_cast<uint8_t>(4 * pixel + static_cast<uint32_t>(s) - 64 * k);
      }
    }
  }
  __m512i pick[3], fills[3];
  for (uint32_t k = 0; k < 3; ++k) {
    pick[k] = _mm512_load_si512(pick_bytes[k]);
    fills[k] = _mm512_load_si512(fill_bytes[k]);
  }
  uint32_t i = 0;
  for (; i + 64 <= width; i += 64, in += 256, out += 192) {
    __m512i v[4];
    for (uint32_t q = 0; q < 4; ++q) v[q] = _mm512_loadu_si512(in + 64 * q);
    for (uint32_t k = 0; k < 3; ++k) {
      const __m512i bytes = _mm512_permutex2var_epi8(v[k], pick[k], v[k + 1]);
      _mm512_storeu_si512(out + 64 * k, _mm512_mask_blend_epi8(filled[k], bytes, fills[k]));
    }
  }
  return i;
}
#endif

#if defined(TS_PIXELS_SSSE3)
// Byte shuffles between 3- and 4-byte pixels, with fill bytes: one pshufb a
// step (zeroed lanes for the fill bytes, which are then or'ed in). A step
// moves `Per` pixels, loading and storing 16 bytes, so it runs only while
// both lie inside the rows.
template <uint32_t In, uint32_t Out>
TS_TARGET_SSSE3 uint32_t shuffle_ssse3(const int* source, const uint8_t* fill, const uint8_t* in, uint8_t* out,
                                       uint32_t width) {
  constexpr uint32_t Per = (16 / In < 16 / Out) ? 16 / In : 16 / Out;
  alignas(16) uint8_t order[16];
  alignas(16) uint8_t filled[16] = {};
  memset(order, 0x80, sizeof order);
  for (uint32_t p = 0; p < Per; ++p) {
    for (uint32_t j = 0; j < Out; ++j) {
      const int s = source[j];
      if (s >= 0) order[p * Out + j] = static_cast<uint8_t>(p * In + static_cast<uint32_t>(s));
      else filled[p * Out + j] = fill[j];
    }
  }
  const __m128i mask = _mm_load_si128(reinterpret_cast<const __m128i*>(order));
  const __m128i extra = _mm_load_si128(reinterpret_cast<const __m128i*>(filled));
  uint32_t i = 0;
  // Both 16-byte accesses of the step starting at pixel i stay in the rows.
  for (; (size_t{i} * In + 16 <= size_t{width} * In) && (size_t{i} * Out + 16 <= size_t{width} * Out); i += Per) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + size_t{i} * In));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + size_t{i} * Out), _mm_or_si128(_mm_shuffle_epi8(v, mask), extra));
  }
  return i;
}

// 4-byte pixels to 3-byte ones, 16 a step: each group of four is shuffled
// into the low 12 bytes of a register (the rest zero), and the four groups
// are shifted together into three whole 16-byte stores, so no store overlaps
// the one before it (twice the speed of four pixels a step on 4096-pixel rows).
TS_TARGET_SSSE3 inline __m128i shuffle_group(const uint8_t* at, __m128i mask, __m128i extra) {
  return _mm_or_si128(_mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)), mask), extra);
}

TS_TARGET_SSSE3 uint32_t shuffle_4_3_ssse3(const int* source, const uint8_t* fill, const uint8_t* in,
                                           uint8_t* out, uint32_t width) {
  alignas(16) uint8_t order[16];
  alignas(16) uint8_t filled[16] = {};
  memset(order, 0x80, sizeof order);
  for (uint32_t p = 0; p < 4; ++p) {
    for (uint32_t j = 0; j < 3; ++j) {
      const int s = source[j];
      if (s >= 0) order[p * 3 + j] = static_cast<uint8_t>(p * 4 + static_cast<uint32_t>(s));
      else filled[p * 3 + j] = fill[j];
    }
  }
  const __m128i mask = _mm_load_si128(reinterpret_cast<const __m128i*>(order));
  const __m128i extra = _mm_load_si128(reinterpret_cast<const __m128i*>(filled));
  uint32_t i = 0;
  for (; i + 16 <= width; i += 16, in += 64, out += 48) {
    const __m128i a = shuffle_group(in, mask, extra), b = shuffle_group(in + 16, mask, extra);
    const __m128i c = shuffle_group(in + 32, mask, extra), d = shuffle_group(in + 48, mask, extra);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_or_si128(a, _mm_slli_si128(b, 12)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), _mm_or_si128(_mm_srli_si128(b, 4), _mm_slli_si128(c, 8)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32), _mm_or_si128(_mm_srli_si128(c, 8), _mm_slli_si128(d, 4)));
  }
  return i;
}
#endif

}  // namespace

std::vector<SimdKernels> simd_kernel_levels() {
  SimdKernels kernels{swap3_none, shuffle_none, shuffle_none, shuffle_none, lookup3_none};
  std::vector<SimdKernels> levels{kernels};
#if defined(TS_PIXELS_SSSE3)
#if defined(TS_PIXELS_X86)
  __builtin_cpu_init();
  if (!__builtin_cpu_supports("ssse3")) return levels;
#endif
  kernels = SimdKernels{swap3_ssse3, shuffle_ssse3<3, 4>, shuffle_4_3_ssse3, shuffle_ssse3<4, 4>, lookup3_none};
  levels.push_back(kernels);
#endif
#if defined(TS_PIXELS_X86) && defined(__x86_64__)
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vbmi")) {
    kernels.swap3 = swap3_vbmi;
    kernels.shuffle_4_3 = shuffle_4_3_vbmi;
    kernels.lookup3 = lookup3_vbmi;
    levels.push_back(kernels);
  }
#endif
  return levels;
}

const SimdKernels& simd_kernels() {
  static const SimdKernels chosen = scalar_forced() ? simd_kernel_levels().front() : simd_kernel_levels().back();
  return chosen;
}

}  // namespace pixels
}  // namespace tsraster
