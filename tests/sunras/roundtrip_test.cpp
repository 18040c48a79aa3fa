// SPDX-License-Identifier: MIT
// Files that fltSave writes load back through fltLoad with the same rows and
// palette, for every depth, odd and even widths.
#include <gtest/gtest.h>

#include <tsraster/sunras.h>
#include "tests/support/harness.h"

using tstest::Bytes;
using tstest::RecordingKernel;

namespace {

// Saves an image through run_save and loads the resulting out.ras back through run_load, both on
// the same RecordingKernel, then compares rows, size and palette. The save must come first, since
// the loader's input is the file it leaves in the kernel. Depth, width and colour count vary; the
// height stays at 7.
TEST(RoundTrip, SaveThenLoadGivesTheSameRowsAndPalette) {
  for (int32_t depth : {1, 4, 8, 24, 32}) {
    for (int32_t width : {1, 2, 3, 5, 8, 9, 17, 33}) {
      for (int32_t colors : {0, 2, 16}) {
        // Above 8 bits the saver stores no colormap, so colours would have nothing to come back
        // from.
        if (depth > 8 && colors != 0) continue;
        // A 1-bit pixel can index two colours at most.
        if (depth == 1 && colors > 2) continue;
        SCOPED_TRACE("depth " + std::to_string(depth) + ", width " + std::to_string(width) + ", colours " +
                     std::to_string(colors));
        RecordingKernel kernel;
        const size_t row_length = static_cast<size_t>(sunras::padded_row_bytes(depth, uint64_t(width)));
        tstest::SaveOptions save;
        save.depth = depth;
        save.width = width;
        save.height = 7;
        save.color_count = colors;
        for (int i = 0; i < colors; ++i)
          save.palette.push_back(PaletteEntry{uint8_t(i * 9), uint8_t(i * 5 + 1), uint8_t(200 - i), 0});
        // Each row has its own seed, so that rows in the wrong order do not compare equal.
        for (uint32_t r = 0; r < 7; ++r) save.rows.push_back(tstest::noise(row_length, r + 100));
        ASSERT_EQ(tstest::run_save(kernel, save).result, FLT_OK);

        tstest::LoadOptions load;
        load.bitmap.bits_per_pixel = depth;
        // Five bytes make the loader refill in the middle of rows.
        load.buffer_size = 5;
        const auto run = tstest::run_load(kernel, kernel.file("out.ras"), load);
        ASSERT_EQ(run.result, FLT_OK);
        EXPECT_EQ(run.rows, save.rows);
        EXPECT_EQ(run.bitmap.width, width);
        EXPECT_EQ(run.bitmap.height, 7);
        EXPECT_EQ(run.bitmap.color_order, 1);
        if (colors > 0) {
          const auto& have = kernel.palette(run.bitmap.palette_handle);
          ASSERT_EQ(have.size(), size_t(colors));
          for (int i = 0; i < colors; ++i) {
            EXPECT_EQ(have[i].red, save.palette[i].red);
            EXPECT_EQ(have[i].green, save.palette[i].green);
            EXPECT_EQ(have[i].blue, save.palette[i].blue);
          }
        }
      }
    }
  }
}

}  // namespace
