// SPDX-License-Identifier: MIT
// Row pipelines against a byte-by-byte reference: the shuffles and the
// palette lookup that have vector forms, at widths around their step sizes
// (where the vector part hands over to the plain loop), into rows of exactly
// the output size; then each set of vector kernels the CPU runs, not only
// the fastest. The suite runs twice, the second time under
// TSRASTER_SCALAR=1.
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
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

const ShuffleCase kShuffles[] = {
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

// Widths around every kernel's step sizes, and wide rows.
std::vector<uint32_t> test_widths() {
  std::vector<uint32_t> widths;
  for (uint32_t w = 1; w <= 200; ++w) widths.push_back(w);
  for (uint32_t w : {255u, 256u, 257u, 4095u, 4096u, 4097u}) widths.push_back(w);
  return widths;
}

TEST(RowPipeline, ShufflesMatchTheReferenceAtEveryWidth) {
  const std::vector<uint32_t> widths = test_widths();
  for (const ShuffleCase& c : kShuffles) {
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
  for (uint32_t width : test_widths()) {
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

// Each set of kernels this CPU runs, not only the one chosen: the pixels a
// kernel says it did match the reference, and nothing lands past the row.
TEST(SimdKernels, EveryLevelMatchesTheReference) {
  const std::vector<uint32_t> widths = test_widths();
  std::vector<uint8_t> planes(256 * 3);
  for (size_t i = 0; i < planes.size(); ++i) planes[i] = static_cast<uint8_t>(i * 7 + i / 256);
  const std::vector<tsraster::pixels::SimdKernels> levels = tsraster::pixels::simd_kernel_levels();
  for (size_t level = 0; level < levels.size(); ++level) {
    SCOPED_TRACE("level " + std::to_string(level));
    const tsraster::pixels::SimdKernels& k = levels[level];
    for (uint32_t width : widths) {
      SCOPED_TRACE("width " + std::to_string(width));
      // Checks the first `done` pixels of `out` (out_bytes each) and the guard after the row.
      const auto check = [&](const std::vector<uint8_t>& out, const std::vector<uint8_t>& want, uint32_t done,
                             uint32_t out_bytes) {
        ASSERT_LE(done, width);
        const size_t row = size_t{width} * out_bytes;
        ASSERT_TRUE(std::equal(want.begin(), want.begin() + static_cast<long>(size_t{done} * out_bytes), out.begin()));
        for (size_t i = row; i < out.size(); ++i) ASSERT_EQ(out[i], 0xA5) << "written past the row";
      };
      for (const ShuffleCase& c : kShuffles) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> in(size_t{width} * c.in_bytes);
        for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i * 131 + 7);
        const std::vector<uint8_t> want = reference(c, in, width);
        std::vector<uint8_t> out(want.size() + 64, 0xA5);
        uint32_t done = 0;
        const uint32_t key = c.in_bytes * 16 + c.out_bytes;
        if (key == 3 * 16 + 3) done = k.swap3(in.data(), out.data(), width);
        if (key == 3 * 16 + 4) done = k.shuffle_3_4(c.source.data(), c.fill.data(), in.data(), out.data(), width);
        if (key == 4 * 16 + 3) done = k.shuffle_4_3(c.source.data(), c.fill.data(), in.data(), out.data(), width);
        if (key == 4 * 16 + 4) done = k.shuffle_4_4(c.source.data(), c.fill.data(), in.data(), out.data(), width);
        check(out, want, done, c.out_bytes);
      }
      std::vector<uint8_t> in(width);
      for (uint32_t x = 0; x < width; ++x) in[x] = static_cast<uint8_t>(x * 37 + x / 256);
      std::vector<uint8_t> want(size_t{width} * 3);
      for (uint32_t x = 0; x < width; ++x) {
        for (uint32_t j = 0; j < 3; ++j) want[size_t{x} * 3 + j] = planes[256 * j + in[x]];
      }
      std::vector<uint8_t> out(want.size() + 64, 0xA5);
      check(out, want, k.lookup3(planes.data(), in.data(), out.data(), width), 3);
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
