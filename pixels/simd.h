// SPDX-License-Identifier: MIT
// The pixel layer's vector kernels, chosen once per process, and the switch
// that forces every layer's scalar paths (TSRASTER_SCALAR=1). Each kernel
// does a leading part of a row and returns the pixels it did; the scalar
// kernels in pipeline.cpp do the rest, so a kernel that does nothing is
// always a correct choice.
#ifndef TSRASTER_PIXELS_SIMD_H
#define TSRASTER_PIXELS_SIMD_H

#include <stdint.h>

#include <vector>

namespace tsraster {
namespace pixels {

// True when the environment held TSRASTER_SCALAR=1 at the first call: the
// pixel layer, the host's byte-run measurer and the PNG filter code then
// leave their vector paths for the scalar ones (read once, in simd.cpp).
bool scalar_forced();

// 3-byte pixels with the first and third bytes swapped; `in` and `out` differ.
using Swap3Fn = uint32_t (*)(const uint8_t* in, uint8_t* out, uint32_t width);
// Pixels of In bytes to pixels of Out bytes: byte j of an output pixel is
// byte source[j] of the input pixel, or fill[j] where source[j] is negative.
// The rows do not overlap.
using ShuffleFn = uint32_t (*)(const int* source, const uint8_t* fill, const uint8_t* in, uint8_t* out,
                               uint32_t width);

// Bytes to 3-byte pixels through a 256-entry table given as three planes:
// planes[256 * j + v] is byte j of entry v. The rows do not overlap.
using Lookup3Fn = uint32_t (*)(const uint8_t* planes, const uint8_t* in, uint8_t* out, uint32_t width);

struct SimdKernels {
  Swap3Fn swap3;
  ShuffleFn shuffle_3_4;
  ShuffleFn shuffle_4_3;
  ShuffleFn shuffle_4_4;
  Lookup3Fn lookup3;
};

// The kernels for this CPU (SSSE3 where it has it, the 3-byte swap and
// lookup in AVX-512 VBMI where it has that) unless scalar_forced(),
// chosen at the first call.
const SimdKernels& simd_kernels();

// Every set of kernels this CPU runs, the scalar choice first and the one
// simd_kernels() takes last (unless scalar_forced()), so that the tests can
// run the sets a faster one displaces.
std::vector<SimdKernels> simd_kernel_levels();

}  // namespace pixels
}  // namespace tsraster

#endif
