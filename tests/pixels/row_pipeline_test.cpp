// SPDX-License-Identifier: MIT
// Row pipelines against a byte-by-byte reference: the shuffles and the
// palette lookup that have vector forms, at widths around their step sizes
// (where the vector part hands over to the plain loop), into rows of exactly
// the output size. The suite runs twice, the second time under
// TSRASTER_SCALAR=1.
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "pixels/pipeline.h"
#include "pixels/simd.h"

namespace {

using tsraster::pixels::RowPipeline;

struct ShuffleCase {
  const char* name;
  uint32_t in_bytes, out_bytes;
  std::vector<int> source;
  std::vector<uint8_t> fill;
};

std::vector<uint8_t> reference(const ShuffleCase& c, const std::vector<uint8_t>& in, uint32_t width) {
  std::vector<uint8_t> out(size_t{width} * c.out_bytes);
  for (uint32_t x = 0; x < width; ++x) {
    for (uint32_t j = 0; j < c.out_bytes; ++j) {
      const int s = c.source[j];
      out[size_t{x} * c.out_bytes + j] = s >= 0 ? in[size_t{x} * c.in_bytes + static_cast<size_t>(s)] : c.fill[j];
    }
  }
  return out;
}

TEST(RowPipeline, ShufflesMatchTheReferenceAtEveryWidth) {
  const ShuffleCase cases[] = {
      {"32-bit pad, B, G, R to R, G, B", 4, 3, {3, 2, 1}, {}},
      {"32-bit pad, R, G, B to R, G, B", 4, 3, {1, 2, 3}, {}},
      {"RGBA to RGB", 4, 3, {0, 1, 2}, {}},
      {"32-bit pad, B, G, R to R, 9, B", 4, 3, {3, -1, 1}, {0, 9, 0}},
      {"32-bit pad, B, G, R to 7, G, 5", 4, 3, {-1, 2, -1}, {7, 0, 5}},
      {"32-bit pad, B, G, R to R, G, B, A", 4, 4, {3, 2, 1, 0}, {}},
      {"32-bit pad, R, G, B to R, G, B, A", 4, 4, {1, 2, 3, 0}, {}},
      {"RGB to pad 255, B, G, R", 3, 4, {-1, 2, 1, 0}, {255}},
      {"RGB to R, G, B, 255", 3, 4, {0, 1, 2, -1}, {0, 0, 0, 255}},
      {"B, G, R to R, G, B", 3, 3, {2, 1, 0}, {}},
  };
  std::vector<uint32_t> widths;
  for (uint32_t w = 1; w <= 70; ++w) widths.push_back(w);
  for (uint32_t w : {255u, 256u, 257u, 4095u, 4096u, 4097u}) widths.push_back(w);
  for (const ShuffleCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (uint32_t width : widths) {
      SCOPED_TRACE("width " + std::to_string(width));
      std::vector<uint8_t> in(size_t{width} * c.in_bytes);
      for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i * 7 + i / 5 + 1);
      const std::vector<uint8_t> want = reference(c, in, width);
      RowPipeline pipeline;
      pipeline.shuffle(c.in_bytes, c.out_bytes, c.source, c.fill);
      pipeline.prepare(width);
      const uint8_t* got = pipeline.run(in.data());
      ASSERT_EQ(std::vector<uint8_t>(got, got + want.size()), want);
      // Into a row of exactly the output's size, guarded on both sides.
      std::vector<uint8_t> out(want.size() + 32, 0xA5);
      pipeline.run_into(in.data(), out.data() + 16, want.size());
      ASSERT_EQ(std::vector<uint8_t>(out.begin() + 16, out.begin() + 16 + static_cast<long>(want.size())), want);
      for (size_t i = 0; i < 16; ++i) {
        ASSERT_EQ(out[i], 0xA5) << "written before the row";
        ASSERT_EQ(out[16 + want.size() + i], 0xA5) << "written past the row";
      }
    }
  }
}

// Indices through a 256-entry table of 3-byte pixels, every index and table
// byte distinct enough to show a wrong entry, byte or half of the table.
TEST(RowPipeline, PaletteLookupMatchesTheTableAtEveryWidth) {
  std::vector<uint8_t> table(256 * 3);
  for (size_t i = 0; i < table.size(); ++i) table[i] = static_cast<uint8_t>(i * 7 + i / 256);
  std::vector<uint32_t> widths;
  for (uint32_t w = 1; w <= 200; ++w) widths.push_back(w);
  for (uint32_t w : {4095u, 4096u, 4097u}) widths.push_back(w);
  for (uint32_t width : widths) {
    SCOPED_TRACE("width " + std::to_string(width));
    std::vector<uint8_t> in(width);
    for (uint32_t x = 0; x < width; ++x) in[x] = static_cast<uint8_t>(x * 37 + x / 256);
    std::vector<uint8_t> want(size_t{width} * 3);
    for (uint32_t x = 0; x < width; ++x) memcpy(&want[size_t{x} * 3], &table[size_t{in[x]} * 3], 3);
    RowPipeline pipeline;
    pipeline.lookup(3, table);
    pipeline.prepare(width);
    std::vector<uint8_t> out(want.size() + 32, 0xA5);
    pipeline.run_into(in.data(), out.data() + 16, want.size());
    ASSERT_EQ(std::vector<uint8_t>(out.begin() + 16, out.begin() + 16 + static_cast<long>(want.size())), want);
    for (size_t i = 0; i < 16; ++i) {
      ASSERT_EQ(out[i], 0xA5) << "written before the row";
      ASSERT_EQ(out[16 + want.size() + i], 0xA5) << "written past the row";
    }
  }
}

// TSRASTER_SCALAR=1 leaves every row to the plain loops: the kernels chosen
// then do no pixels.
TEST(SimdKernels, TheScalarSwitchLeavesRowsToThePlainLoops) {
  const char* value = getenv("TSRASTER_SCALAR");
  const bool forced = value != nullptr && strcmp(value, "1") == 0;
  EXPECT_EQ(tsraster::pixels::scalar_forced(), forced);
  if (!forced) return;
  const tsraster::pixels::SimdKernels& kernels = tsraster::pixels::simd_kernels();
  const int source[4] = {2, 1, 0, -1};
  const uint8_t fill[4] = {0, 0, 0, 255};
  std::vector<uint8_t> in(64 * 4, 7), out(64 * 4);
  EXPECT_EQ(kernels.swap3(in.data(), out.data(), 64), 0u);
  EXPECT_EQ(kernels.shuffle_3_4(source, fill, in.data(), out.data(), 64), 0u);
  EXPECT_EQ(kernels.shuffle_4_3(source, fill, in.data(), out.data(), 64), 0u);
  EXPECT_EQ(kernels.shuffle_4_4(source, fill, in.data(), out.data(), 64), 0u);
  std::vector<uint8_t> planes(256 * 3, 1);
  EXPECT_EQ(kernels.lookup3(planes.data(), in.data(), out.data(), 64), 0u);
}

}  // namespace
