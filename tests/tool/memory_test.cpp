// SPDX-License-Identifier: MIT
// Conversion streams rows through constant memory: the peak resident set of
// a tsras child process does not grow with the image. Each case converts a
// small and a 25 times larger image; the difference in peak memory must stay
// far below the size of the larger image, which a whole-image buffer would add.
// Inputs held whole share --max-memory across a batch.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/hostile_inputs.h"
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
// Peak of `tsras --version`: 4.0 MiB in a release build, 5.1 MiB with the
// temporary-file table paged in at start-up.
constexpr long kStartUpKiB = 4608;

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

// --max-memory was once a budget of each input: six interlaced PNGs of 69
// bytes, each held whole as 1 GB, peaked at 6 GB with -j 6. The files a batch
// converts at once share it: four inputs of 61 MiB each under a budget of
// 100 MiB convert one after the other, and one of 137 MiB fails alone with
// the limit's message.
TEST(Memory, ABatchSharesMaxMemory) {
  if (kSanitized) GTEST_SKIP() << "peak memory is measured in builds without sanitizers";
  constexpr long kBudgetMiB = 100;
  // Interlaced 8-bit RGBA whose image data is a few zero bytes: with
  // --allow-truncated each is held whole, 4 bytes a pixel, and converted.
  const auto interlaced = [](uint32_t size) {
    tstest::PngHeader h;
    h.width = size;
    h.height = size;
    h.color_type = 6;
    h.interlace = 1;
    return tstest::png_file(h, tstest::deflated(tstest::Bytes(16, 0)));
  };
  ScratchDir dir;
  std::vector<std::string> args = {"convert",      "--allow-truncated", "--max-memory", std::to_string(kBudgetMiB) + "M",
                                   "-j",           "5",                 "--to",         "pam",
                                   "-o",           dir / "out"};
  ASSERT_EQ(mkdir((dir / "out").c_str(), 0700), 0);
  for (int i = 0; i < 4; ++i) {
    const std::string input = dir / ("fits" + std::to_string(i) + ".png");
    ASSERT_TRUE(tsras_samples::write_file(input, interlaced(4000)));
    args.push_back(input);
  }
  ASSERT_TRUE(tsras_samples::write_file(dir / "alone.png", interlaced(6000)));
  args.push_back(dir / "alone.png");
  const Outcome run = tstest::tsras_measured(args);
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_NE(run.err.find("tsras: " + dir / "alone.png" +
                         ": PNG: an interlaced image is read whole, and one of 6000 x 6000 (8-bit RGBA) takes 138 MiB, "
                         "more than the memory limit of 100 MiB\n"),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("tsras: 4 converted, 1 failed\n"), std::string::npos) << run.err;
  ASSERT_GT(run.peak_kib, 0);
  EXPECT_LT(run.peak_kib, kBudgetMiB * 1024) << "four inputs of 61 MiB held at once";
}

// Starting the tool touches only what it uses: its table of named temporary
// files (256 paths of 4 KiB, for the signal handler) is constant-initialised
// zeros, paged in only where a slot is taken. Initialised at start-up, its
// 1 MiB was resident in every run, a quarter of the peak of `tsras --version`.
TEST(Memory, StartUpLeavesTheTemporaryFileTableUntouched) {
  if (kSanitized) GTEST_SKIP() << "peak memory is measured in builds without sanitizers";
  const Outcome run = tstest::tsras_measured({"--version"});
  EXPECT_EQ(run.status, 0) << run.err;
  ASSERT_GT(run.peak_kib, 0);
  EXPECT_LT(run.peak_kib, kStartUpKiB) << "tsras --version";
}

}  // namespace
