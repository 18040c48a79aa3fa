// SPDX-License-Identifier: MIT
// tsras convert --threads: PNG compressed in bands has the pixels of libpng's
// single stream (--threads 1) and about its size, and the same bytes for any
// other thread count, a batch's shared default included.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/samples.h"
#include "tests/support/sanitized.h"
#include "tests/tool/support/tool_support.h"

namespace {

using tstest::Outcome;
using tstest::ScratchDir;
using tstest::tsras;
using tsras_samples::Bytes;
using tsras_samples::RasHeader;

// Rows of ramps, noise and flat runs, so that compression has work to do.
std::vector<Bytes> busy_rows(size_t row_bytes, uint32_t height) {
  std::vector<Bytes> rows(height, Bytes(row_bytes));
  uint32_t noise = 12345;
  for (uint32_t y = 0; y < height; ++y) {
    for (size_t x = 0; x < row_bytes; ++x) {
      noise = noise * 1664525u + 1013904223u;
      const size_t band = (x / 97 + y / 13) % 3;
      rows[y][x] = static_cast<uint8_t>(band == 0 ? x + 2 * y : band == 1 ? noise >> 24 : 40 + (noise >> 29));
    }
  }
  return rows;
}

struct ThreadCase {
  const char* name;
  uint32_t depth;
  bool grey_map;  // 8 bits: the grey ramp as colormap (written as grey)
  std::vector<std::string> options;
};

TEST(ConvertPngThreads, BandsKeepThePixelsAndTheSize) {
  const ThreadCase cases[] = {
      {"24-bit RGB", 24, false, {}},
      {"32-bit with its pad byte as alpha", 32, false, {"--alpha"}},
      {"8-bit grey", 8, true, {}},
      {"8-bit palette", 8, false, {}},
      {"24-bit at zlib level 1", 24, false, {"--compression", "1"}},
  };
  ScratchDir dir;
  for (const ThreadCase& c : cases) {
    SCOPED_TRACE(c.name);
    RasHeader header;
    header.width = 700;
    header.height = 400;
    header.depth = c.depth;
    if (c.depth == 8) {
      header.map_type = 1;
      std::vector<tsras_samples::Color> map = tsras_samples::palette(256);
      if (c.grey_map) {
        for (size_t i = 0; i < map.size(); ++i) map[i] = {uint8_t(i), uint8_t(i), uint8_t(i)};
      }
      header.colormap = tsras_samples::colormap_planes(map);
    }
    const Bytes file = tsras_samples::ras_bytes(
        header, busy_rows(tsras_samples::row_bytes(c.depth, header.width), header.height));
    ASSERT_TRUE(tsras_samples::write_file(dir / "in.ras", file));
    const auto convert = [&](const std::vector<std::string>& threads, const std::string& out) {
      std::vector<std::string> args = {"convert"};
      args.insert(args.end(), c.options.begin(), c.options.end());
      args.insert(args.end(), threads.begin(), threads.end());
      args.insert(args.end(), {dir / "in.ras", dir / out});
      const Outcome run = tsras(args);
      EXPECT_EQ(run.status, 0) << run.err;
      return tsras_samples::read_file(dir / out);
    };
    const Bytes one = convert({"--threads", "1"}, "one.png");
    const Bytes two = convert({"--threads", "2"}, "two.png");
    const Bytes four = convert({"--threads", "4"}, "four.png");
    const Bytes any = convert({}, "default.png");
    const tstest::Pixels want = tstest::read_png_rgba(dir / "one.png");
    ASSERT_EQ(want.error, "");
    for (const char* name : {"two.png", "four.png", "default.png"}) {
      SCOPED_TRACE(name);
      const tstest::Pixels have = tstest::read_png_rgba(dir / name);
      ASSERT_EQ(have.error, "");
      EXPECT_EQ(have.width, want.width);
      EXPECT_EQ(have.height, want.height);
      EXPECT_TRUE(have.rgba == want.rgba) << "the pixels differ from --threads 1";
    }
    EXPECT_TRUE(two == four) << "the bytes depend on the thread count";
    EXPECT_TRUE(two == any) << "the default differs from --threads 2";
    EXPECT_FALSE(two == one) << "the image should have been compressed in bands";
    const double ratio = static_cast<double>(two.size()) / static_cast<double>(one.size());
    EXPECT_NEAR(ratio, 1.0, 0.01) << two.size() << " bytes in bands, " << one.size() << " in one stream";

    // A batch shares the cores among its files, at least one thread each
    // (one, with as many files as cores here): still bands, the same bytes.
    if (&c != &cases[0]) continue;
    ScratchDir in, out;
    std::vector<std::string> args = {"convert", "--to", "png", "-o", out.path(), "-j", "16"};
    for (int i = 0; i < 16; ++i) {
      const std::string name = in / ("f" + std::to_string(i) + ".ras");
      ASSERT_TRUE(tsras_samples::write_file(name, file));
      args.push_back(name);
    }
    const Outcome run = tsras(args);
    ASSERT_EQ(run.status, 0) << run.err;
    for (int i = 0; i < 16; ++i) EXPECT_TRUE(tsras_samples::read_file(out / ("f" + std::to_string(i) + ".png")) == two) << i;
  }
}

// Only a few bands are in flight: the peak resident set does not grow with
// the image once the bands are all in use. The pattern compresses well, so
// its bands grow to the most they may hold in flight, which a 2560 x 2560
// image fills.
TEST(ConvertPngThreads, MemoryStaysFlatAsImagesGrow) {
  if (tstest::kSanitized) GTEST_SKIP() << "peak memory is measured in builds without sanitizers";
  ScratchDir dir;
  long peak[2] = {0, 0};
  const uint32_t sizes[2] = {2560, 4096};
  for (int i = 0; i < 2; ++i) {
    RasHeader header;
    header.width = header.height = sizes[i];
    header.depth = 24;
    tsras_samples::RasWriter writer;
    ASSERT_TRUE(writer.open(dir / "in.ras", header));
    for (uint32_t y = 0; y < sizes[i]; ++y) ASSERT_TRUE(writer.write_row(tsras_samples::pattern_row(24, sizes[i], y).data()));
    ASSERT_TRUE(writer.close());
    const Outcome run = tstest::tsras_measured({"convert", "--threads", "4", dir / "in.ras", dir / "out.png"});
    ASSERT_EQ(run.status, 0) << run.err;
    peak[i] = run.peak_kib;
  }
  // The larger image alone is 49152 KiB of pixels.
  EXPECT_LT(peak[1] - peak[0], 4096) << "peak " << peak[0] << " KiB, then " << peak[1] << " KiB";
}

}  // namespace
