// SPDX-License-Identifier: MIT
// The tool's Sun Raster input and output, which go through the host
// library's pixel API: damaged input refused in check's words, the default
// depth, and explicit depths judged by the pixels, refused late when a row
// shows a pixel the depth cannot hold.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <tsraster/sunras.h>
#include "tests/support/samples.h"
#include "tests/tool/support/tool_support.h"

namespace {

using tstest::Outcome;
using tstest::ScratchDir;
using tstest::tsras;
using tsras_samples::Bytes;
using tsras_samples::Color;
using tsras_samples::RasHeader;

// Runs the tool's convert command on Sun Raster files built in a scratch directory, and judges
// each run by its exit status, its error text and the files left behind. The header helper is
// paired with rows packed for its depth, and both are written out as one input file. Where a
// conversion should succeed, the depth word of the output is read back, then input and output are
// both converted to PNG so that their pixels can be compared.
std::string describe(const Outcome& run) { return "status " + std::to_string(run.status) + ", stderr: " + run.err; }

// The colormap may hold fewer colours than the depth can index: 5 colours at 8 bits leave indices
// 5 to 255 without an entry, which the depth cases below rely on.
RasHeader mapped(uint32_t width, uint32_t height, uint32_t depth, size_t colors) {
  RasHeader h;
  h.width = width;
  h.height = height;
  h.depth = depth;
  h.map_type = sunras::RMT_EQUAL_RGB;
  h.colormap = tsras_samples::colormap_planes(tsras_samples::palette(static_cast<uint32_t>(colors)));
  return h;
}

TEST(ToolRas, DamagedInputIsRefusedInCheckWords) {
  ScratchDir dir;
  Bytes cut = tsras_samples::ras_bytes(mapped(7, 200, 8, 3), tsras_samples::pattern_rows(8, 7, 200, 3));
  // Rows are padded to 16 bits, so 7 one-byte pixels take 8 bytes; dropping 37 * 8 = 296 bytes
  // removes exactly 37 whole rows of the 200.
  cut.resize(cut.size() - 37 * 8);
  ASSERT_TRUE(tsras_samples::write_file(dir / "cut.ras", cut));
  for (const char* output : {"out.png", "out.ppm", "out.ras"}) {
    SCOPED_TRACE(output);
    const Outcome run = tsras({"convert", dir / "cut.ras", dir / output});
    EXPECT_EQ(run.status, 1) << describe(run);
    EXPECT_EQ(run.err, "tsras: " + (dir / "cut.ras") + ": truncated pixel data: 37 of 200 rows missing"
                       " (--allow-truncated converts what is there)\n");
  }
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"cut.ras"})) << "nothing written";
}

TEST(ToolRas, DefaultAndExplicitDepths) {
  struct Case {
    const char* name;
    RasHeader header;
    std::vector<Bytes> rows;
    const char* depth;     // --depth, or empty
    uint32_t want_depth;   // 0: refused
    const char* refusal;   // part of the message
  };
  // Five colours in an 8-bit file: indices past them read as black.
  const std::vector<Bytes> low = {{0, 4, 12, 3, 1}, {2, 15, 0, 9, 4}};
  const std::vector<Bytes> high = {{0, 4, 12, 3, 1}, {2, 15, 20, 9, 4}};
  // In the 4-bit rows each byte holds two pixels, the high nibble first: 0x12 0x34 0x50 is pixels
  // 1, 2, 3, 4, 5 and an unused nibble.
  const Case cases[] = {
      {"a 4-bit colormap is written at 8 bits", mapped(5, 2, 4, 16), {{0x12, 0x34, 0x50}, {0xFE, 0xDC, 0xB0}}, "", 8, ""},
      {"... and at 4 when asked for", mapped(5, 2, 4, 16), {{0x12, 0x34, 0x50}, {0xFE, 0xDC, 0xB0}}, "4", 4, ""},
      {"5 colours, every index below 16: 4 bits keep them", mapped(5, 2, 8, 5), low, "4", 4, ""},
      {"5 colours, an index of 20: refused when its row comes", mapped(5, 2, 8, 5), high, "4", 0,
       "pixel (2, 1) is index 20, past the 16 a 4-bit pixel holds; nothing was written"},
  };
  ScratchDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(tsras_samples::write_file(dir / "in.ras", tsras_samples::ras_bytes(c.header, c.rows)));
    std::vector<std::string> args = {"convert", dir / "in.ras", dir / "out.ras"};
    // The option goes in after "convert"; an empty depth leaves it out, so that the tool picks its
    // default.
    if (*c.depth != '\0') args.insert(args.begin() + 1, {"--depth", c.depth});
    const Outcome run = tsras(args);
    if (c.want_depth == 0) {
      EXPECT_EQ(run.status, 1) << describe(run);
      // Row 0 fits 4 bits and the 20 stands at column 2 of row 1, counted from 0.
      EXPECT_NE(run.err.find(c.refusal), std::string::npos) << run.err;
      EXPECT_EQ(dir.entries(), (std::vector<std::string>{"in.ras"})) << "no output, no temporary file";
      continue;
    }
    ASSERT_EQ(run.status, 0) << describe(run);
    // Word 3 of the header is the depth, after magic, width and height.
    EXPECT_EQ(tstest::ras_header(tsras_samples::read_file(dir / "out.ras")).at(3), c.want_depth);
    // The pixels are the input's.
    ASSERT_EQ(tsras({"convert", dir / "in.ras", dir / "in.png"}).status, 0);
    // The two files may differ in depth, so their bytes cannot be compared; as RGBA they can.
    ASSERT_EQ(tsras({"convert", dir / "out.ras", dir / "out.png"}).status, 0);
    EXPECT_EQ(tstest::read_png_rgba(dir / "in.png").rgba, tstest::read_png_rgba(dir / "out.png").rgba);
    // The refused case expects in.ras alone in the directory, so each successful case clears its
    // results.
    for (const char* name : {"out.ras", "in.png", "out.png"}) unlink((dir / name).c_str());
  }
}

}  // namespace
