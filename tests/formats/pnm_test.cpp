// SPDX-License-Identifier: MIT
// The tool's netpbm reader, called directly, on what netpbm itself accepts
// and refuses: raw samples above maxval (refused, as netpbm refuses them)
// and a comment right after the last header number, whose line end is the
// one white-space byte before the raster.
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/hostile_inputs.h"
#include "tests/support/temp_dir.h"
#include "formats/stream.h"
#include "tests/formats/read_all.h"

namespace {

using tstest::Bytes;
using tstest::text;

// Every row of the netpbm reader over `file`, one after another.
struct Pixels {
  tsraster::Status status;  // of the open, or of the row that failed
  Bytes pixels;
};

Pixels read_pixels(const tstest::TempDir& dir, const Bytes& file) {
  const std::string path = dir / "in.pnm";
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
  const tstest::Read read = tstest::read_all(path, false, tsras_tool::ConvertOptions());
  Pixels out{read.status, {}};
  for (const Bytes& row : read.rows) out.pixels.insert(out.pixels.end(), row.begin(), row.end());
  return out;
}

Bytes cat(Bytes head, const Bytes& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

struct Case {
  const char* name;
  Bytes file;
  const char* error;  // nullptr: read whole
  Bytes pixels;       // what the rows hold, when read whole
};

// ---- Samples above maxval ----------------------------------------------------------

std::vector<Case> sample_cases() {
  return {
      // Once read as 255, silently.
      {"P5 maxval 100, 200 in row 3", cat(text("P5\n2 3\n100\n"), {0, 100, 50, 1, 7, 200}),
       "netpbm: sample 200 is above maxval 100 (row 3)", {}},
      // Once read as 8 (the 4-bit packing kept its low bits).
      {"P5 maxval 15, 200 in row 1", cat(text("P5\n2 1\n15\n"), {15, 200}), "netpbm: sample 200 is above maxval 15 (row 1)",
       {}},
      {"P5 maxval 1, 2 in row 2", cat(text("P5\n8 2\n1\n"), {1, 0, 1, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 2}),
       "netpbm: sample 2 is above maxval 1 (row 2)", {}},
      {"P6 maxval 254, 255 as the last blue", cat(text("P6\n2 1\n254\n"), {0, 0, 0, 254, 254, 255}),
       "netpbm: sample 255 is above maxval 254 (row 1)", {}},
      {"P6 maxval 1000, 1001 in row 2", cat(text("P6\n1 2\n1000\n"), {0x03, 0xE8, 0, 0, 0, 1, 0x03, 0xE9, 0, 0, 0, 0}),
       "netpbm: sample 1001 is above maxval 1000 (row 2)", {}},
      {"P5 maxval 256, 65535", cat(text("P5\n1 1\n256\n"), {0xFF, 0xFF}), "netpbm: sample 65535 is above maxval 256 (row 1)", {}},
      {"P7 maxval 3, 4 as the alpha", cat(text("P7\nWIDTH 1\nHEIGHT 1\nDEPTH 2\nMAXVAL 3\nENDHDR\n"), {3, 4}),
       "netpbm: sample 4 is above maxval 3 (row 1)", {}},
      {"P7 maxval 300, 301 in RGB_ALPHA",
       cat(text("P7\nWIDTH 1\nHEIGHT 1\nDEPTH 4\nMAXVAL 300\nTUPLTYPE RGB_ALPHA\nENDHDR\n"), {0, 0, 0, 0, 0, 0, 0x01, 0x2D}),
       "netpbm: sample 301 is above maxval 300 (row 1)", {}},
      // Within maxval: scaled as before, maxval itself to the top.
      {"P5 maxval 100, samples up to it", cat(text("P5\n3 1\n100\n"), {0, 50, 100}), nullptr, {0, 128, 255}},
      {"P5 maxval 15, samples up to it", cat(text("P5\n2 1\n15\n"), {15, 5}), nullptr, {0xF5}},
      {"P6 maxval 1000, samples up to it", cat(text("P6\n1 1\n1000\n"), {0x03, 0xE8, 0x01, 0xF4, 0, 0}), nullptr,
       {0xFF, 0xFF, 0x80, 0x00, 0, 0}},
      {"P5 maxval 255, every byte", cat(text("P5\n2 1\n255\n"), {0, 255}), nullptr, {0, 255}},
  };
}

TEST(PnmReader, SamplesAboveMaxval) {
  tstest::TempDir dir("tsras-pnm");
  for (const Case& c : sample_cases()) {
    SCOPED_TRACE(c.name);
    const Pixels read = read_pixels(dir, c.file);
    if (c.error != nullptr) {
      EXPECT_EQ(read.status.code(), FLT_ERR_FORMAT);
      EXPECT_EQ(read.status.message(), c.error);
    } else {
      ASSERT_TRUE(read.status.ok()) << read.status.message();
      EXPECT_EQ(read.pixels, c.pixels);
    }
  }
}

// ---- A comment after the last header number -----------------------------------------

// netpbm (pamfile, pamtopnm) reads the line end of such a comment, '\n' or
// '\r', as the white space before the raster; a byte after it is a sample.
std::vector<Case> comment_cases() {
  return {
      {"P5, comment after maxval", text("P5\n2 2\n255#c\nABCD"), nullptr, text("ABCD")},
      {"P5, empty comment after maxval", text("P5\n2 1\n255#\nAB"), nullptr, text("AB")},
      {"P5, comment ended by CR", text("P5\n2 2\n255#c\rABCD"), nullptr, text("ABCD")},
      {"P5, CR LF: the LF is a sample", text("P5\n2 2\n255#c\r\nABC"), nullptr, text("\nABC")},
      {"P5, a second LF is a sample", text("P5\n2 2\n255#c\n\nABC"), nullptr, text("\nABC")},
      {"P6, comment after maxval", text("P6\n1 1\n255#c\nABC"), nullptr, text("ABC")},
      {"P4, comment after the height", cat(text("P4\n8 1#c\n"), {0x55}), nullptr, {0x55}},
      {"P2, comment after maxval", text("P2\n2 1\n255#c\n1 2\n"), nullptr, {1, 2}},
      // After a white-space byte, '#' is a sample, as before.
      {"P5, '#' after the white space is a sample", text("P5\n2 1\n255\n#c"), nullptr, text("#c")},
      // Refused as before: a comment the input ends in, a byte that is not white space.
      {"P5, the input ends in the comment", text("P5\n2 2\n255#c"), "netpbm: header not followed by white space", {}},
      {"P5, a letter after maxval", text("P5\n2 1\n255x\nAB"), "netpbm: header not followed by white space", {}},
  };
}

TEST(PnmReader, CommentAfterTheHeader) {
  tstest::TempDir dir("tsras-pnm");
  for (const Case& c : comment_cases()) {
    SCOPED_TRACE(c.name);
    const Pixels read = read_pixels(dir, c.file);
    if (c.error != nullptr) {
      EXPECT_EQ(read.status.message(), c.error);
    } else {
      ASSERT_TRUE(read.status.ok()) << read.status.message();
      EXPECT_EQ(read.pixels, c.pixels);
    }
  }
}

}  // namespace
