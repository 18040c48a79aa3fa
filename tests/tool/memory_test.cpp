// SPDX-License-Identifier: MIT
// Conversion streams rows through constant memory: the peak resident set of
// a tsras child process does not grow with the image. Each case converts a
// small and a 25 times larger image; the difference in peak memory must stay
// far below the size of the larger image, which a whole-image buffer would add.
#include <gtest/gtest.h>

#include "tests/support/samples.h"
#include "tests/support/sanitized.h"
#include "tests/tool/support/tool_support.h"

namespace {

// Under a sanitizer the child's resident set holds the sanitizer's own shadow
// memory and quarantine of freed blocks, which grow with the work done.
using tstest::kSanitized;

using tstest::Outcome;
using tstest::ScratchDir;
using tstest::tsras;

constexpr uint32_t kSmall = 512;
constexpr uint32_t kLarge = 2560;       // 25 times the pixels of kSmall
constexpr long kAllowedGrowthKiB = 4096;  // the large 8-bit image alone is 6400 KiB

bool write_ras(const std::string& path, uint32_t size, uint32_t depth) {
  tsras_samples::RasHeader header;
  header.width = size;
  header.height = size;
  header.depth = depth;
  if (depth == 8) {
    header.map_type = 1;
    header.colormap = tsras_samples::colormap_planes(tsras_samples::palette(256));
  }
  tsras_samples::RasWriter writer;
  if (!writer.open(path, header)) return false;
  for (uint32_t y = 0; y < size; ++y) {
    if (!writer.write_row(tsras_samples::pattern_row(depth, size, y).data())) return false;
  }
  return writer.close();
}

struct MemoryCase {
  const char* name;
  uint32_t depth;          // of the Sun Raster file made first
  const char* input_ext;   // the input: the Sun Raster file, or a conversion of it
  const char* output_ext;
};

TEST(Memory, PeakStaysFlatAsImagesGrow) {
  if (kSanitized) GTEST_SKIP() << "peak memory is measured in builds without sanitizers";
  const MemoryCase cases[] = {
      {"8-bit Sun Raster to PPM: palette expansion", 8, "ras", "ppm"},
      {"24-bit Sun Raster to PPM", 24, "ras", "ppm"},
      {"PPM to 24-bit Sun Raster", 24, "ppm", "ras"},
      {"PNG to Sun Raster", 24, "png", "ras"},
      {"Sun Raster to Sun Raster: load feeds save", 24, "ras", "im32"},
  };
  ScratchDir dir;
  for (const MemoryCase& c : cases) {
    SCOPED_TRACE(c.name);
    long peak[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
      const uint32_t size = i == 0 ? kSmall : kLarge;
      const std::string ras = dir / "made.ras";
      ASSERT_TRUE(write_ras(ras, size, c.depth));
      std::string input = ras;
      if (std::string(c.input_ext) != "ras") {
        input = dir / (std::string("input.") + c.input_ext);
        const Outcome made = tsras({"convert", ras, input});
        ASSERT_EQ(made.status, 0) << made.err;
      }
      const Outcome run = tstest::tsras_measured({"convert", input, dir / (std::string("output.") + c.output_ext)});
      ASSERT_EQ(run.status, 0) << run.err;
      ASSERT_GT(run.peak_kib, 0);
      peak[i] = run.peak_kib;
    }
    EXPECT_LT(peak[1] - peak[0], kAllowedGrowthKiB)
        << "peak " << peak[0] << " KiB at " << kSmall << "x" << kSmall << ", " << peak[1] << " KiB at " << kLarge
        << "x" << kLarge;
  }
}

}  // namespace
