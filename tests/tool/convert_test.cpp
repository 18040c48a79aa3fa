// SPDX-License-Identifier: MIT
// tsras convert, end to end through the real module: round trips keep every
// pixel, palettes and channel orders follow the conventions, lossy depths are
// refused, output appears whole or not at all, and a batch survives a bad file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <png.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <thread>

#include <tsraster/sunras.h>
#include "tests/support/samples.h"
#include "tests/tool/support/tool_support.h"

namespace {

using tstest::Outcome;
using tstest::ScratchDir;
using tstest::tsras;
using tstest::tsras_unprivileged;
using tsras_samples::Bytes;
using tsras_samples::Color;
using tsras_samples::PngImage;
using tsras_samples::RasHeader;

// Streamed into status assertions across the tests, so that a failing one shows what the tool
// printed and not just a number that differs.
std::string describe(const Outcome& run) { return "status " + std::to_string(run.status) + ", stderr: " + run.err; }

// Builds a PNG description filled by pattern_rows, so that a test names only the layout it cares
// about. `colors` sizes the palette of a palette image and is also handed to pattern_rows as its
// limit; the other types leave it at 0. Interlacing and transparency stay at their defaults, and
// callers set those fields on the result before writing it.
PngImage png_image(int color_type, int bit_depth, uint32_t width, uint32_t height, uint32_t colors = 0) {
  PngImage image;
  image.width = width;
  image.height = height;
  image.color_type = color_type;
  image.bit_depth = bit_depth;
  // Samples per pixel as PNG stores them. Grey and palette both fall through to 1, since a palette
  // pixel is a single index whatever colours it names.
  const int channels = color_type == PNG_COLOR_TYPE_RGB         ? 3
                       : color_type == PNG_COLOR_TYPE_RGB_ALPHA  ? 4
                       : color_type == PNG_COLOR_TYPE_GRAY_ALPHA ? 2
                                                                 : 1;
  // A 16-bit RGBA pixel gives 4 * 16 = 64 bits, a 2-bit grey one just 2. Below 8 bits several
  // pixels share a byte, which is why rows are asked for in bits per pixel and not in bytes.
  const uint32_t pixel_bits = static_cast<uint32_t>(channels * bit_depth);
  // The palette and the rows take the same count, so that the indices in the rows stay within the
  // entries. A test that wants an unused entry replaces the palette afterwards and leaves the rows
  // alone.
  if (color_type == PNG_COLOR_TYPE_PALETTE) image.palette = tsras_samples::palette(colors);
  image.rows = tsras_samples::pattern_rows(pixel_bits, width, height, colors);
  return image;
}

// Returns an empty string for equal images and otherwise a sentence about the first difference.
// Callers compare the result with "" through EXPECT_EQ, so the sentence itself is what a failure
// prints. The wanted image comes first; swapping the arguments would swap "have" and "want" in the
// message.
std::string rgba_difference(const tstest::Pixels& want, const tstest::Pixels& have) {
  // Decode errors come first: with one set, neither the sizes nor the pixels say anything about
  // the conversion.
  if (!want.error.empty() || !have.error.empty()) return "decode: " + want.error + " / " + have.error;
  // The sizes must agree before the loop, which takes its bound from `want` alone and indexes
  // `have` with it.
  if (want.width != have.width || want.height != have.height)
    return "size " + std::to_string(have.width) + "x" + std::to_string(have.height) + ", want " +
           std::to_string(want.width) + "x" + std::to_string(want.height);
  // The buffers hold four bytes a pixel, so an index splits into pixel and channel. With width 7,
  // i = 38 is pixel 38 / 4 = 9, channel 38 % 4 = 2 (blue), and pixel 9 is column 9 % 7 = 2 of row
  // 9 / 7 = 1.
  for (size_t i = 0; i < want.rgba.size(); ++i) {
    if (want.rgba[i] != have.rgba[i]) {
      const size_t pixel = i / 4;
      return "pixel (" + std::to_string(pixel % want.width) + ", " + std::to_string(pixel / want.width) + ") channel " +
             std::to_string(i % 4) + ": have " + std::to_string(have.rgba[i]) + ", want " + std::to_string(want.rgba[i]);
    }
  }
  return "";
}

// ---- Round trips ------------------------------------------------------------------

TEST(ConvertRoundTrip, PngThroughSunRasterKeepsEveryPixel) {
  // One PNG layout and the depth the tool must choose for it without --depth. `colors` is the
  // palette size and is 0 for types without a palette.
  struct Case {
    const char* name;
    int color_type, bit_depth;
    uint32_t width, colors;
    bool transparent, interlaced;
    uint32_t want_depth;  // of the Sun Raster file
  };
  // The widths are picked for the row ends. 13 pixels of 1 bit fill one byte and 5 bits of the
  // next; 9 pixels of 4 bits end in half a byte; 19 RGB pixels make 57 bytes, an odd count, so the
  // Sun Raster row needs a pad byte that must not come back as image data.
  const Case cases[] = {
      {"grey 1 bit, one pixel wide: black and white", PNG_COLOR_TYPE_GRAY, 1, 1, 0, false, false, 1},
      {"grey 1 bit, 13 wide: packed bits cross a byte", PNG_COLOR_TYPE_GRAY, 1, 13, 0, false, false, 1},
      {"grey 2 bits widen to 8", PNG_COLOR_TYPE_GRAY, 2, 7, 0, false, false, 8},
      {"grey 4 bits widen to 8", PNG_COLOR_TYPE_GRAY, 4, 9, 0, false, false, 8},
      {"grey 8 bits, odd width", PNG_COLOR_TYPE_GRAY, 8, 33, 0, false, false, 8},
      {"palette 1 bit of two colours", PNG_COLOR_TYPE_PALETTE, 1, 11, 2, false, false, 1},
      {"palette 2 bits widen to 8", PNG_COLOR_TYPE_PALETTE, 2, 5, 4, false, false, 8},
      {"palette 4 bits of 16 widen to 8", PNG_COLOR_TYPE_PALETTE, 4, 3, 16, false, false, 8},
      {"palette 4 bits of 5 widen to 8", PNG_COLOR_TYPE_PALETTE, 4, 17, 5, false, false, 8},
      {"palette 8 bits of 200", PNG_COLOR_TYPE_PALETTE, 8, 31, 200, false, false, 8},
      {"palette with transparency needs 32", PNG_COLOR_TYPE_PALETTE, 8, 6, 10, true, false, 32},
      {"RGB, one pixel wide", PNG_COLOR_TYPE_RGB, 8, 1, 0, false, false, 24},
      {"RGB, odd width", PNG_COLOR_TYPE_RGB, 8, 19, 0, false, false, 24},
      {"RGB interlaced", PNG_COLOR_TYPE_RGB, 8, 9, 0, false, true, 24},
      {"RGBA keeps alpha in the pad byte", PNG_COLOR_TYPE_RGB_ALPHA, 8, 7, 0, false, false, 32},
      {"grey with alpha goes to 32", PNG_COLOR_TYPE_GRAY_ALPHA, 8, 5, 0, false, false, 32},
  };
  // The cases share one directory, so in.png, mid.ras and out.png of one case are replaced by the
  // next, and the tool runs over existing files from the second case on.
  ScratchDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PngImage image = png_image(c.color_type, c.bit_depth, c.width, 6, c.colors);
    image.interlaced = c.interlaced;
    // Five alphas for a palette of ten: PNG lets the transparency list be shorter than the
    // palette, and entries 5 to 9 then count as opaque. Values between 0 and 255 matter here,
    // since a mere on or off transparency would not show whether alpha is carried exactly.
    if (c.transparent) image.alpha = {0, 64, 128, 255, 30};
    ASSERT_TRUE(tsras_samples::write_png(dir / "in.png", image));
    // The output format comes from the file extension here, as no --to is given.
    const Outcome there = tsras({"convert", dir / "in.png", dir / "mid.ras"});
    ASSERT_EQ(there.status, 0) << describe(there);
    const std::vector<uint32_t> words = tstest::ras_header(tsras_samples::read_file(dir / "mid.ras"));
    // A Sun Raster header is eight 32-bit words: magic, width, height, depth, length, type, map
    // type, map length. The fatal assertion keeps the index below from reaching into a vector left
    // short by a damaged or absent file.
    ASSERT_EQ(words.size(), 8u);
    EXPECT_EQ(words[3], c.want_depth) << "Sun Raster depth";
    // No option: alpha in the pad byte comes back as alpha.
    const Outcome returned = tsras({"convert", dir / "mid.ras", dir / "out.png"});
    ASSERT_EQ(returned.status, 0) << describe(returned);
    // Both PNG files are expanded to RGBA by the same reader, so a change of layout on the way,
    // such as 2-bit grey returning with 8 bits, is no difference; only a pixel that looks
    // different is.
    EXPECT_EQ(rgba_difference(tstest::read_png_rgba(dir / "in.png"), tstest::read_png_rgba(dir / "out.png")), "");
  }
}

// Takes a netpbm file into Sun Raster and back, then compares raster bytes and header values and
// not decoded colours. That is stricter than the PNG test: maxval and tuple type must return too.
TEST(ConvertRoundTrip, NetpbmThroughSunRasterKeepsTheRaster) {
  // `type` is the digit after the P in the file's magic: 1 to 3 are the plain (text) forms of PBM,
  // PGM and PPM, 4 to 6 the raw ones, and 7 is PAM. `tuple_type` means something for PAM alone.
  struct Case {
    const char* name;
    char type;  // of the input
    uint32_t width, depth, maxval;
    const char* tuple_type;
    const char* extension;  // of the output
    uint32_t want_depth;
  };
  // Each want_depth is what the tool chooses by itself, except the 4, which the test asks for with
  // --depth.
  const Case cases[] = {
      {"raw PBM, width 13", '4', 13, 1, 1, "", "pbm", 1},
      {"plain PBM, width 9", '1', 9, 1, 1, "", "pbm", 1},
      {"raw PGM, width 7", '5', 7, 1, 255, "", "pgm", 8},
      {"plain PGM, width 5", '2', 5, 1, 255, "", "pgm", 8},
      {"raw PGM of maxval 15 keeps 4 bits at --depth 4", '5', 6, 1, 15, "", "pgm", 4},
      {"raw PPM, width 1", '6', 1, 3, 255, "", "ppm", 24},
      {"raw PPM, width 11", '6', 11, 3, 255, "", "ppm", 24},
      {"plain PPM, width 3", '3', 3, 3, 255, "", "ppm", 24},
      {"PAM RGB_ALPHA, width 3", '7', 3, 4, 255, "RGB_ALPHA", "pam", 32},
      {"PAM GRAYSCALE, width 5", '7', 5, 1, 255, "GRAYSCALE", "pam", 8},
  };
  ScratchDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t height = 5;
    // PBM is handled apart because its raw form packs eight pixels into a byte, while its plain
    // form spells out one digit for each pixel. In the other formats both forms hold the same list
    // of values.
    const bool bits = c.type == '1' || c.type == '4';
    // What the raw form of the input stores, and the samples the input holds.
    Bytes raw, samples;
    for (uint32_t y = 0; y < height; ++y) {
      if (bits) {
        // The row arrives packed, the leftmost pixel in the highest bit: 13 pixels take two bytes,
        // of which the last three bits are unused.
        const Bytes row = tsras_samples::pattern_row(1, c.width, y);
        raw.insert(raw.end(), row.begin(), row.end());
        // Unpacks the row for the plain form. Pixel 9 sits in byte 9 / 8 = 1, and 7 - 9 % 8 = 6 is
        // the shift that brings its bit down to 0 or 1.
        for (uint32_t x = 0; x < c.width; ++x) samples.push_back((row[x / 8] >> (7 - x % 8)) & 1);
      } else {
        Bytes row = tsras_samples::pattern_row(8 * c.depth, c.width, y);
        // Folds the pattern into the range the header allows, since a sample above maxval makes
        // the tool refuse the input. With maxval 255 the value is unchanged; with maxval 15 a byte
        // of 200 becomes 200 % 16 = 8.
        for (uint8_t& v : row) v = static_cast<uint8_t>(v % (c.maxval + 1));
        raw.insert(raw.end(), row.begin(), row.end());
      }
    }
    // For everything but PBM the stored bytes are the samples, one byte each, as no maxval here
    // exceeds 255.
    if (!bits) samples = raw;
    // Works on the character codes: '1', '2' and '3' are the plain types and sort before the raw
    // ones.
    const bool plain = c.type <= '3';
    ASSERT_TRUE(tsras_samples::write_file(
        dir / "in.pnm", tsras_samples::pnm_bytes(c.type, c.width, height, c.depth, c.maxval, plain ? samples : raw, c.tuple_type)));
    std::vector<std::string> there_args = {"convert", dir / "in.pnm", dir / "mid.ras"};
    // Options go in right after the command word, so the insertion point is begin() + 1. This case
    // pairs maxval 15 with depth 4, and the maxval check further down then expects 15 back and not
    // a value widened to 255.
    if (c.want_depth == 4) there_args.insert(there_args.begin() + 1, {"--depth", "4"});
    const Outcome there = tsras(there_args);
    ASSERT_EQ(there.status, 0) << describe(there);
    const std::vector<uint32_t> words = tstest::ras_header(tsras_samples::read_file(dir / "mid.ras"));
    ASSERT_EQ(words.size(), 8u);
    EXPECT_EQ(words[3], c.want_depth);
    const std::string out = dir / (std::string("out.") + c.extension);
    std::vector<std::string> back = {"convert", dir / "mid.ras", out};
    // Asks for the pad bytes as alpha outright. Without the option the tool decides from their
    // values, and a fill of 0 or 255 in every pixel would be dropped, so the tuple type would then
    // depend on the pattern.
    if (c.want_depth == 32) back.insert(back.begin() + 1, "--alpha");
    const Outcome returned = tsras(back);
    ASSERT_EQ(returned.status, 0) << describe(returned);
    const tstest::Pnm pnm = tstest::read_pnm(out);
    EXPECT_EQ(pnm.width, c.width);
    EXPECT_EQ(pnm.height, height);
    EXPECT_EQ(pnm.maxval, c.maxval);
    // PBM, PGM and PPM headers have no tuple type, so there is nothing to compare for them.
    if (c.type == '7') {
      EXPECT_EQ(pnm.tuple_type, c.tuple_type);
    }
    // Compared with the packed or byte form even when the input was plain, because both forms
    // carry the same pixels. EXPECT_TRUE on the comparison keeps a failure to one line, where
    // EXPECT_EQ would print both byte lists.
    EXPECT_TRUE(pnm.raster == raw) << "raster differs";
  }
}

// ---- Palettes and black and white -----------------------------------------------------

Bytes ras_tail(const std::string& file) {
  // Everything after the 32-byte header: the colormap first where there is one, then the rows.
  const Bytes bytes = tsras_samples::read_file(file);
  // A file of just a header, or a missing one, gives an empty result, so callers assert a minimum
  // size before they index into it.
  return bytes.size() > 32 ? Bytes(bytes.begin() + 32, bytes.end()) : Bytes();
}

// First checks the header words for four kinds of palette and grey, then opens two of the outputs
// to check the bytes: the order of the colormap and the sense of the black and white bits.
TEST(ConvertPalette, IntoSunRaster) {
  ScratchDir dir;
  struct Case {
    const char* name;
    PngImage image;
    uint32_t want_depth, want_map_type, want_map_length;
  };
  // These images are named because two of them are used again after the loop, where the expected
  // bytes are worked out from their palette and rows.
  PngImage five = png_image(PNG_COLOR_TYPE_PALETTE, 8, 4, 2, 5);
  PngImage two = png_image(PNG_COLOR_TYPE_PALETTE, 1, 9, 2, 2);
  PngImage grey = png_image(PNG_COLOR_TYPE_GRAY, 8, 4, 2);
  PngImage mono = png_image(PNG_COLOR_TYPE_GRAY, 1, 9, 2);
  // The map length counts bytes, three for each entry: 5 entries make 15, 2 make 6, and a full
  // grey ramp of 256 makes 768. An exact 15 shows that the palette is not filled up to 256
  // entries. Map type 1 is a colormap of red, green and blue planes, 0 is none.
  const Case cases[] = {
      {"a palette of five keeps exactly five entries", five, 8, 1, 15},
      {"two colours that are not black and white keep their colormap", two, 1, 1, 6},
      {"grey becomes 8 bits with a grey colormap", grey, 8, 1, 768},
      {"black and white has no colormap", mono, 1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(tsras_samples::write_png(dir / "in.png", c.image));
    const Outcome run = tsras({"convert", dir / "in.png", dir / "out.ras"});
    ASSERT_EQ(run.status, 0) << describe(run);
    const std::vector<uint32_t> words = tstest::ras_header(tsras_samples::read_file(dir / "out.ras"));
    ASSERT_EQ(words.size(), 8u);
    EXPECT_EQ(words[3], c.want_depth);
    EXPECT_EQ(words[6], c.want_map_type);
    EXPECT_EQ(words[7], c.want_map_length);
  }
  // The five entries are the PNG's, as three planes.
  ASSERT_TRUE(tsras_samples::write_png(dir / "five.png", five));
  // Converted again into a file of its own, since out.ras now holds the last case of the loop.
  ASSERT_EQ(tsras({"convert", dir / "five.png", dir / "five.ras"}).status, 0);
  const Bytes tail = ras_tail(dir / "five.ras");
  // The range taken below needs at least these 15 bytes to exist.
  ASSERT_GE(tail.size(), 15u);
  // With five entries, bytes 0 to 4 are the reds, 5 to 9 the greens and 10 to 14 the blues. PNG
  // stores the same entries as r, g, b triples, so a copy without reordering would fail here.
  EXPECT_EQ(Bytes(tail.begin(), tail.begin() + 15), tsras_samples::colormap_planes(five.palette));
  // Black and white: PNG grey bit 0 is black, Sun Raster bit 1 is black.
  ASSERT_TRUE(tsras_samples::write_png(dir / "mono.png", mono));
  ASSERT_EQ(tsras({"convert", dir / "mono.png", dir / "mono.ras"}).status, 0);
  const Bytes rows = ras_tail(dir / "mono.ras");
  // The image is 9 pixels wide, so its first row takes a second byte for one pixel, and a Sun
  // Raster row is an even number of bytes.
  ASSERT_GE(rows.size(), 2u);
  // The complement turns the integer negative after promotion; the cast brings it back to the byte
  // that is stored.
  EXPECT_EQ(rows[0], static_cast<uint8_t>(~mono.rows[0][0]));
  EXPECT_EQ(rows[1] & 0x80, (~mono.rows[0][1]) & 0x80) << "pixel 8; the bits after it are cleared";
  // The seven bits after pixel 8 are padding. A plain complement of the whole PNG byte would set
  // them wherever the source has 0, so they have to be cleared on purpose.
  EXPECT_EQ(rows[1] & 0x7F, 0);
}

// The way back: what PNG layout or netpbm type the tool picks from the depth, the colormap and,
// for .pnm, from the colours themselves.
TEST(ConvertPalette, OutOfSunRaster) {
  ScratchDir dir;
  // Writes a 10 x 3 file and returns its path, so that the table below can build its inputs in
  // place. The files therefore exist before the loop starts, and names that occur twice are
  // written twice with the same bytes.
  const auto ras = [&](const std::string& name, uint32_t depth, uint32_t map_type, const std::vector<Color>& colors) {
    RasHeader h;
    h.width = 10;
    h.height = 3;
    h.depth = depth;
    h.map_type = map_type;
    h.colormap = tsras_samples::colormap_planes(colors);
    // Limits the pixel values to the entries the colormap has, so that no index points past its
    // end. Without a colormap 0 is passed, the default the other callers use for rows without a
    // palette.
    const uint32_t reach = colors.empty() ? 0 : static_cast<uint32_t>(colors.size());
    tsras_samples::write_file(dir / name, tsras_samples::ras_bytes(h, tsras_samples::pattern_rows(depth, 10, 3, reach)));
    return dir / name;
  };
  // Entries with equal red, green and blue: a colormap that holds nothing but greys, which the
  // .pnm output should recognise and write as PGM and not as PPM.
  std::vector<Color> greys;
  for (uint8_t v : {uint8_t{0}, uint8_t{40}, uint8_t{90}, uint8_t{200}}) greys.push_back(Color{v, v, v});
  // A case checks either the PNG layout or the netpbm type, never both; want_pnm decides which, 0
  // standing for PNG.
  struct Case {
    const char* name;
    std::string input;
    const char* output;
    int want_color_type, want_bit_depth;  // PNG; -1 for netpbm
    char want_pnm;                         // netpbm type, or 0
  };
  // The same input occurs with different outputs. mono.ras must become 1-bit grey in PNG but PBM
  // in .pnm, and map.ras a palette in PNG but full colour in .pnm, because netpbm has no palette.
  const Case cases[] = {
      {"8 bits without colormap are grey", ras("grey.ras", 8, 0, {}), "out.png", PNG_COLOR_TYPE_GRAY, 8, 0},
      {"8-bit colormap stays palette", ras("map.ras", 8, 1, tsras_samples::palette(40)), "out.png", PNG_COLOR_TYPE_PALETTE, 8, 0},
      {"4-bit colormap stays 4-bit palette", ras("map4.ras", 4, 1, tsras_samples::palette(16)), "out.png", PNG_COLOR_TYPE_PALETTE, 4, 0},
      {"1 bit without colormap is 1-bit grey", ras("mono.ras", 1, 0, {}), "out.png", PNG_COLOR_TYPE_GRAY, 1, 0},
      {"1 bit without colormap into pnm is PBM", ras("mono.ras", 1, 0, {}), "out.pnm", -1, -1, '4'},
      {"grey colormap into pnm is PGM", ras("greymap.ras", 8, 1, greys), "out.pnm", -1, -1, '5'},
      {"colour colormap into pnm is PPM", ras("map.ras", 8, 1, tsras_samples::palette(40)), "out.pnm", -1, -1, '6'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome run = tsras({"convert", c.input, dir / c.output});
    ASSERT_EQ(run.status, 0) << describe(run);
    // Tested first, as the PNG reader below would have no PNG to read for these cases.
    if (c.want_pnm != 0) {
      EXPECT_EQ(tstest::read_pnm(dir / c.output).type, c.want_pnm);
      continue;
    }
    const tstest::PngLayout layout = tstest::read_png_layout(dir / c.output);
    EXPECT_EQ(layout.color_type, c.want_color_type);
    EXPECT_EQ(layout.bit_depth, c.want_bit_depth);
  }
  // PBM bits are the Sun Raster bits.
  ASSERT_EQ(tsras({"convert", dir / "mono.ras", dir / "mono.pbm"}).status, 0);
  Bytes want;
  for (const Bytes& row : tsras_samples::pattern_rows(1, 10, 3)) want.insert(want.end(), row.begin(), row.end());
  // Black is 1 in both formats, so unlike the PNG direction nothing is inverted. A row of 10
  // pixels is two bytes in both as well: PBM rounds up to whole bytes, Sun Raster to 16 bits.
  EXPECT_TRUE(tstest::read_pnm(dir / "mono.pbm").raster == want);
}

// An 8-bit pixel cannot name an entry past 255, so the last 44 of 300 are unreachable. They still
// take up room in the file: each plane is 300 bytes long, so entry 100 has its red at offset 100,
// its green at 400 and its blue at 700. A reader that took planes of 256 would find the wrong
// green and blue.
TEST(ConvertPalette, LongColormapKeepsTheFirst256) {
  ScratchDir dir;
  RasHeader h;
  h.width = 256;
  h.height = 1;
  h.depth = 8;
  h.map_type = 1;
  h.colormap = tsras_samples::colormap_planes(tsras_samples::palette(300));
  // One pixel for each index in rising order, so that pixel x of the output shows entry x
  // directly.
  Bytes row(256);
  for (size_t x = 0; x < row.size(); ++x) row[x] = static_cast<uint8_t>(x);
  ASSERT_TRUE(tsras_samples::write_file(dir / "long.ras", tsras_samples::ras_bytes(h, {row})));
  const Outcome run = tsras({"convert", dir / "long.ras", dir / "long.ppm"});
  ASSERT_EQ(run.status, 0) << describe(run);
  const tstest::Pnm pnm = tstest::read_pnm(dir / "long.ppm");
  // Three bytes for each of 256 pixels. The assertion is fatal because the loop below indexes up
  // to 3 * 255 + 2 = 767.
  ASSERT_EQ(pnm.raster.size(), 3u * 256);
  const std::vector<Color> want = tsras_samples::palette(300);
  // The first entry, one from the middle and the last reachable one.
  for (size_t x : {size_t{0}, size_t{100}, size_t{255}}) {
    EXPECT_EQ(pnm.raster[3 * x], want[x].r) << "entry " << x;
    EXPECT_EQ(pnm.raster[3 * x + 1], want[x].g) << "entry " << x;
    EXPECT_EQ(pnm.raster[3 * x + 2], want[x].b) << "entry " << x;
  }
}

// ---- Channel order of 24- and 32-bit pixels ------------------------------------------------

TEST(ConvertChannels, ReadingFollowsTheType) {
  // A single stored pixel is repeated over a small image and must decode to `want_rgba`, given in
  // R, G, B, A order whatever the order in the file.
  struct Case {
    const char* name;
    uint32_t depth, type;
    bool alpha_option;
    Bytes pixel;       // as stored
    Bytes want_rgba;   // as decoded from the PNG
  };
  // The values 10, 20 and 30 differ, so any swap of channels shows. The type word decides the
  // order: type 3 stores red first, and the others here store blue first. At 32 bits the extra
  // byte stands before the colours, not after them.
  const Case cases[] = {
      {"24-bit old type is B,G,R", 24, 0, false, {10, 20, 30}, {30, 20, 10, 255}},
      {"24-bit standard is B,G,R", 24, 1, false, {10, 20, 30}, {30, 20, 10, 255}},
      {"24-bit byte-run is B,G,R", 24, 2, false, {10, 20, 30}, {30, 20, 10, 255}},
      {"24-bit RGB type is R,G,B", 24, 3, false, {10, 20, 30}, {10, 20, 30, 255}},
      {"32-bit standard: pad, B,G,R; a pad of 0 dropped", 32, 1, false, {0, 10, 20, 30}, {30, 20, 10, 255}},
      {"32-bit RGB type: pad, R,G,B; a pad of 0 dropped", 32, 3, false, {0, 10, 20, 30}, {10, 20, 30, 255}},
      {"32-bit standard, --alpha: pad is alpha", 32, 1, true, {99, 10, 20, 30}, {30, 20, 10, 99}},
      {"32-bit RGB type, --alpha: pad is alpha", 32, 3, true, {99, 10, 20, 30}, {10, 20, 30, 99}},
  };
  ScratchDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RasHeader h;
    h.width = 3;
    h.height = 2;
    h.depth = c.depth;
    h.type = c.type;
    Bytes row;
    // Three pixels of three bytes make an odd 9, so the 24-bit rows also exercise the pad byte at
    // the row end.
    for (int x = 0; x < 3; ++x) row.insert(row.end(), c.pixel.begin(), c.pixel.end());
    ASSERT_TRUE(tsras_samples::write_file(dir / "in.ras", tsras_samples::ras_bytes(h, {row, row})));
    std::vector<std::string> args = {"convert", dir / "in.ras", dir / "out.png"};
    // Only the cases whose pad holds 99 pass --alpha; those with a pad of 0 show the default,
    // which drops it.
    if (c.alpha_option) args.insert(args.begin() + 1, "--alpha");
    const Outcome run = tsras(args);
    ASSERT_EQ(run.status, 0) << describe(run);
    const tstest::Pixels pixels = tstest::read_png_rgba(dir / "out.png");
    ASSERT_EQ(pixels.error, "");
    // Looks at the second pixel, bytes 4 to 7. A reader that steps by the wrong number of bytes
    // could still get the first pixel right, but not this one.
    EXPECT_EQ(Bytes(pixels.rgba.begin() + 4, pixels.rgba.begin() + 8), c.want_rgba);
  }
}

// --no-alpha drops the alpha of any input that has it, not only a pad byte:
// colours stay, every pixel opaque, into every output that holds alpha.
TEST(ConvertChannels, NoAlphaDropsAnyInputsAlpha) {
  // The sources cover each way a PNG here carries alpha: as a channel beside colour or grey, with
  // 8 or 16 bits, and as a transparency list on a palette.
  PngImage rgba = png_image(PNG_COLOR_TYPE_RGB_ALPHA, 8, 4, 2);  // alphas vary
  PngImage grey_alpha = png_image(PNG_COLOR_TYPE_GRAY_ALPHA, 8, 4, 2);
  PngImage wide = png_image(PNG_COLOR_TYPE_RGB_ALPHA, 16, 4, 2);
  PngImage see_through = png_image(PNG_COLOR_TYPE_PALETTE, 8, 4, 2, 5);
  see_through.alpha = {0, 128};  // tRNS: entries 0 and 1 translucent
  // Two pixels, one of them with alpha 0. Its colour 10, 20, 30 must survive as it is: dropping
  // alpha must not blend the pixel or blank it.
  const Bytes pam_pixels = {10, 20, 30, 0, 40, 50, 60, 99};
  struct Case {
    const char* name;
    std::optional<PngImage> image;  // written to in.png; none: in.pam (RGB_ALPHA)
    const char* output;
    int want_png_type;  // PNG output's colour type; -1: another output
    uint32_t want_ras_depth;
  };
  // The output shrinks to the smallest layout without alpha: RGBA to 24 bits, grey with alpha to
  // 8, and a palette stays a palette. A want_ras_depth of 0 means that the output is not Sun
  // Raster.
  const Case cases[] = {
      {"RGBA PNG into PNG: RGB", rgba, "png", PNG_COLOR_TYPE_RGB, 0},
      {"grey and alpha PNG into PNG: grey", grey_alpha, "png", PNG_COLOR_TYPE_GRAY, 0},
      {"16-bit RGBA PNG into PNG: RGB", wide, "png", PNG_COLOR_TYPE_RGB, 0},
      {"palette with transparency into PNG: opaque palette", see_through, "png", PNG_COLOR_TYPE_PALETTE, 0},
      {"RGBA PNG into Sun Raster: 24 bits", rgba, "ras", -1, 24},
      {"grey and alpha PNG into Sun Raster: 8 bits", grey_alpha, "ras", -1, 8},
      {"palette with transparency into Sun Raster: 8 bits", see_through, "ras", -1, 8},
      {"RGB_ALPHA PAM into PAM: RGB", std::nullopt, "pam", -1, 0},
  };
  ScratchDir dir;
  ASSERT_TRUE(tsras_samples::write_file(dir / "in.pam", tsras_samples::pnm_bytes('7', 2, 1, 4, 255, pam_pixels, "RGB_ALPHA")));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An absent image selects the PAM written before the loop; a present one is written to in.png
    // in each pass.
    const std::string in = c.image ? dir / "in.png" : dir / "in.pam";
    if (c.image) {
      ASSERT_TRUE(tsras_samples::write_png(in, *c.image));
    }
    const std::string out = dir / (std::string("out.") + c.output);
    const Outcome run = tsras({"convert", "--no-alpha", in, out});
    ASSERT_EQ(run.status, 0) << describe(run);
    // No message at all, which also covers the 16-bit input: into PNG it keeps its 16 bits, so the
    // warning about scaling does not apply.
    EXPECT_EQ(run.err, "");
    if (!c.image) {
      const tstest::Pnm pnm = tstest::read_pnm(out);
      EXPECT_EQ(pnm.tuple_type, "RGB");
      // The six colour bytes are left, in order, with the 0 and the 99 gone from between them.
      EXPECT_EQ(pnm.raster, (Bytes{10, 20, 30, 40, 50, 60}));
      continue;
    }
    if (c.want_png_type >= 0) {
      EXPECT_EQ(tstest::read_png_layout(out).color_type, c.want_png_type);
    }
    if (c.want_ras_depth != 0) {
      // at() throws on a header that is too short, which the test framework reports as a failure
      // of this test and not as a read past the end.
      EXPECT_EQ(tstest::ras_header(tsras_samples::read_file(out)).at(3), c.want_ras_depth);
    }
    // The pixel check needs a PNG. A PNG output is used as it is; a Sun Raster output is converted
    // back first, and at 8 or 24 bits it has no pad byte that could bring alpha back.
    const std::string png = c.want_png_type >= 0 ? out : dir / "back.png";
    if (png != out) {
      ASSERT_EQ(tsras({"convert", out, png}).status, 0);
    }
    tstest::Pixels want = tstest::read_png_rgba(in);
    // The expected image is the input with each alpha byte, at index 3, 7, 11 and so on, set to
    // opaque.
    for (size_t i = 3; i < want.rgba.size(); i += 4) want.rgba[i] = 255;
    if (c.image->color_type == PNG_COLOR_TYPE_PALETTE) {
      // Translucent entries read through libpng's simplified API come back
      // premultiplied, not as the palette's colours: compare with the entries.
      for (size_t i = 0; i < want.rgba.size(); i += 4) {
        // The image is 4 pixels wide, so byte i belongs to pixel i / 4, in row i / 4 / 4 and
        // column i / 4 % 4. For i = 20 that is pixel 5, row 1, column 1. With 8-bit indices one
        // byte of the row is one pixel.
        const uint8_t index = c.image->rows[i / 4 / 4][i / 4 % 4];
        const tsras_samples::Color e = c.image->palette[index];
        want.rgba[i] = e.r, want.rgba[i + 1] = e.g, want.rgba[i + 2] = e.b;
      }
    }
    EXPECT_EQ(rgba_difference(want, tstest::read_png_rgba(png)), "");
  }
}

// The pad byte of a 32-bit file becomes alpha where the output holds alpha
// and the pad bytes are not one fill (0 or 255 in every pixel); --alpha and
// --no-alpha decide instead, the last given winning. Outputs without alpha
// drop it.
TEST(ConvertChannels, PadByteIsAlphaUnlessOneFill) {
  // Holds both 0 and 255 besides other values, so a check that looks at some pixels only, or that
  // accepts a mix of the two fills, would go wrong.
  const Bytes varying = {0, 255, 10, 128, 77, 255};
  struct Case {
    const char* name;
    Bytes pads;  // of the 3 x 2 pixels
    std::vector<std::string> options;
    const char* output;
    bool want_alpha;
  };
  // A uniform 99 counts as alpha although all six pads are equal: uniformity alone is not enough,
  // the value must be 0 or 255. The last two cases give both options and differ in order, with
  // pads chosen so that the automatic rule would decide the other way.
  const Case cases[] = {
      {"pad 0 everywhere into PNG: a fill, RGB", Bytes(6, 0), {}, "png", false},
      {"pad 255 everywhere into PNG: a fill, RGB", Bytes(6, 255), {}, "png", false},
      {"pad 99 everywhere into PNG: evenly translucent", Bytes(6, 99), {}, "png", true},
      {"pads that vary into PNG: alpha", varying, {}, "png", true},
      {"pads that vary into PAM: alpha", varying, {}, "pam", true},
      {"pad 255 everywhere into PAM: RGB", Bytes(6, 255), {}, "pam", false},
      {"pads that vary into Sun Raster: 32 bits, the pads kept", varying, {}, "ras", true},
      {"pad 0 everywhere into Sun Raster: 24 bits", Bytes(6, 0), {}, "ras", false},
      {"pads that vary into Sun Raster at --depth 24: dropped", varying, {"--depth", "24"}, "ras", false},
      {"pads that vary into PPM: dropped", varying, {}, "ppm", false},
      {"pads that vary, --no-alpha: dropped", varying, {"--no-alpha"}, "png", false},
      {"pad 0 everywhere, --alpha: alpha 0", Bytes(6, 0), {"--alpha"}, "png", true},
      {"--alpha then --no-alpha: dropped", varying, {"--alpha", "--no-alpha"}, "pam", false},
      {"--no-alpha then --alpha: alpha", Bytes(6, 255), {"--no-alpha", "--alpha"}, "pam", true},
  };
  ScratchDir dir;
  for (const Case& c : cases) {
    // The same pixels are stored plain and byte-run encoded. The tool has to reach the same
    // verdict on the pads from either, and the expectations below do not depend on the encoding.
    for (uint32_t type : {sunras::RT_STANDARD, sunras::RT_BYTE_ENCODED}) {
      SCOPED_TRACE(std::string(c.name) + (type == sunras::RT_STANDARD ? ", plain" : ", byte-run"));
      RasHeader h = tsras_samples::header(3, 2, 32, type);
      std::vector<Bytes> rows(2);
      // Pixel i goes to row i / 3 as pad byte, then three colour bytes of which two change with i.
      // The colours differ between pixels, so the image as a whole is never uniform even where the
      // pads are.
      for (size_t i = 0; i < 6; ++i)
        rows[i / 3].insert(rows[i / 3].end(), {c.pads[i], static_cast<uint8_t>(i), 20, static_cast<uint8_t>(30 + i)});
      ASSERT_TRUE(tsras_samples::write_file(dir / "in.ras", tsras_samples::ras_bytes(h, rows)));
      const std::string out = dir / (std::string("out.") + c.output);
      // The options keep their order from the table, which is what the cases with both of them
      // test.
      std::vector<std::string> args = {"convert"};
      args.insert(args.end(), c.options.begin(), c.options.end());
      args.insert(args.end(), {dir / "in.ras", out});
      const Outcome run = tsras(args);
      ASSERT_EQ(run.status, 0) << describe(run);
      // Collects the alpha of the output in pixel order, whatever its format, so that one
      // comparison with `pads` at the end serves all formats.
      Bytes alpha;
      // As a std::string, == compares the text; on the const char* it would compare addresses.
      const std::string format = c.output;
      if (format == "png") {
        // The layout is checked as well as the pixels: an RGBA file with every alpha at 255 looks
        // the same when decoded, but would mean that a fill was taken for alpha.
        EXPECT_EQ(tstest::read_png_layout(out).color_type, c.want_alpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB);
        const tstest::Pixels pixels = tstest::read_png_rgba(out);
        ASSERT_EQ(pixels.error, "");
        for (size_t i = 3; i < pixels.rgba.size(); i += 4) alpha.push_back(pixels.rgba[i]);
      } else if (format == "ras") {
        const Bytes file = tsras_samples::read_file(out);
        const std::vector<uint32_t> words = tstest::ras_header(file);
        ASSERT_EQ(words.size(), 8u);
        ASSERT_EQ(words[3], c.want_alpha ? 32u : 24u) << "Sun Raster depth";
        // A 24-bit file has no pad bytes to collect, so the depth is all there is to check.
        if (!c.want_alpha) continue;
        // The first pad byte follows the 32-byte header and the rest come every four bytes. This
        // holds across rows because three 4-byte pixels make 12 bytes, an even length that needs
        // no padding, and because a 32-bit file here has no colormap.
        for (size_t i = 32; i < file.size(); i += 4) alpha.push_back(file[i]);
      } else {
        const tstest::Pnm pnm = tstest::read_pnm(out);
        ASSERT_EQ(pnm.error, "");
        EXPECT_EQ(pnm.type, format == "pam" ? '7' : '6');
        // PPM has no alpha channel and no tuple type; its magic digit was the whole check.
        if (format == "ppm") continue;
        EXPECT_EQ(pnm.tuple_type, c.want_alpha ? "RGB_ALPHA" : "RGB");
        if (c.want_alpha) {
          for (size_t i = 3; i < pnm.raster.size(); i += 4) alpha.push_back(pnm.raster[i]);
        }
      }
      if (c.want_alpha) {
        EXPECT_EQ(alpha, c.pads);
      } else if (format == "png") {
        // An RGB PNG is expanded with opaque alpha, so six bytes of 255 are expected whatever the
        // pads were.
        EXPECT_EQ(alpha, Bytes(6, 255));
      }
    }
  }
}

// The counterpart of the reading test: it looks at the stored bytes themselves, so that an error
// made equally in reading and in writing cannot cancel out.
TEST(ConvertChannels, WritingIsTypeOneWithPadByte) {
  struct Case {
    const char* name;
    int color_type;
    Bytes pixel;  // PNG
    const char* depth;
    Bytes want;   // stored pixel
  };
  // RGB 30, 20, 10 is stored as 10, 20, 30. At 32 bits one byte precedes it: the alpha where there
  // is one, else 255. Grey has a single sample, which is repeated for the three channels.
  const Case cases[] = {
      {"RGB to 24 bits: B,G,R", PNG_COLOR_TYPE_RGB, {30, 20, 10}, "", {10, 20, 30}},
      {"RGB to 32 bits: pad 255, B,G,R", PNG_COLOR_TYPE_RGB, {30, 20, 10}, "32", {255, 10, 20, 30}},
      {"RGBA to 32 bits: alpha, B,G,R", PNG_COLOR_TYPE_RGB_ALPHA, {30, 20, 10, 77}, "", {77, 10, 20, 30}},
      {"grey to 24 bits", PNG_COLOR_TYPE_GRAY, {66}, "24", {66, 66, 66}},
  };
  ScratchDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PngImage image;
    image.width = 2;
    image.height = 1;
    image.color_type = c.color_type;
    Bytes row = c.pixel;
    // Two equal pixels make the row; the checks below read the first of them.
    row.insert(row.end(), c.pixel.begin(), c.pixel.end());
    image.rows = {row};
    ASSERT_TRUE(tsras_samples::write_png(dir / "in.png", image));
    std::vector<std::string> args = {"convert", dir / "in.png", dir / "out.ras"};
    // An empty depth string means that the option is left out and the tool chooses.
    if (*c.depth != '\0') args.insert(args.begin() + 1, {"--depth", c.depth});
    const Outcome run = tsras(args);
    ASSERT_EQ(run.status, 0) << describe(run);
    const Bytes bytes = tsras_samples::read_file(dir / "out.ras");
    // Word 5 is the type. Type 1 is the standard one, whose pixels are stored blue first, so the
    // expected bytes depend on it.
    EXPECT_EQ(tstest::ras_header(bytes)[5], 1u) << "type";
    // Makes sure that the range taken next lies within the file.
    ASSERT_GE(bytes.size(), 32 + c.want.size());
    // Neither layout has a colormap, so the first pixel starts right after the header. The cast
    // keeps the iterator arithmetic signed.
    EXPECT_EQ(Bytes(bytes.begin() + 32, bytes.begin() + 32 + static_cast<long>(c.want.size())), c.want);
  }
}

// ---- Refusals ----------------------------------------------------------------------------

TEST(ConvertDepth, LossyDepthsAreRefused) {
  // One image with a requested depth, and either acceptance or a piece of the refusal's text.
  struct Case {
    const char* name;
    PngImage image;
    const char* depth;
    bool accepted;
    const char* message;  // part of it
  };
  // The limit is on palette entries for palette images: the 4 x 2 image has just 8 pixels and
  // cannot use 17 colours, yet it is refused for having 17. With RGB the colours of the pixels are
  // what counts. Grey is judged by its bit depth, so 4-bit grey fits depth 4 and 8-bit grey does
  // not.
  const Case cases[] = {
      {"RGB of 8 colours into 1 bit", png_image(PNG_COLOR_TYPE_RGB, 8, 4, 2), "1", false, "more than 2 colours"},
      {"alpha into 24 bits", png_image(PNG_COLOR_TYPE_RGB_ALPHA, 8, 4, 2), "24", false,
       "pixel (0, 0) has alpha 183 (depth 32 keeps it)"},
      {"17 colours into 4 bits", png_image(PNG_COLOR_TYPE_PALETTE, 8, 4, 2, 17), "4", false, "17 colours"},
      {"3 colours into 1 bit", png_image(PNG_COLOR_TYPE_PALETTE, 2, 4, 2, 3), "1", false, "3 colours"},
      {"8-bit grey into 4 bits", png_image(PNG_COLOR_TYPE_GRAY, 8, 4, 2), "4", false, "8-bit grey"},
      {"16 colours into 4 bits", png_image(PNG_COLOR_TYPE_PALETTE, 8, 4, 2, 16), "4", true, ""},
      {"4-bit grey into 4 bits", png_image(PNG_COLOR_TYPE_GRAY, 4, 4, 2), "4", true, ""},
      {"black and white into 8 bits", png_image(PNG_COLOR_TYPE_GRAY, 1, 4, 2), "8", true, ""},
      {"RGB into 32 bits", png_image(PNG_COLOR_TYPE_RGB, 8, 4, 2), "32", true, ""},
  };
  ScratchDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(tsras_samples::write_png(dir / "in.png", c.image));
    // Removes the output of the case before, or the check that a refusal creates no file would
    // find that one. The first pass has nothing to remove, and the failed call does not matter.
    unlink((dir / "out.ras").c_str());
    const Outcome run = tsras({"convert", "--depth", c.depth, dir / "in.png", dir / "out.ras"});
    if (c.accepted) {
      EXPECT_EQ(run.status, 0) << describe(run);
      EXPECT_EQ(tstest::ras_header(tsras_samples::read_file(dir / "out.ras"))[3],
                static_cast<uint32_t>(std::stoi(c.depth)));
      // And the pixels survive.
      ASSERT_EQ(tsras({"convert", dir / "out.ras", dir / "back.png"}).status, 0);
      // Accepting the depth is not enough: the pixels must come back equal, or the depth was lossy
      // after all.
      EXPECT_EQ(rgba_difference(tstest::read_png_rgba(dir / "in.png"), tstest::read_png_rgba(dir / "back.png")), "");
      continue;
    }
    EXPECT_EQ(run.status, 1) << describe(run);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    // rfind with position 0 can match only at the start, so this reads "begins with". The message
    // must open with the input's path, so that a line from a batch can be traced to its file.
    EXPECT_EQ(run.err.rfind("tsras: " + (dir / "in.png") + ": ", 0), 0u) << run.err;
    EXPECT_FALSE(tstest::exists(dir / "out.ras"));
  }
  // out.ras is in the list because the table ends with accepted cases; with a refused one last, it
  // would be absent.
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"back.png", "in.png", "out.ras"})) << "no temporary files left";
}

// ---- 16-bit samples, colours and alpha into Sun Raster ------------------------------------

// Every 16-bit input becomes 8-bit Sun Raster, each sample v as
// (v * 255 + 32767) / 65535 (netpbm's pamdepth 255 rounding; v >> 8 and
// v * 255 / 65535 differ at 7920 and 47520), maxvals between as
// (v * 255 + maxval / 2) / maxval; one warning a file says so.
TEST(ConvertDepth, SixteenBitSamplesAreScaledToEight) {
  // PNG and netpbm both store 16-bit samples high byte first, so one helper serves both. 7920 is
  // 0x1EF0 and becomes the bytes 30 and 240.
  const auto big_endian = [](std::vector<uint32_t> values) {
    Bytes out;
    for (uint32_t v : values) out.insert(out.end(), {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)});
    return out;
  };
  // Chosen to tell rounding methods apart. For 7920, (7920 * 255 + 32767) / 65535 = 2052367 /
  // 65535 = 31, while the high byte alone is 30. For 47520 it is 12150367 / 65535 = 185, where the
  // same product without the added half gives 184. 128 falls to 0 and 32896 gives 128.
  const std::vector<uint32_t> samples = {0, 7920, 47520, 65535, 128, 32896};
  const Bytes scaled = {0, 31, 185, 255, 0, 128};
  PngImage grey;
  grey.width = 6;
  grey.height = 1;
  grey.color_type = PNG_COLOR_TYPE_GRAY;
  grey.bit_depth = 16;
  grey.rows = {big_endian(samples)};
  // The same six samples read as two RGB pixels, so the expected values stay the same list.
  PngImage rgb = grey;
  rgb.width = 2;
  rgb.color_type = PNG_COLOR_TYPE_RGB;
  PngImage grey_alpha = grey;
  grey_alpha.width = 3;
  grey_alpha.color_type = PNG_COLOR_TYPE_GRAY_ALPHA;
  // Every alpha is 65535, opaque, because the check reads this one back without alpha.
  grey_alpha.rows = {big_endian({0, 65535, 7920, 65535, 47520, 65535})};
  struct Case {
    const char* name;
    std::string file;  // in the scratch directory
    Bytes bytes;
    Bytes want;  // the output's samples, read back as PAM
  };
  // An empty `bytes` marks a PNG that is written before the loop. With maxval 1023, 4 becomes
  // (1020 + 511) / 1023 = 1, where plain division would give 0, and 514 becomes (131070 + 511) /
  // 1023 = 128.
  const Case cases[] = {
      {"16-bit grey PNG", "grey.png", {}, scaled},
      {"16-bit RGB PNG", "rgb.png", {}, scaled},
      {"16-bit grey and alpha PNG (alpha read back dropped)", "ga.png", {}, {0, 31, 185}},
      {"PGM of maxval 65535", "a.pgm", tsras_samples::pnm_bytes('5', 6, 1, 1, 65535, big_endian(samples)), scaled},
      {"PPM of maxval 65535", "a.ppm", tsras_samples::pnm_bytes('6', 2, 1, 3, 65535, big_endian(samples)), scaled},
      {"PGM of maxval 1023", "m1023.pgm", tsras_samples::pnm_bytes('5', 4, 1, 1, 1023, big_endian({0, 4, 514, 1023})),
       {0, 1, 128, 255}},
      {"PAM RGB_ALPHA of maxval 65535", "a.pam",
       tsras_samples::pnm_bytes('7', 1, 1, 4, 65535, big_endian({7920, 47520, 65535, 32896}), "RGB_ALPHA"),
       {31, 185, 255, 128}},
  };
  ScratchDir dir;
  ASSERT_TRUE(tsras_samples::write_png(dir / "grey.png", grey));
  ASSERT_TRUE(tsras_samples::write_png(dir / "rgb.png", rgb));
  ASSERT_TRUE(tsras_samples::write_png(dir / "ga.png", grey_alpha));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.bytes.empty()) {
      ASSERT_TRUE(tsras_samples::write_file(dir / c.file, c.bytes));
    }
    // The PAM's alpha is read back from the pad byte; the others without it.
    const bool alpha = c.file == "a.pam";
    const Outcome run = tsras({"convert", dir / c.file, dir / "out.ras"});
    ASSERT_EQ(run.status, 0) << describe(run);
    // The whole of stderr is compared, so a second warning, say one for each row or channel, would
    // fail here.
    EXPECT_EQ(run.err, "tsras: " + (dir / c.file) + ": warning: 16-bit samples scaled to 8 bits\n");
    // The result is read back as PAM because it can hold grey, RGB and RGBA alike, each with its
    // sample count in the header.
    ASSERT_EQ(tsras({"convert", alpha ? "--alpha" : "--no-alpha", dir / "out.ras", dir / "back.pam"}).status, 0);
    const tstest::Pnm back = tstest::read_pnm(dir / "back.pam");
    ASSERT_EQ(back.error, "");
    EXPECT_EQ(back.maxval, 255u);
    Bytes have = back.raster;
    // Allows for a grey image that comes back as RGB, with three equal samples a pixel. A real RGB
    // case has as many samples as wanted and is left alone. With grey and alpha, 3 values are
    // wanted and 9 found, so every third one is taken.
    if (back.depth == 3 && c.want.size() != have.size()) {
      // Grey read back as RGB: one channel of each pixel.
      Bytes grey_only;
      for (size_t i = 0; i < have.size(); i += 3) grey_only.push_back(have[i]);
      have = grey_only;
    }
    EXPECT_EQ(have, c.want);
  }
  // A batch warns once for each 16-bit file, and never for an 8-bit one;
  // outputs other than Sun Raster keep 16 bits, without a warning.
  ASSERT_EQ(mkdir((dir / "out").c_str(), 0755), 0);
  ASSERT_TRUE(tsras_samples::write_png(dir / "eight.png", png_image(PNG_COLOR_TYPE_RGB, 8, 4, 2)));
  // Two 16-bit files and one 8-bit file in a single run, so that a warning given once for the
  // whole batch, or once too often, can be told from one for each file.
  const Outcome batch = tsras({"convert", "--to", "ras", "-o", dir / "out", dir / "grey.png", dir / "a.ppm",
                               dir / "eight.png"});
  EXPECT_EQ(batch.status, 0) << describe(batch);
  for (const char* file : {"grey.png", "a.ppm"}) {
    const std::string line = "tsras: " + (dir / file) + ": warning: 16-bit samples scaled to 8 bits\n";
    const size_t at = batch.err.find(line);
    EXPECT_NE(at, std::string::npos) << batch.err;
    // Searching again from one past the first match shows that the line does not occur a second
    // time.
    EXPECT_EQ(batch.err.find(line, at + 1), std::string::npos) << "once: " << batch.err;
  }
  // Any message about this file would carry its name, so the absence of the name shows that
  // nothing was said.
  EXPECT_EQ(batch.err.find("eight.png"), std::string::npos) << batch.err;
  const Outcome png = tsras({"convert", dir / "a.ppm", dir / "wide.png"});
  EXPECT_EQ(png.status, 0) << describe(png);
  EXPECT_EQ(png.err, "");
  // PNG holds 16-bit samples, so nothing is scaled, and the empty stderr above agrees with that.
  EXPECT_EQ(tstest::read_png_layout(dir / "wide.png").bit_depth, 16);
}

// An RGB image of few colours is held by a colormap at --depth 8 (4, 1) with
// every pixel kept; one of more colours is refused. Opaque alpha is no
// obstacle at depths without alpha; a pixel that is not opaque is.
TEST(ConvertDepth, FewColoursAndOpaqueAlphaFitSmallerDepths) {
  // Builds images that lie right at a limit, converts them with an explicit depth, and compares
  // accepted ones pixel by pixel with the input.
  ScratchDir dir;
  // 17 * 16 = 272 colours, a little over the 256 that an 8-bit colormap can name.
  PngImage many;  // 17 x 16 pixels, each its own colour
  many.width = 17;
  many.height = 16;
  many.color_type = PNG_COLOR_TYPE_RGB;
  for (uint32_t y = 0; y < many.height; ++y) {
    Bytes row;
    // Red is the column and green the row, so no two pixels share a colour; the blue is the same
    // in all of them.
    for (uint32_t x = 0; x < many.width; ++x) row.insert(row.end(), {static_cast<uint8_t>(x), static_cast<uint8_t>(y), 7});
    many.rows.push_back(row);
  }
  PngImage exactly_256 = many;  // 17 x 16, but x 16 repeats x 0: 256 colours
  // Overwrites the last pixel of each row, bytes 48 to 50 of 51, with the first one. That leaves
  // 16 distinct columns in 16 rows, exactly 256 colours, the largest number that must still be
  // accepted.
  for (Bytes& row : exactly_256.rows) std::copy(row.begin(), row.begin() + 3, row.end() - 3);
  PngImage two = png_image(PNG_COLOR_TYPE_RGB, 8, 4, 2);
  // i / 3 is the pixel, so all three channels of a pixel get the same value and the pixels
  // alternate between black and white.
  for (Bytes& row : two.rows)
    for (size_t i = 0; i < row.size(); ++i) row[i] = (i / 3) % 2 ? 255 : 0;  // black and white pixels
  PngImage opaque = png_image(PNG_COLOR_TYPE_RGB_ALPHA, 8, 4, 2);
  // Keeps the varied colours and makes each alpha opaque, so the alpha channel is there but
  // carries nothing.
  for (Bytes& row : opaque.rows)
    for (size_t i = 3; i < row.size(); i += 4) row[i] = 255;
  PngImage grey_alpha = png_image(PNG_COLOR_TYPE_GRAY_ALPHA, 8, 4, 2);
  // Grey with alpha has two bytes a pixel, so the alphas are at the odd offsets.
  for (Bytes& row : grey_alpha.rows)
    for (size_t i = 1; i < row.size(); i += 2) row[i] = 255;
  PngImage one_translucent = opaque;
  // Row 1, byte 4 * 2 + 3 = 11, is the alpha of the pixel in column 2. The refusal calls it "pixel
  // (2, 1)", column before row, both counted from 0. 254 is the nearest value to opaque, so a
  // threshold instead of an exact test would let it through.
  one_translucent.rows[1][4 * 2 + 3] = 254;
  PngImage unused_transparency = png_image(PNG_COLOR_TYPE_PALETTE, 8, 4, 2, 5);  // indices 0 to 4
  // The rows were made for five colours and are not touched, so the sixth entry, the transparent
  // one, is used by no pixel. The tool must look at the pixels and not at the transparency list
  // alone.
  unused_transparency.palette = tsras_samples::palette(6);
  unused_transparency.alpha = {255, 255, 255, 255, 255, 0};
  RasHeader h;
  h.width = 5;
  h.height = 3;
  h.depth = 24;
  ASSERT_TRUE(tsras_samples::write_file(dir / "rgb.ras", tsras_samples::ras_bytes(h, tsras_samples::pattern_rows(24, 5, 3))));
  struct Case {
    const char* name;
    std::optional<PngImage> image;  // written to in.png; none: rgb.ras
    const char* depth;
    uint32_t want_depth;   // 0: refused
    const char* refusal;   // part of the message
  };
  // The same translucent image is refused at depth 24 and at depth 8, while its opaque twin passes
  // both, so the alpha alone makes the difference. The 24-bit Sun Raster file shows that counting
  // colours is not tied to PNG input.
  const Case cases[] = {
      {"RGB of 8 colours into 8 bits", png_image(PNG_COLOR_TYPE_RGB, 8, 4, 2), "8", 8, ""},
      {"RGB of 256 colours into 8 bits", exactly_256, "8", 8, ""},
      {"RGB of 272 colours: not 8 bits", many, "8", 0,
       "depth 8 would lose information: the image has more than 256 colours"},
      {"black and white RGB into 1 bit", two, "1", 1, ""},
      {"RGB of 8 colours into 4 bits", png_image(PNG_COLOR_TYPE_RGB, 8, 4, 2), "4", 4, ""},
      {"24-bit Sun Raster of 15 colours into 8 bits", std::nullopt, "8", 8, ""},
      {"opaque RGBA into 24 bits", opaque, "24", 24, ""},
      {"opaque RGBA of 8 colours into 8 bits", opaque, "8", 8, ""},
      {"opaque grey and alpha into 8 bits", grey_alpha, "8", 8, ""},
      {"a palette whose transparent entry is unused into 8 bits", unused_transparency, "8", 8, ""},
      {"RGBA with one alpha of 254: not 24 bits", one_translucent, "24", 0,
       "depth 24 would lose information: pixel (2, 1) has alpha 254 (depth 32 keeps it); nothing was written"},
      {"RGBA with one alpha of 254: not 8 bits either", one_translucent, "8", 0,
       "depth 8 would lose information: pixel (2, 1) has alpha 254"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string in = c.image ? dir / "in.png" : dir / "rgb.ras";
    if (c.image) {
      ASSERT_TRUE(tsras_samples::write_png(in, *c.image));
    }
    // The refusal branch checks that no output exists, so one left by an earlier case must go
    // first.
    unlink((dir / "out.ras").c_str());
    const Outcome run = tsras({"convert", "--depth", c.depth, in, dir / "out.ras"});
    if (c.want_depth == 0) {
      EXPECT_EQ(run.status, 1) << describe(run);
      EXPECT_EQ(run.err.rfind("tsras: " + in + ": ", 0), 0u) << "names the input: " << run.err;
      EXPECT_NE(run.err.find(c.refusal), std::string::npos) << run.err;
      EXPECT_FALSE(tstest::exists(dir / "out.ras"));
      continue;
    }
    ASSERT_EQ(run.status, 0) << describe(run);
    // A conversion that loses nothing has nothing to say.
    EXPECT_EQ(run.err, "");
    const std::vector<uint32_t> header = tstest::ras_header(tsras_samples::read_file(dir / "out.ras"));
    EXPECT_EQ(header.at(3), c.want_depth);
    // The input may be the Sun Raster file, which the PNG reader cannot decode, so the input is
    // also turned into a PNG and the two PNGs are compared.
    ASSERT_EQ(tsras({"convert", in, dir / "in-again.png"}).status, 0);
    ASSERT_EQ(tsras({"convert", dir / "out.ras", dir / "back.png"}).status, 0);
    EXPECT_EQ(rgba_difference(tstest::read_png_rgba(dir / "in-again.png"), tstest::read_png_rgba(dir / "back.png")), "");
  }
  // Images of no pixels go through the same steps: rows of no bytes.
  ASSERT_TRUE(tsras_samples::write_file(dir / "empty.ppm", tsras_samples::pnm_bytes('6', 0, 5, 3, 255, {})));
  ASSERT_TRUE(tsras_samples::write_file(dir / "empty.pam",
                                        tsras_samples::pnm_bytes('7', 0, 3, 4, 65535, {}, "RGB_ALPHA")));
  // The first list names its type so that the braced range has one element type; the second is
  // then converted to it. One command counts colours over no pixels, the other drops alpha from
  // none.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--depth", "8", dir / "empty.ppm"}, {"--no-alpha", dir / "empty.pam"}}) {
    SCOPED_TRACE(args.back());
    std::vector<std::string> command = {"convert"};
    command.insert(command.end(), args.begin(), args.end());
    command.push_back(dir / "empty.ras");
    const Outcome run = tsras(command);
    EXPECT_EQ(run.status, 0) << describe(run);
    // Word 1 is the width. The header must still be written although no row carries any bytes.
    EXPECT_EQ(tstest::ras_header(tsras_samples::read_file(dir / "empty.ras")).at(1), 0u) << "width";
  }
  // Standard input is read twice too, through a copy.
  ASSERT_TRUE(tsras_samples::write_png(dir / "in.png", exactly_256));
  // Depth 8 needs the colours counted before the first pixel can be written, and a pipe cannot be
  // read a second time. The image with exactly 256 colours makes a wrong count visible.
  tstest::Launch launch;
  launch.args = {"convert", "--depth", "8", "-", dir / "piped.ras"};
  launch.pipe_input = true;
  // in.png is rewritten just above; by now it held the last image of the loop.
  launch.input = tsras_samples::read_file(dir / "in.png");
  const Outcome piped = tstest::run_tsras(launch);
  ASSERT_EQ(piped.status, 0) << describe(piped);
  EXPECT_EQ(tstest::ras_header(tsras_samples::read_file(dir / "piped.ras")).at(3), 8u);
  ASSERT_EQ(tsras({"convert", dir / "piped.ras", dir / "back.png"}).status, 0);
  EXPECT_EQ(rgba_difference(tstest::read_png_rgba(dir / "in.png"), tstest::read_png_rgba(dir / "back.png")), "");
}

// ---- Atomic output -----------------------------------------------------------------------

TEST(ConvertOutput, FailureLeavesNoFileAndKeepsTheOldOne) {
  // Uses an input that fails only after decoding has begun, once over an existing output and once
  // for a new name.
  ScratchDir dir;
  ASSERT_TRUE(tsras_samples::write_png(dir / "good.png", png_image(PNG_COLOR_TYPE_RGB, 8, 64, 64)));
  // The first two thirds keep the PNG signature and header, so the file is recognised and
  // accepted, and the error comes while rows are being produced.
  Bytes cut = tsras_samples::read_file(dir / "good.png");
  cut.resize(cut.size() * 2 / 3);  // ends inside the image data
  ASSERT_TRUE(tsras_samples::write_file(dir / "cut.png", cut));
  const Bytes old = {'o', 'l', 'd'};
  // One name for each output format, since each has its own writer that has to clean up after
  // itself.
  for (const char* name : {"kept.ras", "kept.ppm", "kept.png"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(tsras_samples::write_file(dir / name, old));
    const Outcome run = tsras({"convert", dir / "cut.png", dir / name});
    EXPECT_EQ(run.status, 1) << describe(run);
    EXPECT_NE(run.err.find("truncated"), std::string::npos) << run.err;
    EXPECT_EQ(tsras_samples::read_file(dir / name), old) << "the existing output is untouched";
    // The same conversion with no file to replace: a failure must not leave a new one either,
    // which the listing after the loop checks for all three names.
    const Outcome fresh = tsras({"convert", dir / "cut.png", dir / (std::string("new-") + name)});
    EXPECT_EQ(fresh.status, 1);
  }
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"cut.png", "good.png", "kept.png", "kept.ppm", "kept.ras"}))
      << "no partial or temporary file";
}

// Two ways in which the output cannot be created: a directory that takes no files from anyone, and
// one that does not exist.
TEST(ConvertOutput, UnwritableDirectory) {
  ScratchDir dir;
  ASSERT_TRUE(tsras_samples::write_png(dir / "in.png", png_image(PNG_COLOR_TYPE_RGB, 8, 4, 4)));
  // Nobody can create files in /proc, root included.
  Outcome run = tsras({"convert", dir / "in.png", "/proc/tsras-test.ras"});
  EXPECT_EQ(run.status, 1) << describe(run);
  // The message names the directory and not the file, as the directory is what refuses.
  EXPECT_NE(run.err.find("cannot create a file in '/proc/'"), std::string::npos) << run.err;
  run = tsras({"convert", dir / "in.png", dir / "missing/out.png"});
  EXPECT_EQ(run.status, 1) << describe(run);
  EXPECT_NE(run.err.find("No such file or directory"), std::string::npos) << run.err;
}

// Root writes into read-only directories, so the tool runs unprivileged.
TEST(ConvertOutput, ReadOnlyDirectoryKeepsTheOldFile) {
  ScratchDir dir;
  // Lets the other user pass through the scratch directory; otherwise the run would fail on the
  // way to its input and not at the locked directory.
  chmod(dir.path().c_str(), 0755);
  ASSERT_TRUE(tsras_samples::write_png(dir / "in.png", png_image(PNG_COLOR_TYPE_RGB, 8, 4, 4)));
  ASSERT_EQ(mkdir((dir / "locked").c_str(), 0755), 0);
  ASSERT_TRUE(tsras_samples::write_file(dir / "locked/out.png", {'o', 'l', 'd'}));
  // Without write permission on the directory no file can be created in it or renamed into it,
  // although out.png itself could be read.
  chmod((dir / "locked").c_str(), 0555);
  const Outcome run = tsras_unprivileged({"convert", dir / "in.png", dir / "locked/out.png"});
  // Restored before the checks, since removing out.png later needs write permission on its
  // directory again.
  chmod((dir / "locked").c_str(), 0755);
  EXPECT_EQ(run.status, 1) << describe(run);
  EXPECT_EQ(tsras_samples::read_file(dir / "locked/out.png"), (Bytes{'o', 'l', 'd'}));
}

// Converting a file onto itself is refused instead of replacing the only copy of the source.
TEST(ConvertOutput, NeverOverwritesTheInput) {
  ScratchDir dir;
  RasHeader h;
  h.width = 4;
  h.height = 2;
  const Bytes file = tsras_samples::ras_bytes(h, tsras_samples::pattern_rows(8, 4, 2));
  ASSERT_TRUE(tsras_samples::write_file(dir / "a.ras", file));
  // The second spelling differs as text but names the same file, so comparing the two paths as
  // strings would not be enough.
  for (const std::string& output : {dir / "a.ras", dir.path() + "/./a.ras"}) {
    SCOPED_TRACE(output);
    const Outcome run = tsras({"convert", dir / "a.ras", output});
    EXPECT_EQ(run.status, 1) << describe(run);
    EXPECT_NE(run.err.find("output is the input"), std::string::npos) << run.err;
    EXPECT_EQ(tsras_samples::read_file(dir / "a.ras"), file);
  }
}

TEST(ConvertOutput, ReplacesAnExistingFileKeepingItsMode) {
  ScratchDir dir;
  ASSERT_TRUE(tsras_samples::write_png(dir / "in.png", png_image(PNG_COLOR_TYPE_GRAY, 8, 4, 4)));
  ASSERT_TRUE(tsras_samples::write_file(dir / "out.ras", {'o', 'l', 'd'}));
  // A mode that a new file would not get by chance: under the common umask of 022 it would be
  // 0644. Finding 0640 afterwards means that it was carried over.
  chmod((dir / "out.ras").c_str(), 0640);
  const Outcome run = tsras({"convert", dir / "in.png", dir / "out.ras"});
  ASSERT_EQ(run.status, 0) << describe(run);
  struct stat st{};
  ASSERT_EQ(stat((dir / "out.ras").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // The magic number shows that the file was replaced, and not just left alone with its mode.
  EXPECT_EQ(tstest::ras_header(tsras_samples::read_file(dir / "out.ras"))[0], sunras::RAS_MAGIC);
}

// A Sun Raster file is at `path` (not an old file kept, nor nothing).
bool holds_ras(const std::string& path) {
  const Bytes bytes = tsras_samples::read_file(path);
  // The size is tested first, and the && keeps the header from being indexed when the file is
  // missing or too short.
  return bytes.size() >= 32 && tstest::ras_header(bytes)[0] == sunras::RAS_MAGIC;
}

// A file its user may not write, or that grants nobody write permission, is
// not replaced without -f: renaming over it needs only the directory. Root
// passes every permission check, so for root only the mode tells; the other
// user is refused by the check root would pass.
TEST(ConvertOutput, WriteProtectedFileIsKeptUnlessForced) {
  // kKept is a quiet success that leaves the old file, which is what -n asks for. kRefused also
  // leaves it, but with an error and status 1.
  enum Result { kReplaced, kKept, kRefused };
  struct Case {
    const char* name;
    mode_t mode;
    std::vector<std::string> options;
    bool unprivileged;  // run as uid 65534 (when root): root's 0644 file is not theirs to write
    bool hard_linked;   // the file has a second name, so it is rewritten in place
    Result want;
    mode_t want_mode;   // kReplaced: the new file's permission bits
  };
  // The hard-linked case is there because such a file is rewritten in place and not replaced by a
  // rename, a separate path that needs the same refusal. 0604 is 0644 without the group's read bit
  // 0040.
  const Case cases[] = {
      {"mode 444: refused, named", 0444, {}, false, false, kRefused, 0},
      {"mode 444 with -f: replaced, still 444", 0444, {"-f"}, false, false, kReplaced, 0444},
      {"mode 444 with --force: replaced", 0444, {"--force"}, false, false, kReplaced, 0444},
      {"mode 444 with -f then -n: the last counts, kept", 0444, {"-f", "-n"}, false, false, kKept, 0},
      {"mode 444, hard-linked: refused too", 0444, {}, false, true, kRefused, 0},
      {"mode 644, writable: replaced as before", 0644, {}, false, false, kReplaced, 0644},
      {"another user's 0644 file: refused", 0644, {}, true, false, kRefused, 0},
      // The new file is the other user's, whose group is not root's: the
      // group's read bit, meant for root's group, is dropped.
      {"another user's 0644 file with -f: the directory allows it", 0644, {"-f"}, true, false, kReplaced, 0604},
  };
  ScratchDir dir;
  chmod(dir.path().c_str(), 0755);
  ASSERT_EQ(mkdir((dir / "open").c_str(), 0777), 0);
  // mkdir applies the umask, which under 022 turns 0777 into 0755. The explicit chmod gives the
  // other user the write permission that the -f case relies on.
  chmod((dir / "open").c_str(), 0777);
  ASSERT_TRUE(tsras_samples::write_png(dir / "in.png", png_image(PNG_COLOR_TYPE_RGB, 8, 4, 4)));
  // The input has to be readable by the other user as well.
  chmod((dir / "in.png").c_str(), 0644);
  const Bytes old = {'o', 'l', 'd'};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.unprivileged && geteuid() != 0) continue;  // this user owns every file it makes here
    const std::string output = dir / "open/keep.ras";
    // The file of the case before may be read-only or belong to the other user, so it is removed
    // and not overwritten; removal needs only the directory. The second name goes too, or link()
    // below would find it taken and the link count would start at 2.
    unlink(output.c_str());
    unlink((dir / "open/other.ras").c_str());
    ASSERT_TRUE(tsras_samples::write_file(output, old));
    // Set after writing, since an unprivileged user could not write the contents into a file of
    // mode 0444.
    ASSERT_EQ(chmod(output.c_str(), c.mode), 0);
    if (c.hard_linked) {
      ASSERT_EQ(link(output.c_str(), (dir / "open/other.ras").c_str()), 0);
    }
    tstest::Launch launch;
    launch.args = {"convert"};
    launch.args.insert(launch.args.end(), c.options.begin(), c.options.end());
    launch.args.insert(launch.args.end(), {dir / "in.png", output});
    launch.unprivileged = c.unprivileged;
    const Outcome run = tstest::run_tsras(launch);
    if (c.want == kReplaced) {
      EXPECT_EQ(run.status, 0) << describe(run);
      EXPECT_TRUE(holds_ras(output)) << "not replaced";
      struct stat st{};
      ASSERT_EQ(stat(output.c_str(), &st), 0);
      // Compared with want_mode and not with the mode before, because the last case expects the
      // two to differ.
      EXPECT_EQ(st.st_mode & 0777, c.want_mode) << "the replaced file's mode";
    } else if (c.want == kKept) {
      EXPECT_EQ(run.status, 0) << describe(run);
      EXPECT_EQ(tsras_samples::read_file(output), old);
    } else {
      EXPECT_EQ(run.status, 1) << describe(run);
      // The exact text, with the output's path and the option that overrides the refusal, as this
      // is what tells the user how to go on.
      EXPECT_EQ(run.err, "tsras: " + output + ": not replacing: it is write-protected (-f replaces it)\n");
      EXPECT_EQ(tsras_samples::read_file(output), old) << "a write-protected file was replaced";
    }
  }
}

// -n never replaces an output that exists; a batch counts what it skipped,
// and only failures make the exit status 1.
TEST(ConvertOutput, NoClobberKeepsExistingFiles) {
  // Goes from a single file that is kept, through one that is made, to a batch where half of the
  // outputs exist, and last to the same batch with a failing input.
  ScratchDir dir;
  ASSERT_EQ(mkdir((dir / "out").c_str(), 0755), 0);
  const Bytes old = {'o', 'l', 'd'};
  std::vector<std::string> inputs;
  for (const char* name : {"a.png", "b.png", "c.png", "d.png"}) {
    ASSERT_TRUE(tsras_samples::write_png(dir / name, png_image(PNG_COLOR_TYPE_GRAY, 8, 3, 3)));
    inputs.push_back(dir / name);
  }
  // b and d of the four batch inputs already have an output; a and c do not.
  for (const char* kept : {"out/b.ras", "out/d.ras", "single.ras"}) {
    ASSERT_TRUE(tsras_samples::write_file(dir / kept, old));
  }

  Outcome run = tsras({"convert", "-n", dir / "a.png", dir / "single.ras"});
  EXPECT_EQ(run.status, 0) << describe(run);
  // A single file that is skipped is skipped silently; the counts belong to batches.
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(tsras_samples::read_file(dir / "single.ras"), old);
  run = tsras({"convert", "--no-clobber", dir / "a.png", dir / "fresh.ras"});
  EXPECT_EQ(run.status, 0) << describe(run);
  EXPECT_TRUE(holds_ras(dir / "fresh.ras")) << "a new file is made";

  std::vector<std::string> args = {"convert", "-n", "--to", "ras", "-o", dir / "out"};
  args.insert(args.end(), inputs.begin(), inputs.end());
  run = tsras(args);
  EXPECT_EQ(run.status, 0) << describe(run);
  // With -n the summary has a third number. The batches without it in the other tests report
  // converted and failed alone.
  EXPECT_EQ(run.err, "tsras: 2 converted, 2 skipped, 0 failed\n");
  for (const char* kept : {"out/b.ras", "out/d.ras"}) EXPECT_EQ(tsras_samples::read_file(dir / kept), old) << kept;
  for (const char* made : {"out/a.ras", "out/c.ras"})
    EXPECT_TRUE(holds_ras(dir / made)) << made;

  // The skipped are not failures; a failure still is.
  ASSERT_TRUE(tsras_samples::write_file(dir / "bad.png", Bytes(40, 'x')));
  // Appended to the same command, so everything else about the run stays equal.
  args.push_back(dir / "bad.png");
  run = tsras(args);
  EXPECT_EQ(run.status, 1) << describe(run);
  // The run before made a.ras and c.ras, so now all four outputs exist and all four are skipped.
  // The status is 1 because of bad.png alone, whose 40 bytes of 'x' match no known format.
  EXPECT_EQ(run.err, "tsras: " + (dir / "bad.png") + ": not a Sun Raster, PNG or netpbm file\n" +
                         "tsras: 0 converted, 4 skipped, 1 failed\n");
}

// ---- Batch ---------------------------------------------------------------------------------

TEST(ConvertBatch, OneBadFileDoesNotStopTheOthers) {
  // Puts an unreadable file in the middle of a batch run by two workers, then repeats the batch
  // without it.
  ScratchDir dir;
  ASSERT_EQ(mkdir((dir / "out").c_str(), 0755), 0);
  std::vector<std::string> args = {"convert", "--to", "png", "-j", "2", "-o", dir / "out"};
  // Even numbers are 24-bit files and odd ones 8-bit, with widths from 17 to 21, so files of
  // different kinds are converted side by side. The bad file is third in a row of six, with good
  // ones on both sides.
  for (int i = 0; i < 5; ++i) {
    RasHeader h;
    h.width = 17 + static_cast<uint32_t>(i);
    h.height = 9;
    h.depth = i % 2 == 0 ? 24 : 8;
    const std::string name = "good" + std::to_string(i) + ".ras";
    ASSERT_TRUE(tsras_samples::write_file(dir / name, tsras_samples::ras_bytes(h, tsras_samples::pattern_rows(h.depth, h.width, 9))));
    args.push_back(dir / name);
    if (i == 2) {
      ASSERT_TRUE(tsras_samples::write_file(dir / "bad.ras", Bytes(100, 'x')));
      args.push_back(dir / "bad.ras");
    }
  }
  const Outcome run = tsras(args);
  EXPECT_EQ(run.status, 1) << describe(run);
  // Compared whole. The order is fixed in spite of two workers, because there is one error line
  // and the summary follows it.
  EXPECT_EQ(run.err, "tsras: " + (dir / "bad.ras") + ": not a Sun Raster, PNG or netpbm file\n" +
                         "tsras: 5 converted, 1 failed\n")
      << "one line for the bad file, a summary, and no progress line off a terminal";
  for (int i = 0; i < 5; ++i) {
    const std::string png = dir / ("out/good" + std::to_string(i) + ".png");
    EXPECT_EQ(tstest::read_png_rgba(png).error, "") << png;
  }
  EXPECT_FALSE(tstest::exists(dir / "out/bad.png"));

  // Takes the one argument out again. The second run finds the outputs of the first in place and
  // replaces them.
  args.erase(std::find(args.begin(), args.end(), dir / "bad.ras"));
  const Outcome good = tsras(args);
  EXPECT_EQ(good.status, 0) << describe(good);
  EXPECT_EQ(good.err, "tsras: 5 converted, 0 failed\n");
}

// Both inputs are called x.png and would become x.ras in the one output directory, so the second
// would overwrite the first.
TEST(ConvertBatch, TwoInputsForOneOutputAreRefused) {
  ScratchDir dir;
  ASSERT_EQ(mkdir((dir / "a").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir / "b").c_str(), 0755), 0);
  ASSERT_TRUE(tsras_samples::write_png(dir / "a/x.png", png_image(PNG_COLOR_TYPE_RGB, 8, 3, 3)));
  ASSERT_TRUE(tsras_samples::write_png(dir / "b/x.png", png_image(PNG_COLOR_TYPE_GRAY, 8, 3, 3)));
  const Outcome run = tsras({"convert", "--to", "ras", "-o", dir.path(), dir / "a/x.png", dir / "b/x.png"});
  // Status 2 stands for a command that is refused as a whole, 1 for conversions that failed.
  EXPECT_EQ(run.status, 2) << describe(run);
  EXPECT_NE(run.err.find("also the output of"), std::string::npos) << run.err;
  EXPECT_FALSE(tstest::exists(dir / "x.ras")) << "refused before anything is converted";
}

// ---- What an output path is ------------------------------------------------------------

// A small 24-bit Sun Raster file in `dir`, and its conversion to PNG made
// between plain files: what every other way of writing it must give.
struct Sample {
  // Path of the source, always in.ras in the test's scratch directory.
  std::string ras;
  // The bytes of the PNG, held in memory, so that a test can do what it likes to the files.
  Bytes png;
};

// Needs the same tool it serves: the reference is what convert writes to a plain new file. Tests
// compare whole files with it, so they rely on the tool giving the same bytes for the same input.
// A larger size is passed where the output has to exceed a limit.
Sample sample_in(const ScratchDir& dir, uint32_t width = 7, uint32_t height = 5) {
  RasHeader h;
  h.width = width;
  h.height = height;
  h.depth = 24;
  Sample s;
  s.ras = dir / "in.ras";
  tsras_samples::write_file(s.ras, tsras_samples::ras_bytes(h, tsras_samples::pattern_rows(24, width, height)));
  tsras({"convert", s.ras, dir / ".want.png"});
  s.png = tsras_samples::read_file(dir / ".want.png");
  // The reference file is removed once it is read, so that the listings in the tests show in.ras
  // and nothing else.
  unlink((dir / ".want.png").c_str());
  return s;
}

// Every path under `root`, relative to it, sorted.
std::vector<std::string> tree(const std::string& root) {
  std::vector<std::string> paths;
  // Directories are listed as well as files, so an empty directory that appears or goes away shows
  // up too.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
    paths.push_back(std::filesystem::relative(entry.path(), root).string());
  // The iterator promises no order, and the lists are compared element by element.
  std::sort(paths.begin(), paths.end());
  return paths;
}

// For comparing a file with captured standard output, which is a string.
std::string text_of(const std::string& path) {
  const Bytes bytes = tsras_samples::read_file(path);
  return std::string(bytes.begin(), bytes.end());
}

// Reads the link itself and does not follow it. A path that is no longer a link gives the text in
// brackets, which equals no target used here, so a replaced link fails with a readable message.
std::string link_target(const std::string& path) {
  char target[4096];
  const ssize_t length = readlink(path.c_str(), target, sizeof target);
  // readlink does not end the text with a null byte, so the string is built from the returned
  // length.
  return length < 0 ? std::string("(not a link)") : std::string(target, static_cast<size_t>(length));
}

// A rename onto a link would replace the link by a file. Each case checks that the links still
// point where they did and that the image arrived at the end of them.
TEST(ConvertOutputPath, SymbolicLinksStayLinks) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> links;  // name, what it points to
    const char* output;
    const char* written;  // the file that gets the image; nullptr: a device
    bool existing;        // `written` holds an old file first
  };
  // In the chain, first.png points to second, which points into sub; both targets are relative,
  // each to the directory of its own link. The dangling case has no file to replace, so the name
  // inside the link decides where a new one goes.
  const Case cases[] = {
      {"a link to a file: the file is replaced", {{"link.png", "target.png"}}, "link.png", "target.png", true},
      {"a dangling link: the file it names is made", {{"dangling.png", "missing.png"}}, "dangling.png", "missing.png",
       false},
      {"a chain of relative links into a directory", {{"first.png", "second"}, {"second", "sub/final.png"}},
       "first.png", "sub/final.png", true},
      {"a link to a device: the device is written", {{"null.png", "/dev/null"}}, "null.png", nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A directory for each case, so that the links of one cannot be found by the next.
    ScratchDir dir;
    const Sample s = sample_in(dir);
    ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
    // Collects the names expected at the top level afterwards: the source, the subdirectory, the
    // links and, where it lies at this level, the written file. A temporary file left behind would
    // make the lists differ.
    std::vector<std::string> want_entries = {"in.ras", "sub"};
    for (const auto& [name, to] : c.links) {
      ASSERT_EQ(symlink(to.c_str(), (dir / name).c_str()), 0);
      want_entries.push_back(name);
    }
    if (c.written != nullptr && c.existing) {
      ASSERT_TRUE(tsras_samples::write_file(dir / c.written, {'o', 'l', 'd'}));
    }
    // A target such as sub/final.png is not a top-level entry, so it is left out; the slash tells
    // the two apart.
    if (c.written != nullptr && std::string(c.written).find('/') == std::string::npos) want_entries.push_back(c.written);
    const Outcome run = tsras({"convert", s.ras, dir / c.output});
    ASSERT_EQ(run.status, 0) << describe(run);
    // A link turned into a file, and a link rewritten to some other target, both fail here.
    for (const auto& [name, to] : c.links) EXPECT_EQ(link_target(dir / name), to) << name << " is no longer that link";
    if (c.written != nullptr) {
      EXPECT_TRUE(tsras_samples::read_file(dir / c.written) == s.png) << c.written << " does not hold the image";
    } else {
      struct stat st{};
      // Had the device been replaced, /dev/null would now be a regular file. Run by root, that
      // would harm the whole system, so the test looks at the device itself.
      ASSERT_EQ(stat("/dev/null", &st), 0);
      EXPECT_TRUE(S_ISCHR(st.st_mode)) << "/dev/null was replaced";
    }
    std::sort(want_entries.begin(), want_entries.end());
    EXPECT_EQ(dir.entries(), want_entries) << "files made or left beside the links";
  }
}

// The tool follows links itself, so the kernel's rule for links in sticky
// directories that everyone may write (/tmp) must be its own: such a link is
// followed only when it belongs to the user or to the directory's owner.
// Otherwise a link planted by another user would aim root's conversion at
// any file, here a root-only one beside the directory.
TEST(ConvertOutputPath, LinksInStickySharedDirectoriesFollowTheKernelsRule) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to give a link to another user";
  struct Case {
    const char* name;
    mode_t directory_mode;
    uid_t directory_owner, link_owner;
    bool followed;
  };
  // A user id other than root's, used for links and directories alike.
  constexpr uid_t kOther = 65534;
  // The first case has all three conditions: sticky, writable by everyone, and a link of a third
  // party. Each later case changes a single one of them, and the link is followed again.
  const Case cases[] = {
      {"another user's link in a sticky world-writable directory: refused", 01777, 0, kOther, false},
      {"the user's own link there: followed", 01777, 0, 0, true},
      {"the directory owner's link: followed", 01777, kOther, kOther, true},
      {"another user's link, directory not sticky: followed", 0777, 0, kOther, true},
      {"another user's link, sticky but not world-writable: followed", 01775, 0, kOther, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const Sample s = sample_in(dir);
    const std::string shared = dir / "shared";
    ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
    // Set by chmod because mkdir is subject to the umask, which would take away the very write
    // bits under test.
    ASSERT_EQ(chmod(shared.c_str(), c.directory_mode), 0);
    ASSERT_EQ(chown(shared.c_str(), c.directory_owner, c.directory_owner), 0);
    // Stands outside the shared directory, and its contents show whether the link was followed.
    ASSERT_TRUE(tsras_samples::write_file(dir / "secret.png", {'o', 'l', 'd'}));
    ASSERT_EQ(chmod((dir / "secret.png").c_str(), 0600), 0);
    // The target is relative to the directory that holds the link, so it leads from shared/ back
    // to the file beside it.
    ASSERT_EQ(symlink("../secret.png", (shared + "/out.png").c_str()), 0);
    // lchown changes the owner of the link; chown would follow it and change secret.png instead.
    ASSERT_EQ(lchown((shared + "/out.png").c_str(), c.link_owner, c.link_owner), 0);
    const Outcome run = tsras({"convert", s.ras, shared + "/out.png"});
    // Whatever the verdict, the link itself must still be there with its old target.
    EXPECT_EQ(link_target(shared + "/out.png"), "../secret.png");
    if (c.followed) {
      EXPECT_EQ(run.status, 0) << describe(run);
      EXPECT_TRUE(tsras_samples::read_file(dir / "secret.png") == s.png) << "the link was not followed";
    } else {
      EXPECT_EQ(run.status, 1) << describe(run);
      // The exact message, with the path the user gave and the reason, as the refusal would
      // otherwise be hard to understand from the outside.
      EXPECT_EQ(run.err, "tsras: " + shared + "/out.png: not following the symbolic link: it is in a sticky directory that others may write, and belongs to neither "
                             "you nor the directory's owner\n");
      EXPECT_EQ(tsras_samples::read_file(dir / "secret.png"), (Bytes{'o', 'l', 'd'}))
          << "the planted link was followed";
    }
  }
}

// Root replacing another user's file leaves it theirs, owner and group.
TEST(ConvertOutputPath, ReplacedFileKeepsItsOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to make a file of another user";
  ScratchDir dir;
  const Sample s = sample_in(dir);
  ASSERT_TRUE(tsras_samples::write_file(dir / "theirs.png", {'o', 'l', 'd'}));
  // Owner and group are both changed, so that a tool restoring just one of them fails.
  ASSERT_EQ(chown((dir / "theirs.png").c_str(), 65534, 65534), 0);
  ASSERT_EQ(chmod((dir / "theirs.png").c_str(), 0640), 0);
  const Outcome run = tsras({"convert", s.ras, dir / "theirs.png"});
  ASSERT_EQ(run.status, 0) << describe(run);
  struct stat st{};
  ASSERT_EQ(stat((dir / "theirs.png").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  // Masked with 07777 and not 0777, so that set-id and sticky bits appearing from nowhere would
  // show as well.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_TRUE(tsras_samples::read_file(dir / "theirs.png") == s.png);
}

// Replacing by rename would give out.png a new inode and leave other.png with the old image. The
// file therefore has to be written in place, and yet stay untouched if the conversion fails.
TEST(ConvertOutputPath, HardLinkedFileKeepsItsInode) {
  ScratchDir dir;
  const Sample s = sample_in(dir);
  ASSERT_TRUE(tsras_samples::write_file(dir / "out.png", {'o', 'l', 'd', ' ', 'a', 'n', 'd', ' ', 'l', 'o', 'n', 'g'}));
  ASSERT_EQ(link((dir / "out.png").c_str(), (dir / "other.png").c_str()), 0);
  struct stat before{}, after{};
  ASSERT_EQ(stat((dir / "out.png").c_str(), &before), 0);
  const Outcome run = tsras({"convert", s.ras, dir / "out.png"});
  ASSERT_EQ(run.status, 0) << describe(run);
  // Looked up through the other name: the same inode as out.png had before, and two names still on
  // it, mean that both names still lead to one file.
  ASSERT_EQ(stat((dir / "other.png").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the link was split";
  EXPECT_EQ(after.st_nlink, 2u);
  EXPECT_TRUE(tsras_samples::read_file(dir / "other.png") == s.png) << "the other name does not see the image";

  // A conversion that fails midway leaves both names as they were.
  ASSERT_TRUE(tsras_samples::write_png(dir / "good.png", png_image(PNG_COLOR_TYPE_RGB, 8, 64, 64)));
  Bytes cut = tsras_samples::read_file(dir / "good.png");
  cut.resize(cut.size() * 2 / 3);
  ASSERT_TRUE(tsras_samples::write_file(dir / "cut.png", cut));
  // The cut PNG fails while it is decoded. As the target is written in place, its old contents
  // survive only if nothing is written before the image is complete.
  const Outcome failed = tsras({"convert", "--to", "png", dir / "cut.png", dir / "out.png"});
  EXPECT_EQ(failed.status, 1) << describe(failed);
  EXPECT_TRUE(tsras_samples::read_file(dir / "other.png") == s.png) << "a failed conversion changed the file";
  // No temporary file is left, neither from the conversion that worked nor from the one that
  // failed.
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"cut.png", "good.png", "in.ras", "other.png", "out.png"}));
}

// Names of this process's descriptors write that descriptor. (/dev/stdout
// is the same link one step earlier; it is not named here, so that a tool
// that replaces links cannot replace the system's.)
TEST(ConvertOutputPath, DescriptorNamesWriteTheDescriptor) {
  ScratchDir dir;
  const Sample s = sample_in(dir);
  for (const char* output : {"-", "/dev/fd/1", "/proc/self/fd/1"}) {
    SCOPED_TRACE(output);
    // The format has to be given, as none of these names has an extension to tell it.
    const Outcome run = tsras({"convert", "--to", "png", s.ras, output});
    EXPECT_EQ(run.status, 0) << describe(run);
    // Byte for byte the image a file would get, with no message mixed in.
    EXPECT_TRUE(run.out == std::string(s.png.begin(), s.png.end())) << "standard output is not the image";
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"in.ras"});
  }
}

// Permission bits move to the new file, but set-user-id and set-group-id must not: the contents
// are new, and the right to run as the owner was given to the old ones.
TEST(ConvertOutputPath, ReplacedFileKeepsPermissionBitsButNotSetId) {
  struct Case {
    const char* name;
    mode_t before, want;
  };
  // The leading octal digit holds the special bits: 4 is setuid, 2 is setgid, 1 is sticky. 07700
  // sets all three, and just 0700 may be left.
  const Case cases[] = {
      {"setuid is dropped", 04755, 0755},
      {"setgid is dropped", 02750, 0750},
      {"both, and sticky", 07700, 0700},
      {"plain bits are kept", 0604, 0604},
  };
  ScratchDir dir;
  const Sample s = sample_in(dir);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(tsras_samples::write_file(dir / "out.png", {'o', 'l', 'd'}));
    // Set after writing, because writing to a file can clear its set-id bits.
    ASSERT_EQ(chmod((dir / "out.png").c_str(), c.before), 0);
    const Outcome run = tsras({"convert", s.ras, dir / "out.png"});
    ASSERT_EQ(run.status, 0) << describe(run);
    struct stat st{};
    ASSERT_EQ(stat((dir / "out.png").c_str(), &st), 0);
    // The mask keeps the special bits in the comparison; with 0777 the first three cases could not
    // fail.
    EXPECT_EQ(st.st_mode & 07777, c.want);
    EXPECT_TRUE(tsras_samples::read_file(dir / "out.png") == s.png);
  }
}

// A temporary name longer than its target's would fail for the longest
// names a directory takes.
TEST(ConvertOutputPath, LongestLegalNameIsWritable) {
  ScratchDir dir;
  const Sample s = sample_in(dir);
  // NAME_MAX is 255 on Linux. The longest name is then 251 letters and the four of ".png"; adding
  // even one character to it for a temporary file would make it illegal.
  for (size_t length : {size_t{250}, size_t{NAME_MAX}}) {
    SCOPED_TRACE(length);
    const std::string name = std::string(length - 4, 'n') + ".png";
    const Outcome run = tsras({"convert", s.ras, dir / name});
    EXPECT_EQ(run.status, 0) << describe(run);
    EXPECT_TRUE(tsras_samples::read_file(dir / name) == s.png);
    unlink((dir / name).c_str());
  }
}

// Writes cut short by the file size limit: the message names the output the
// user gave, not a temporary file, and nothing is left.
TEST(ConvertOutputPath, FailedWriteNamesTheTarget) {
  struct Case {
    const char* name;
    const char* input;   // in.ras or in.png
    const char* output;
  };
  const Case cases[] = {
      {"PNG into Sun Raster: the module writes", "in.png", "t.ras"},
      {"Sun Raster into Sun Raster: the module writes", "in.ras", "t.ras"},
      {"Sun Raster into PPM: the tool writes", "in.ras", "t.ppm"},
  };
  ScratchDir dir;
  // 200 x 100 pixels of 3 bytes are 60000 bytes, far above the limit of 4096, so the Sun Raster
  // and PPM outputs are sure to hit it part of the way through.
  const Sample s = sample_in(dir, 200, 100);
  // Made without a limit, so that it is whole; the limit applies to writing, and reading the
  // larger inputs is unaffected.
  ASSERT_EQ(tsras({"convert", s.ras, dir / "in.png"}).status, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tstest::Launch launch;
    launch.args = {"convert", dir / c.input, dir / c.output};
    launch.file_size_limit = 4096;
    // With the signal ignored from the start, a write past the limit returns an error to the tool
    // instead of ending it.
    launch.ignore_sigxfsz = true;
    const Outcome run = tstest::run_tsras(launch);
    EXPECT_EQ(run.status, 1) << describe(run);
    // One line, with the name the user gave, whichever of the two writers failed.
    EXPECT_EQ(run.err, "tsras: " + (dir / c.output) + ": cannot write: File too large\n");
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"in.png", "in.ras"})) << "a file left behind";
  }
}

// The same limit under a shell's `ulimit -f`, where SIGXFSZ is at its
// default and would kill the tool: it ignores the signal, so the write fails
// with EFBIG and is reported like any other failed write.
TEST(ConvertOutputPath, FileSizeLimitWithTheSignalAtItsDefaultIsAFailedWrite) {
  const char* const outputs[] = {"t.ras", "t.png", "t.ppm"};
  ScratchDir dir;
  const Sample s = sample_in(dir, 200, 100);
  for (const char* output : outputs) {
    SCOPED_TRACE(output);
    tstest::Launch launch;
    launch.args = {"convert", s.ras, dir / output};
    // ignore_sigxfsz is left alone here, which is the whole difference from the test above.
    launch.file_size_limit = 4096;
    const Outcome run = tstest::run_tsras(launch);
    EXPECT_EQ(run.status, 1) << describe(run);
    EXPECT_EQ(run.err, "tsras: " + (dir / output) + ": cannot write: File too large\n");
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"in.ras"}) << "a file left behind";
  }
}

// A batch under a file size limit, SIGXFSZ at its default: the file whose
// output would pass the limit fails, and the others before and after it
// convert.
TEST(ConvertBatch, FileSizeLimitFailsOneFileAndTheBatchGoesOn) {
  ScratchDir dir;
  ASSERT_EQ(mkdir((dir / "out").c_str(), 0755), 0);
  // The middle file is the large one: 200 x 200 pixels of 3 bytes are 120000 bytes before
  // compression, against 48 and 75 for the others. Having one good file on either side shows that
  // the failure stops neither what came before nor what comes after.
  const std::pair<const char*, uint32_t> inputs[] = {{"a.ras", 4}, {"b.ras", 200}, {"c.ras", 5}};
  tstest::Launch launch;
  launch.args = {"convert", "--to", "png", "-o", dir / "out"};
  for (const auto& [name, size] : inputs) {
    RasHeader h;
    h.width = size;
    h.height = size;
    h.depth = 24;
    ASSERT_TRUE(tsras_samples::write_file(dir / name, tsras_samples::ras_bytes(h, tsras_samples::pattern_rows(24, size, size))));
    launch.args.push_back(dir / name);
  }
  launch.file_size_limit = 4096;
  const Outcome run = tstest::run_tsras(launch);
  EXPECT_EQ(run.status, 1) << describe(run);
  // The line names the output out/b.png, since it was the write that failed and not the input.
  EXPECT_EQ(run.err, "tsras: " + (dir / "out/b.png") + ": cannot write: File too large\n" +
                         "tsras: 2 converted, 1 failed\n");
  EXPECT_EQ(tree(dir / "out"), (std::vector<std::string>{"a.png", "c.png"})) << "b.png left behind, or a or c missing";
  for (const char* png : {"out/a.png", "out/c.png"}) EXPECT_EQ(tstest::read_png_rgba(dir / png).error, "") << png;
}

// Killed while it waits for the rest of its input, the tool leaves no file:
// its output so far lives in an unnamed temporary file.
TEST(ConvertOutputPath, KilledConversionLeavesNothing) {
  ScratchDir dir;
  const std::string fifo = dir / "in.ppm";
  // A FIFO lets the test stop the input at a chosen point, so the tool is caught in the middle of
  // its work every time and not by luck of timing.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const char* output : {"out.png", "out.ras"}) {
    SCOPED_TRACE(output);
    tstest::Running running({"convert", fifo, dir / output});
    // Opening a FIFO for writing blocks until another process has it open for reading, so after
    // this line the tool has started and reached its input.
    const int feed = open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(feed, 0);
    // A header for 64 rows, and 8 of them: the tool then has its output open
    // and waits for the next row.
    const std::string header = "P6\n32 64\n255\n";
    ASSERT_EQ(write(feed, header.data(), header.size()), static_cast<ssize_t>(header.size()));
    // Eight rows of 32 pixels, 768 bytes. That is little enough for the pipe to take at once, so
    // the test does not depend on how fast the tool reads.
    const Bytes rows(32 * 3 * 8, 0x5A);
    ASSERT_EQ(write(feed, rows.data(), rows.size()), static_cast<ssize_t>(rows.size()));
    bool holding = false;
    // Polls every 10 ms, 2000 times at most, so about 20 seconds on a slow machine, and stops at
    // once if the tool has exited.
    for (int tries = 0; tries < 2000 && !holding && !running.exited(); ++tries) {
      holding = running.holds_file_in(dir.path(), fifo);
      if (!holding) usleep(10000);
    }
    EXPECT_TRUE(holding) << "the tool never opened its output";
    // A process ended by a signal is reported as 128 plus its number, as shells do: 137 for
    // SIGKILL. The signal cannot be caught, so the tool has no chance to tidy up.
    EXPECT_EQ(running.kill_now(), 128 + SIGKILL);
    // Closed after the kill and not before: an end of input would let the tool finish with an
    // error and clean up by itself.
    close(feed);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"in.ppm"}) << "a killed conversion left a file";
  }
}

// Entries of `dir` whose names start with `prefix`.
std::vector<std::string> named_like(const tstest::TempDir& dir, const std::string& prefix) {
  // An empty result means that no such name exists; the test below uses it both to wait for a
  // temporary file and to show that it is gone.
  std::vector<std::string> out;
  for (const std::string& name : dir.entries()) {
    if (name.rfind(prefix, 0) == 0) out.push_back(name);
  }
  return out;
}

// Without unnamed files and /proc, the output so far and the copy of a Sun
// Raster stream have names. Every signal that ends the tool removes them, and
// the tool still dies of that signal; one ignored at startup stays ignored.
TEST(ConvertOutputPath, SignalsRemoveNamedTemporaries) {
  struct Case {
    const char* name;
    const char* input;   // a FIFO of that name, fed `bytes` and then held open
    Bytes bytes;
    const char* output;
    bool in_tmpdir;      // the temporary is the copy, in $TMPDIR; else the output's, beside it
  };
  const std::string ppm_head = "P6\n32 64\n255\n";
  // The same 8 of 64 rows as in the test above, enough for the tool to open its output and then
  // wait for more.
  Bytes ppm(ppm_head.begin(), ppm_head.end());
  ppm.resize(ppm.size() + 32 * 3 * 8, 0x5A);
  // The length field claims 1024 * 1024 * 3 bytes, 3 MiB, of which 64 KiB follow. The copy of the
  // stream is therefore begun and stays unfinished.
  const Bytes ras_head = tsras_samples::header_bytes(tsras_samples::header(1024, 1024, 24), 1024 * 1024 * 3);
  Bytes ras = ras_head;
  ras.resize(ras.size() + 64 * 1024, 0xA5);
  const std::vector<Case> cases = {
      {"netpbm into Sun Raster: the output so far", "in.ppm", ppm, "out.ras", false},
      {"Sun Raster stream: the copy the module reads", "in.ras", ras, "out.png", true},
  };
  // Signals whose default action ends a process, a real-time one among them. SIGKILL is not in the
  // list: it cannot be handled, so a named file could not be removed.
  const std::vector<int> signals = {SIGHUP,  SIGINT,  SIGTERM, SIGQUIT,   SIGPIPE, SIGUSR1,
                                    SIGUSR2, SIGALRM, SIGXCPU, SIGVTALRM, SIGPROF, SIGRTMIN};
  for (const Case& c : cases) {
    for (const int signal_number : signals) {
      for (const bool ignored : {false, true}) {
        // The ignored variant runs for SIGHUP alone, the signal that nohup sets to be ignored.
        if (ignored && signal_number != SIGHUP) continue;
        SCOPED_TRACE(std::string(c.name) + ", signal " + std::to_string(signal_number) + (ignored ? " ignored" : ""));
        // New directories for each combination, so the listings at the end can be compared with an
        // exact set of names.
        ScratchDir dir;
        tstest::TempDir tmp;
        const std::string fifo = dir / c.input;
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        tstest::RunningSetup setup;
        setup.tmpdir = tmp.path();
        // Takes away /proc, which makes the tool fall back to temporary files with names. Without
        // this the loop below would wait for a name that never appears.
        setup.without_proc = true;
        if (ignored) setup.ignored = {signal_number};
        tstest::Running running({"convert", fifo, dir / c.output}, setup);
        const int feed = open(fifo.c_str(), O_WRONLY);
        ASSERT_GE(feed, 0);
        ASSERT_EQ(write(feed, c.bytes.data(), c.bytes.size()), static_cast<ssize_t>(c.bytes.size()));
        // The two temporaries differ in place and name: the output so far is hidden, .tsras-,
        // beside the output, while the copy is tsras- in the temporary directory.
        const tstest::TempDir& where = c.in_tmpdir ? tmp : dir;
        const char* prefix = c.in_tmpdir ? "tsras-" : ".tsras-";
        bool named = false;
        for (int tries = 0; tries < 2000 && !named && !running.exited(); ++tries) {
          named = !named_like(where, prefix).empty();
          if (!named) usleep(10000);
        }
        // Fatal, because a signal sent before the file exists would prove nothing about its
        // removal.
        ASSERT_TRUE(named) << "no named temporary appeared";
        if (ignored) {
          // -1 says that the tool was still running when the wait was over. The short wait is
          // enough for a signal that should do nothing; SIGTERM then ends the tool and must clean
          // up as usual.
          EXPECT_EQ(running.signal_and_wait(signal_number, 200), -1) << "an ignored signal ended the tool";
          EXPECT_EQ(running.signal_and_wait(SIGTERM, 10000), 128 + SIGTERM);
        } else {
          // The tool must die of the signal and not exit with a status of its own, so that a shell
          // or a parent process can see why it ended.
          EXPECT_EQ(running.signal_and_wait(signal_number, 10000), 128 + signal_number);
        }
        // Kept open until here, so that the end of the tool is due to the signal and not to the
        // end of its input.
        close(feed);
        EXPECT_EQ(named_like(dir, ".tsras-"), std::vector<std::string>{}) << "left beside the output";
        EXPECT_EQ(named_like(dir, "tsras-"), std::vector<std::string>{}) << "left beside the output";
        EXPECT_EQ(tmp.entries(), std::vector<std::string>{}) << "left in $TMPDIR";
        // The FIFO alone is left, so neither a temporary file nor a half-written output under the
        // final name exists.
        EXPECT_EQ(dir.entries(), std::vector<std::string>{c.input}) << "a killed conversion left a file";
      }
    }
  }
}

// ---- Batches that would overwrite their own files ----------------------------------------

TEST(ConvertBatch, OutputsThatWouldOverwriteAnInputAreRefused) {
  // A batch is described by the files it needs and the command to run among them; the checks are
  // the same for all of them.
  struct Case {
    const char* name;
    std::vector<std::string> files;                          // made first (PNG or Sun Raster by extension)
    std::vector<std::pair<std::string, std::string>> links;  // hard links: new name, existing file
    std::vector<std::string> args;                           // run in the scratch directory
    const char* message;
  };
  // The third case can be found just by comparing files: out/a.ras and b.ras share no part of
  // their names, but they are one inode, so writing the first would change the second.
  const Case cases[] = {
      {"pic.ras would write pic.png, which is an input", {"pic.ras", "pic.png"}, {},
       {"convert", "--to", "png", "-o", ".", "pic.ras", "pic.png"}, "which is an input"},
      {"an input in the output directory", {"a.png", "out/a.ras"}, {},
       {"convert", "--to", "ras", "-o", "out", "a.png", "out/a.ras"}, "which is an input"},
      {"an output hard-linked to another input", {"a.png", "b.ras"}, {{"out/a.ras", "b.ras"}},
       {"convert", "--to", "ras", "-o", "out", "a.png", "b.ras"}, "which is an input"},
      {"two inputs, one output", {"a/x.png", "b/x.png"}, {},
       {"convert", "--to", "ras", "-o", "out", "a/x.png", "b/x.png"}, "also the output of"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    // Made for every case, whether it uses them or not, so that `files` and `links` may name paths
    // in them.
    for (const char* sub : {"out", "a", "b"}) ASSERT_EQ(mkdir((dir / sub).c_str(), 0755), 0);
    // The contents before the run, for each file by name.
    std::map<std::string, Bytes> before;
    for (const std::string& file : c.files) {
      // Chooses by extension what to write. The size is tested first because compare() with a
      // start past the end would throw.
      if (file.size() > 4 && file.compare(file.size() - 4, 4, ".png") == 0) {
        ASSERT_TRUE(tsras_samples::write_png(dir / file, png_image(PNG_COLOR_TYPE_RGB, 8, 3, 3)));
      } else {
        RasHeader h;
        h.width = 3;
        h.height = 3;
        ASSERT_TRUE(tsras_samples::write_file(dir / file, tsras_samples::ras_bytes(h, tsras_samples::pattern_rows(8, 3, 3))));
      }
      before[file] = tsras_samples::read_file(dir / file);
    }
    // Made after the files, as a hard link needs its target to exist.
    for (const auto& [name, existing] : c.links) ASSERT_EQ(link((dir / existing).c_str(), (dir / name).c_str()), 0);
    // The full listing, with the links in it, taken just before the run.
    const std::vector<std::string> made = tree(dir.path());
    // Run from the scratch directory, so the relative paths in the table are resolved there.
    const Outcome run = tsras(c.args, dir.path());
    EXPECT_EQ(run.status, 2) << describe(run);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    for (const auto& [file, bytes] : before) EXPECT_TRUE(tsras_samples::read_file(dir / file) == bytes) << file << " changed";
    // Not one file may have been converted, even those without a conflict: the whole batch is
    // checked before any work begins.
    EXPECT_EQ(tree(dir.path()), made) << "a file was converted or left";
  }
}

// photo.bmp and photo.png would both become photo.ras. The BMP is no supported input, so it must
// not take part in the check for conflicts; if it did, the batch would be refused with status 2
// and the good PNG left unconverted.
TEST(ConvertBatch, UnsupportedInputClaimsNoName) {
  ScratchDir dir;
  ASSERT_EQ(mkdir((dir / "out").c_str(), 0755), 0);
  ASSERT_TRUE(tsras_samples::write_file(dir / "photo.bmp", {'B', 'M', 0, 0, 0, 0}));
  ASSERT_TRUE(tsras_samples::write_png(dir / "photo.png", png_image(PNG_COLOR_TYPE_RGB, 8, 3, 3)));
  const Outcome run = tsras({"convert", "--to", "ras", "-o", dir / "out", dir / "photo.bmp", dir / "photo.png"});
  EXPECT_EQ(run.status, 1) << describe(run);
  EXPECT_EQ(run.err, "tsras: " + (dir / "photo.bmp") + ": not a Sun Raster, PNG or netpbm file\n" +
                         "tsras: 1 converted, 1 failed\n");
  // A missing file would give fewer than eight header words.
  EXPECT_EQ(tstest::ras_header(tsras_samples::read_file(dir / "out/photo.ras")).size(), 8u) << "photo.png was not converted";
}

// Three spellings of one path. Taken as three inputs they would collide on out/in.png and the
// batch would be refused, so they have to be recognised as one file and counted once.
TEST(ConvertBatch, FileNamedTwiceConvertsOnce) {
  ScratchDir dir;
  ASSERT_EQ(mkdir((dir / "out").c_str(), 0755), 0);
  const Sample s = sample_in(dir);
  const Outcome run =
      tsras({"convert", "--to", "png", "-o", "out", "in.ras", "./in.ras", "out/../in.ras"}, dir.path());
  EXPECT_EQ(run.status, 0) << describe(run);
  EXPECT_EQ(run.err, "tsras: 1 converted, 0 failed\n") << "one file, so no conflict, and the summary of a batch";
  EXPECT_TRUE(tsras_samples::read_file(dir / "out/in.png") == s.png);
}

// ---- Pipes --------------------------------------------------------------------------------

// Every input format through a pipe, every output format to standard
// output: the bytes of the same conversion between files.
TEST(ConvertPipes, StandardInputAndOutputGiveTheFileResult) {
  // For each input and output format the conversion between files is the reference, and four other
  // ways of running it have to give the same bytes.
  ScratchDir dir;
  RasHeader plain;
  plain.width = 13;
  plain.height = 6;
  plain.depth = 24;
  // A byte-run file with a colormap, so that the input from a pipe needs more than copying rows:
  // the map comes first and the runs have to be decoded.
  RasHeader runs;
  runs.width = 9;
  runs.height = 7;
  runs.depth = 8;
  runs.type = sunras::RT_BYTE_ENCODED;
  runs.map_type = sunras::RMT_EQUAL_RGB;
  runs.colormap = tsras_samples::colormap_planes(tsras_samples::palette(16));
  ASSERT_TRUE(tsras_samples::write_file(dir / "plain.ras", tsras_samples::ras_bytes(plain, tsras_samples::pattern_rows(24, 13, 6))));
  ASSERT_TRUE(tsras_samples::write_file(dir / "runs.ras", tsras_samples::ras_bytes(runs, tsras_samples::pattern_rows(8, 9, 7, 16))));
  ASSERT_TRUE(tsras_samples::write_png(dir / "rgba.png", png_image(PNG_COLOR_TYPE_RGB_ALPHA, 8, 5, 4)));
  // A single pattern row of 18 bytes serves as the whole raster of 6 x 3 pixels.
  ASSERT_TRUE(tsras_samples::write_file(dir / "grey.pgm", tsras_samples::pnm_bytes('5', 6, 3, 1, 255, tsras_samples::pattern_row(8, 18, 0))));
  ASSERT_TRUE(tsras_samples::write_file(dir / "plain.ppm", tsras_samples::pnm_bytes('3', 2, 2, 3, 255, Bytes(12, 7))));
  for (const char* input : {"plain.ras", "runs.ras", "rgba.png", "grey.pgm", "plain.ppm"}) {
    const Bytes bytes = tsras_samples::read_file(dir / input);
    for (const char* to : {"ras", "png", "pam"}) {
      SCOPED_TRACE(std::string(input) + " to " + to);
      const std::string want_name = dir / (std::string("want.") + to);
      // Made once for each pair of formats, before the other ways are tried.
      const Outcome files = tsras({"convert", dir / input, want_name});
      ASSERT_EQ(files.status, 0) << describe(files);
      const std::string want = text_of(want_name);
      const std::string have_name = dir / (std::string("have.") + to);
      struct Way {
        const char* name;
        std::vector<std::string> args;
        bool piped;
        bool to_file;  // or to standard output
      };
      // Ways that write to a file leave the format to the extension of have_name; those that write
      // to standard output have to give --to.
      const Way ways[] = {
          {"pipe to standard output", {"convert", "--to", to, "-", "-"}, true, false},
          {"pipe to a file", {"convert", "-", have_name}, true, true},
          {"/dev/stdin, a pipe, to a file", {"convert", "/dev/stdin", have_name}, true, true},
          {"file to standard output", {"convert", "--to", to, dir / input, "-"}, false, false},
      };
      for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        tstest::Launch launch;
        launch.args = way.args;
        launch.pipe_input = way.piped;
        // Set for every way, but used as standard input only where pipe_input is true.
        launch.input = bytes;
        const Outcome run = tstest::run_tsras(launch);
        ASSERT_EQ(run.status, 0) << describe(run);
        // The result is wherever this way sent it.
        const std::string have = way.to_file ? text_of(have_name) : run.out;
        EXPECT_TRUE(have == want) << "differs from the file conversion (" << have.size() << " bytes, want " << want.size() << ")";
        if (way.to_file) {
          // With a named output nothing may appear on standard output.
          EXPECT_EQ(run.out, "");
        }
      }
    }
  }
}

// An input that ends early, converted to standard output. A pipe gets rows
// as they come, which cannot be taken back: the message says how many bytes
// went. A regular file (the shell's `>` or `>>`) gets the image only once
// it is whole: a failure leaves it as it was, and the message says so.
TEST(ConvertPipes, CutInputToStandardOutput) {
  // Three kinds of standard output are tried with two kinds of damaged input. What matters is
  // whether bytes that were written can be undone: in a file they can be held back, in a pipe they
  // cannot.
  ScratchDir dir;
  ASSERT_TRUE(tsras_samples::write_png(dir / "whole.png", png_image(PNG_COLOR_TYPE_RGB, 8, 1024, 1024)));
  Bytes cut_png = tsras_samples::read_file(dir / "whole.png");
  // Half of the compressed file. The size of 1024 x 1024 pixels is large enough that more than 1
  // MiB of rows can be decoded from it.
  cut_png.resize(cut_png.size() / 2);
  ASSERT_TRUE(tsras_samples::write_file(dir / "cut.png", cut_png));
  // Half the rows of a 1024 x 1024 PPM: 1.5 MiB of output before it ends.
  const std::string head = "P6\n1024 1024\n255\n";
  Bytes cut_ppm(head.begin(), head.end());
  cut_ppm.resize(head.size() + 1024 * 512 * 3, 0x5A);

  struct Input {
    const char* name;
    std::string file;  // empty: cut_ppm through a pipe
  };
  const Input inputs[] = {{"a cut PNG file", dir / "cut.png"}, {"a cut PPM through a pipe", ""}};
  // kFile passes no descriptor of its own and takes what run_tsras captured; the other two set
  // stdout_fd.
  enum Output { kFile, kAppend, kPipe };
  for (const Input& input : inputs) {
    for (Output output : {kFile, kAppend, kPipe}) {
      SCOPED_TRACE(std::string(input.name) + (output == kFile     ? " to a file (>)"
                                              : output == kAppend ? " to a file opened to append (>>)"
                                                                  : " to a pipe"));
      tstest::Launch launch;
      launch.args = {"convert", "--to", "ppm", input.file.empty() ? "-" : input.file, "-"};
      launch.pipe_input = input.file.empty();
      launch.input = cut_ppm;
      int ends[2] = {-1, -1};
      std::string piped;
      std::thread reader;
      if (output == kAppend) {
        // Gives the log some contents first, so that both truncating it and adding to it would
        // show.
        ASSERT_TRUE(tsras_samples::write_file(dir / "log", {'k', 'e', 'p', 't', '\n'}));
        launch.stdout_fd = open((dir / "log").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        ASSERT_GE(launch.stdout_fd, 0);
      } else if (output == kPipe) {
        // Close-on-exec keeps the tool from inheriting stray copies of the two ends; it gets the
        // pipe only as its standard output.
        ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
        launch.stdout_fd = ends[1];
        // The pipe has to be emptied while the tool runs: it holds far less than the megabyte or
        // more that is written, so without a reader the tool would block and run_tsras would not
        // return.
        reader = std::thread([&] {
          char block[65536];
          for (ssize_t got; (got = read(ends[0], block, sizeof block)) > 0;) piped.append(block, size_t(got));
        });
      }
      const Outcome run = tstest::run_tsras(launch);
      // The order matters. The reader ends when every writing end is closed, and this process
      // holds one of them, so joining before closing would wait forever.
      if (launch.stdout_fd >= 0) close(launch.stdout_fd);
      // After the join the thread no longer touches `piped`, so the checks below can read it.
      if (reader.joinable()) reader.join();
      if (ends[0] >= 0) close(ends[0]);
      EXPECT_EQ(run.status, 1) << describe(run);
      EXPECT_NE(run.err.find("truncated pixel data"), std::string::npos) << run.err;
      if (output == kPipe) {
        // More than 1 MiB arrived although the conversion failed, so the rows were passed on as
        // they were decoded and not held back to the end.
        EXPECT_GE(piped.size(), size_t{1} << 20) << "the rows did not stream";
        // The number in the message must be exactly the count of bytes received, since a user may
        // need it to tell how much of the stream is of use.
        EXPECT_NE(run.err.find("; " + std::to_string(piped.size()) +
                               " bytes had already been written to standard output, which cannot take them back\n"),
                  std::string::npos)
            << run.err;
      } else {
        EXPECT_NE(run.err.find("; nothing was written to standard output\n"), std::string::npos) << run.err;
        // For `>` the captured output must be empty; for `>>` the log must still hold its one old
        // line and nothing more.
        EXPECT_EQ(output == kFile ? run.out : text_of(dir / "log"), output == kFile ? "" : "kept\n");
      }
    }
  }

  // A whole image is appended after what the file held.
  ASSERT_EQ(tsras({"convert", dir / "whole.png", dir / "want.ppm"}).status, 0);
  ASSERT_TRUE(tsras_samples::write_file(dir / "log", {'k', 'e', 'p', 't', '\n'}));
  tstest::Launch launch;
  launch.args = {"convert", "--to", "ppm", dir / "whole.png", "-"};
  // Opened to append, as the shell does for `>>`.
  launch.stdout_fd = open((dir / "log").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(launch.stdout_fd, 0);
  const Outcome run = tstest::run_tsras(launch);
  close(launch.stdout_fd);
  EXPECT_EQ(run.status, 0) << describe(run);
  // The old line first and then the complete image, equal to what a conversion to a file gives.
  EXPECT_TRUE(text_of(dir / "log") == "kept\n" + text_of(dir / "want.ppm")) << "not appended";
}

// netpbm's own tools between two tsras in a shell pipeline.
TEST(ConvertPipes, NetpbmPipeline) {
  // The shell is asked whether the program exists, and the test is skipped where netpbm is not
  // installed.
  if (tstest::run("/bin/sh", {"-c", "command -v pamscale"}).status != 0) GTEST_SKIP() << "no pamscale";
  ScratchDir dir;
  const Sample s = sample_in(dir, 40, 30);
  const std::string tsras_exe = tstest::tsras_path();
  // The path of the tool is put in single quotes, since it may contain spaces. The image is read
  // by `<` from a file, scaled in the middle, and read by the second tsras from a pipe.
  const Outcome piped = tstest::run(
      "/bin/sh", {"-c", "'" + tsras_exe + "' convert --to ppm - - < in.ras | pamscale 0.5 | '" + tsras_exe +
                            "' convert --to ras - piped.ras"},
      dir.path());
  // A shell reports the status of the last command in a pipeline, so this covers the second tsras;
  // the comparison below covers the steps before it.
  ASSERT_EQ(piped.status, 0) << describe(piped);
  ASSERT_EQ(tsras({"convert", "in.ras", "whole.ppm"}, dir.path()).status, 0);
  ASSERT_EQ(tstest::run("/bin/sh", {"-c", "pamscale 0.5 whole.ppm > half.ppm"}, dir.path()).status, 0);
  ASSERT_EQ(tsras({"convert", "half.ppm", "files.ras"}, dir.path()).status, 0);
  const Bytes have = tsras_samples::read_file(dir / "piped.ras");
  // Width 40 halved. A wrong width would point at the scaling step rather than at the pixels.
  EXPECT_EQ(tstest::ras_header(have)[1], 20u) << "width after pamscale 0.5";
  EXPECT_TRUE(have == tsras_samples::read_file(dir / "files.ras")) << "the pipeline differs from the same steps between files";
}

// ---- Damaged Sun Raster input ----------------------------------------------------------------

TEST(ConvertDamage, ShortSunRasterIsRefusedBeforeAnyOutput) {
  // Builds five kinds of damage from sound files by cutting them, then checks each with a new
  // output, an existing one and standard output, and with truncation allowed where the file can
  // still be used.
  RasHeader plain;
  plain.width = 7;
  plain.height = 20;
  plain.depth = 8;
  Bytes rows_cut = tsras_samples::ras_bytes(plain, tsras_samples::pattern_rows(8, 7, 20));
  // A row of 7 bytes is stored as 8. The cut keeps the header, 11 full rows and 3 bytes of the
  // twelfth, and a row that is not complete counts as missing: 20 - 11 = 9.
  rows_cut.resize(32 + 8 * 11 + 3);
  RasHeader claim;
  claim.width = 65535;
  claim.height = 8000;
  claim.depth = 24;
  // A header alone, with 0 as its length field. The claimed size is large, so the tool has to
  // compare it with the file before it makes room for the pixels or writes anything.
  const Bytes claim_only = tsras_samples::header_bytes(claim, 0);
  RasHeader mapped = plain;
  mapped.map_type = sunras::RMT_EQUAL_RGB;
  mapped.colormap = tsras_samples::colormap_planes(tsras_samples::palette(256));
  Bytes map_cut = tsras_samples::ras_bytes(mapped, tsras_samples::pattern_rows(8, 7, 20));
  // 256 entries need 768 bytes, and 500 are left. Without the whole map the colours of the pixels
  // are unknown, which is why this one is not recovered even when truncation is allowed.
  map_cut.resize(32 + 500);
  RasHeader runs = plain;
  runs.type = sunras::RT_BYTE_ENCODED;
  Bytes runs_cut = tsras_samples::ras_bytes(runs, tsras_samples::pattern_rows(8, 7, 20));
  // Halves the encoded data but not the header, so what is left decodes for some rows and then
  // stops.
  runs_cut.resize(32 + (runs_cut.size() - 32) / 2);
  // The size of unpadded rows, the length field of padded ones.
  Bytes pad_cut = tsras_samples::ras_bytes(plain, tsras_samples::pattern_rows(8, 7, 20));
  // Leaves 7 * 20 = 140 bytes where the padded rows take 8 * 20 = 160. The data may have lost its
  // last 20 bytes, or its 20 pad bytes; the size alone fits both, so the message has to name both.
  pad_cut.resize(32 + 7 * 20);
  struct Case {
    const char* name;
    Bytes file;
    const char* damage;  // the start of what is missing
    bool loads;          // converts with --allow-truncated (a cut colormap never does)
  };
  const Case cases[] = {
      {"11 of 20 rows and a bit", rows_cut, "truncated pixel data: 9 of 20 rows missing", true},
      {"a header claiming 65535 x 8000 x 24, and nothing after it", claim_only,
       "truncated pixel data: 8000 of 8000 rows missing", false},
      {"colormap cut", map_cut, "short colormap: 500 of 768 bytes", false},
      {"byte-run data cut in half", runs_cut, "byte-run data ends early", true},
      {"cut by a byte a row", pad_cut,
       "rows without their pad byte, or the last 20 bytes missing: the length field says padded rows", true},
  };
  ScratchDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string input = dir / "cut.ras";
    ASSERT_TRUE(tsras_samples::write_file(input, c.file));
    // A new file, an existing one, standard output: nothing is written.
    Outcome run = tsras({"convert", input, dir / "new.ppm"});
    EXPECT_EQ(run.status, 1) << describe(run);
    EXPECT_EQ(run.err.rfind("tsras: " + input + ": " + c.damage, 0), 0u) << run.err;
    // The refusal mentions the option even for the files that cannot be loaded with it.
    EXPECT_NE(run.err.find("--allow-truncated"), std::string::npos) << run.err;
    EXPECT_FALSE(tstest::exists(dir / "new.ppm"));
    ASSERT_TRUE(tsras_samples::write_file(dir / "old.png", {'o', 'l', 'd'}));
    run = tsras({"convert", input, dir / "old.png"});
    EXPECT_EQ(run.status, 1) << describe(run);
    // The old contents are unchanged, although the conversion was asked to replace them.
    EXPECT_EQ(tsras_samples::read_file(dir / "old.png"), (Bytes{'o', 'l', 'd'}));
    run = tsras({"convert", "--to", "ppm", input, "-"});
    EXPECT_EQ(run.status, 1) << describe(run);
    // Standard output gets nothing at all, since the length is checked before the first row is
    // sent.
    EXPECT_EQ(run.out, "") << "part of an image on standard output";
    if (!c.loads) continue;
    // Allowed: converted whole, missing rows as zeros, and said so.
    run = tsras({"convert", "--allow-truncated", input, dir / "new.ppm"});
    EXPECT_EQ(run.status, 0) << describe(run);
    EXPECT_EQ(run.err.rfind("tsras: " + input + ": warning: " + c.damage, 0), 0u) << run.err;
    // A single newline means a single line of warning, however many rows were filled in.
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    const tstest::Pnm pnm = tstest::read_pnm(dir / "new.ppm");
    EXPECT_EQ(pnm.height, 20u);
    // The image has its full size of 7 x 20 pixels. The output may be grey or colour, so the count
    // is 140 samples or three times that.
    EXPECT_EQ(pnm.raster.size(), 7u * 20 * (pnm.type == '6' ? 3 : 1));
    // Removed so that the next case can again check that a refused conversion creates no new.ppm.
    unlink((dir / "new.ppm").c_str());
  }
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"cut.ras", "old.png"}));
}

// A header word past the 16 bits the module reads: the module would read
// another image (4464 x 2 for 70000 x 2), so nothing is converted, whatever
// the options.
TEST(ConvertDamage, HeaderPast16BitsIsRefusedWhateverTheOptions) {
  ScratchDir dir;
  const std::string input = dir / "wide.ras";
  // The rows really are 70000 pixels wide, so the file is complete and agrees with its header; the
  // width is the one thing wrong with it.
  ASSERT_TRUE(tsras_samples::write_file(
      input, tsras_samples::ras_bytes(tsras_samples::header(70000, 2, 8), tsras_samples::pattern_rows(8, 70000, 2))));
  const std::string want = "tsras: " + input + ": width 70000 is more than the 65535 the Sun Raster module reads\n";
  // Covers the ways in which the check might be passed by: another output format, truncation
  // allowed, Sun Raster into Sun Raster, and standard output.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"convert", input, dir / "out.png"},
        std::vector<std::string>{"convert", "--allow-truncated", input, dir / "out.png"},
        std::vector<std::string>{"convert", input, dir / "out.ras"},
        std::vector<std::string>{"convert", "--to", "pgm", input, "-"}}) {
    SCOPED_TRACE(args[args.size() - 1]);
    const Outcome run = tsras(args);
    EXPECT_EQ(run.status, 1) << describe(run);
    // The same words each time, with no trace of the option or the output.
    EXPECT_EQ(run.err, want);
    EXPECT_EQ(run.out, "");
  }
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"wide.ras"}));
}

// Codes the module reads by an assumption (embedded TIFF or IFF, unknown
// codes as plain rows without colormap): converted, and the assumption said
// once a file, whatever the output.
TEST(ConvertWarnings, CodesReadByAssumptionWarnOnceAFile) {
  ScratchDir dir;
  RasHeader tiff = tsras_samples::header(7, 3, 8, sunras::RT_FORMAT_TIFF);
  // Two assumptions in one file: a type and a map type that are both unknown.
  RasHeader odd = tsras_samples::header(7, 3, 8, 9);
  odd.map_type = 3;
  // Six bytes of colormap that must be stepped over. If they were not, the rows would start six
  // bytes early and the comparison at the end would fail.
  odd.colormap = Bytes(6, 1);
  const std::vector<Bytes> rows = tsras_samples::pattern_rows(8, 7, 3);
  ASSERT_TRUE(tsras_samples::write_file(dir / "tiff.ras", tsras_samples::ras_bytes(tiff, rows)));
  ASSERT_TRUE(tsras_samples::write_file(dir / "odd.ras", tsras_samples::ras_bytes(odd, rows)));
  const std::string tiff_warning =
      "tsras: " + (dir / "tiff.ras") + ": warning: type 4 (TIFF): pixel data read as plain rows\n";
  // Both assumptions share one line, joined by a semicolon, so that there is still one warning for
  // the file.
  const std::string odd_warning = "tsras: " + (dir / "odd.ras") +
                                  ": warning: unknown type 9: pixel data read as plain rows; unknown map type 3: "
                                  "read as no colormap, its 6 bytes passed over\n";
  for (const char* to : {"png", "ras", "pgm"}) {
    SCOPED_TRACE(to);
    // The image goes to standard output and the warning to standard error, so the two can be
    // checked apart.
    Outcome run = tsras({"convert", "--to", to, dir / "tiff.ras", "-"});
    EXPECT_EQ(run.status, 0) << describe(run);
    EXPECT_EQ(run.err, tiff_warning);
    EXPECT_NE(run.out, "");
    run = tsras({"convert", "--to", to, dir / "odd.ras", "-"});
    EXPECT_EQ(run.status, 0) << describe(run);
    EXPECT_EQ(run.err, odd_warning);
  }
  ASSERT_EQ(mkdir((dir / "out").c_str(), 0755), 0);
  // One worker, so that the files are taken in the order given and the two warnings can be
  // compared as one text.
  const Outcome batch = tsras({"convert", "--to", "pgm", "-o", dir / "out", "-j", "1", dir / "tiff.ras", dir / "odd.ras"});
  EXPECT_EQ(batch.status, 0) << describe(batch);
  EXPECT_EQ(batch.err, tiff_warning + odd_warning + "tsras: 2 converted, 0 failed\n");
  // The rows are the file's, as plain rows, grey without colormap.
  const tstest::Pnm grey = tstest::read_pnm(dir / "out/odd.pgm");
  // Width 7 means that each stored row ends in a pad byte. The expected raster is built from the
  // rows without it, as PGM has no such padding.
  Bytes want;
  for (const Bytes& row : rows) want.insert(want.end(), row.begin(), row.end());
  EXPECT_EQ(grey.raster, want);
}

// PNG and netpbm input cut short, and an interlaced PNG past --max-memory:
// the command line hands its options to the readers.
TEST(ConvertDamage, ShortPngAndNetpbmFollowTheOptions) {
  ScratchDir dir;
  ASSERT_TRUE(tsras_samples::write_png(dir / "whole.png", png_image(PNG_COLOR_TYPE_RGB, 8, 64, 64)));
  Bytes png = tsras_samples::read_file(dir / "whole.png");
  png.resize(png.size() / 2);
  PngImage interlaced = png_image(PNG_COLOR_TYPE_RGB, 8, 64, 64);
  // The rows of an interlaced PNG are complete only after the last pass, so the reader has to keep
  // the whole image in memory: 64 * 64 * 3 = 12288 bytes, which is over the 4K given below.
  interlaced.interlaced = true;
  ASSERT_TRUE(tsras_samples::write_png(dir / "interlaced.png", interlaced));
  // The header written out: P6, 8 x 8 pixels, maxval 255.
  Bytes ppm = {'P', '6', '\n', '8', ' ', '8', '\n', '2', '5', '5', '\n'};
  ppm.resize(ppm.size() + 8 * 3 * 5, 0x40);  // 5 of 8 rows
  struct Case {
    const char* name;
    Bytes file;
    std::vector<std::string> options;
    int status;
    const char* err;  // found in stderr
  };
  // The same damaged file appears with and without --allow-truncated, and the same sound one with
  // and without --max-memory, so the option alone makes the difference.
  const Case cases[] = {
      {"PNG cut short", png, {}, 1, "truncated"},
      {"PNG cut short, allowed", png, {"--allow-truncated"}, 0, "warning: "},
      {"PPM cut short", ppm, {}, 1, "truncated pixel data: 3 of 8 rows missing"},
      {"PPM cut short, allowed", ppm, {"--allow-truncated"}, 0, "warning: truncated pixel data: 3 of 8 rows missing"},
      {"interlaced PNG over --max-memory", tsras_samples::read_file(dir / "interlaced.png"), {"--max-memory", "4K"}, 1,
       "memory limit"},
      {"interlaced PNG within the default limit", tsras_samples::read_file(dir / "interlaced.png"), {}, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The extension says nothing about the format, so the tool has to recognise it by the
    // contents.
    ASSERT_TRUE(tsras_samples::write_file(dir / "in.bin", c.file));
    std::vector<std::string> args = {"convert", "--to", "ras"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.insert(args.end(), {dir / "in.bin", dir / "out.ras"});
    const Outcome run = tsras(args);
    EXPECT_EQ(run.status, c.status) << describe(run);
    // An empty expectation is found in any text, so the last case checks just the status and the
    // output.
    EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
    // An output exists exactly when the status is 0, in both directions.
    EXPECT_EQ(tstest::exists(dir / "out.ras"), c.status == 0);
    unlink((dir / "out.ras").c_str());
  }
}

// --allow-truncated once filled in rows without bound: a 32-byte header of
// 65535 x 65535 x 8 became a 4.29-gigapixel image. Past --max-output (by
// default 4 times the rows present, at least 1 GiB) the input fails before
// anything is written; only rows filled in count, so a whole input passes
// any --max-output.
TEST(ConvertDamage, RowsFilledInStopAtMaxOutput) {
  // Tests the bound at three points: far beyond the default, exactly at a given limit, and one
  // byte below what is needed.
  ScratchDir dir;
  RasHeader claim;
  claim.width = 65535;
  claim.height = 65535;
  claim.depth = 8;
  // 32 bytes on disk that claim 65535 * 65535 bytes of pixels, which the message rounds to 4096
  // MiB.
  ASSERT_TRUE(tsras_samples::write_file(dir / "claim.ras", tsras_samples::header_bytes(claim, 0)));
  RasHeader rgb;
  rgb.width = 7;
  rgb.height = 10;
  rgb.depth = 24;
  Bytes cut = tsras_samples::ras_bytes(rgb, tsras_samples::pattern_rows(24, 7, 10));
  // Kept whole under another name before the same bytes are cut, for the case where nothing has to
  // be filled in.
  ASSERT_TRUE(tsras_samples::write_file(dir / "whole.ras", cut));
  cut.resize(32 + 4 * 22);  // 4 of 10 padded rows: 6 rows of 21 bytes (R, G, B) to fill in
  ASSERT_TRUE(tsras_samples::write_file(dir / "cut.ras", cut));
  struct Case {
    const char* name;
    const char* input;
    std::vector<std::string> options;
    int status;
    std::string err;  // stderr after "tsras: INPUT: "
  };
  // The bound counts unpadded output rows: 7 pixels of 3 bytes are 21, so the 6 missing rows need
  // 126 bytes and the 4 present ones hold 84. 126 is accepted, so the limit is inclusive. With no
  // rows present, 4 times nothing leaves the minimum of 1 GiB to apply.
  const Case cases[] = {
      {"65535 x 65535 header alone, default bound", "claim.ras", {}, 1,
       "truncated pixel data: 65535 of 65535 rows missing; filling them in would make 4096 MiB of zero rows for 0 "
       "bytes of rows present, more than max_output allows (1 GiB by default: 4 times the rows present, at least "
       "1 GiB)\n"},
      {"6 rows to fill in, --max-output holds them", "cut.ras", {"--max-output", "126"}, 0,
       "warning: truncated pixel data: 6 of 10 rows missing\n"},
      {"--max-output one byte short", "cut.ras", {"--max-output=125"}, 1,
       "truncated pixel data: 6 of 10 rows missing; filling them in would make 126 bytes of zero rows for 84 bytes "
       "of rows present, more than max_output allows (125 bytes)\n"},
      {"a whole input passes any --max-output", "whole.ras", {"--max-output", "1"}, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"convert", "--allow-truncated"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.insert(args.end(), {dir / c.input, dir / "out.png"});
    const Outcome run = tsras(args);
    EXPECT_EQ(run.status, c.status) << describe(run);
    // The whole of stderr is compared, and an empty expectation means no message at all.
    EXPECT_EQ(run.err, c.err.empty() ? "" : "tsras: " + dir / c.input + ": " + c.err);
    EXPECT_EQ(tstest::exists(dir / "out.png"), c.status == 0);
    unlink((dir / "out.png").c_str());
  }
  // Two ways of giving the option that make no sense: without the option it limits, and with a
  // size of zero.
  const struct {
    std::vector<std::string> args;
    const char* err;
  } misuse[] = {
      {{"--max-output", "1G"}, "--max-output bounds the rows --allow-truncated fills in, and applies only with it"},
      {{"--allow-truncated", "--max-output", "0"}, "--max-output needs a size such as 512M or 2G, not '0'"},
  };
  for (const auto& m : misuse) {
    std::vector<std::string> args = {"convert"};
    args.insert(args.end(), m.args.begin(), m.args.end());
    args.insert(args.end(), {dir / "cut.ras", dir / "out.png"});
    const Outcome run = tsras(args);
    // A mistake in the command line gives status 2, unlike a damaged input, which gives 1.
    EXPECT_EQ(run.status, 2) << describe(run);
    EXPECT_NE(run.err.find(m.err), std::string::npos) << run.err;
  }
}

// A raw netpbm sample above maxval was once converted silently (200 under
// maxval 100 became 255, under maxval 15 became 8); netpbm refuses it, and
// so does convert, into any format, truncation allowed or not.
TEST(ConvertDamage, NetpbmSamplesAboveMaxvalAreRefused) {
  ScratchDir dir;
  // Three rows of two samples: 0 and 100, 50 and 1, 7 and 200. The 100 equals maxval and is
  // allowed; the 200 is in the third row, and the message counts rows from 1.
  Bytes pgm = {'P', '5', '\n', '2', ' ', '3', '\n', '1', '0', '0', '\n', 0, 100, 50, 1, 7, 200};
  // With maxval 15 the wrong sample stands in the only row, right after one that is just within
  // the limit.
  Bytes pgm15 = {'P', '5', '\n', '2', ' ', '1', '\n', '1', '5', '\n', 15, 200};
  struct Case {
    const char* name;
    // Refers to the two byte lists above and copies nothing; they outlive the table.
    const Bytes& file;
    const char* err;
  };
  const Case cases[] = {
      {"maxval 100", pgm, "netpbm: sample 200 is above maxval 100 (row 3)"},
      {"maxval 15", pgm15, "netpbm: sample 200 is above maxval 15 (row 1)"},
  };
  for (const Case& c : cases) {
    for (const char* to : {"ras", "png", "pgm"}) {
      // --allow-truncated is about data that is missing. A sample that is present but out of range
      // must be refused with it as without it.
      for (bool allow : {false, true}) {
        SCOPED_TRACE(std::string(c.name) + " to " + to + (allow ? ", truncation allowed" : ""));
        unlink((dir / "out.bin").c_str());
        ASSERT_TRUE(tsras_samples::write_file(dir / "in.pgm", c.file));
        std::vector<std::string> args = {"convert", "--to", to};
        if (allow) args.push_back("--allow-truncated");
        args.insert(args.end(), {dir / "in.pgm", dir / "out.bin"});
        const Outcome run = tsras(args);
        EXPECT_EQ(run.status, 1) << describe(run);
        EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
        EXPECT_FALSE(tstest::exists(dir / "out.bin")) << "no output for a refused input";
      }
    }
  }
}

// ---- Options that must apply -------------------------------------------------------------------

TEST(ConvertOptions, AlphaOptionsNeedAnInputAndAnOutputWithAlpha) {
  // Lays out one input of each kind, then runs commands where the option has something to act on
  // and others where it does not. An option without effect is an error, status 2, and not silently
  // ignored.
  ScratchDir dir;
  RasHeader h;
  h.width = 3;
  h.height = 2;
  h.depth = 32;
  ASSERT_TRUE(tsras_samples::write_file(dir / "a.ras", tsras_samples::ras_bytes(h, tsras_samples::pattern_rows(32, 3, 2))));
  // The same header again with another depth, for a Sun Raster file that has no pad byte.
  h.depth = 24;
  ASSERT_TRUE(tsras_samples::write_file(dir / "rgb.ras", tsras_samples::ras_bytes(h, tsras_samples::pattern_rows(24, 3, 2))));
  ASSERT_TRUE(tsras_samples::write_png(dir / "a.png", png_image(PNG_COLOR_TYPE_RGB, 8, 3, 2)));
  ASSERT_EQ(mkdir((dir / "out").c_str(), 0755), 0);
  ASSERT_TRUE(tsras_samples::write_file(dir / "a.ppm", tsras_samples::pnm_bytes('6', 1, 1, 3, 255, {1, 2, 3})));
  ASSERT_TRUE(tsras_samples::write_file(dir / "g.pgm", tsras_samples::pnm_bytes('5', 1, 1, 1, 255, {1})));
  ASSERT_TRUE(tsras_samples::write_file(dir / "a.pam", tsras_samples::pnm_bytes('7', 1, 1, 3, 255, {1, 2, 3}, "RGB")));
  // Used by two tables. In the second one `option` stays empty, because the loop there supplies
  // it.
  struct Case {
    const char* name;
    const char* option;
    std::vector<std::string> args;  // after "convert OPTION", in the scratch directory
    int status;
    const char* message;  // part of stderr
  };
  // --alpha is about the pad byte, which only Sun Raster has. --no-alpha also applies to PNG and
  // PAM, which may hold alpha; the RGB files here do not, yet they pass, because the format
  // decides and not the contents. In a batch one suitable input is enough.
  const Case cases[] = {
      {"PNG input has no pad byte", "--alpha", {"a.png", "b.ras"}, 2, "the input is not Sun Raster"},
      {"a batch without Sun Raster input", "--alpha", {"--to", "ras", "-o", "out", "a.png"}, 2, "Sun Raster"},
      {"PPM input has no pad byte", "--alpha", {"a.ppm", "b.ras"}, 2, "the input is not Sun Raster"},
      {"PNG input may have alpha to drop", "--no-alpha", {"a.png", "b.ras"}, 0, ""},
      {"PAM input may have alpha to drop", "--no-alpha", {"a.pam", "b.png"}, 0, ""},
      {"PPM input has no alpha", "--no-alpha", {"a.ppm", "b.ras"}, 2, "the input holds none (it is PBM, PGM or PPM)"},
      {"a batch of PGM and PPM has none", "--no-alpha", {"--to", "png", "-o", "out", "a.ppm", "g.pgm"}, 2,
       "no input is one of them"},
      {"a batch with one PNG input", "--no-alpha", {"--to", "png", "-o", "out", "g.pgm", "a.png"}, 0, "2 converted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.option) + ": " + c.name);
    std::vector<std::string> args = {"convert", c.option};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Outcome run = tsras(args, dir.path());
    EXPECT_EQ(run.status, c.status) << describe(run);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    // A refusal has to say which option it is about, as a command may hold several.
    if (c.status == 2) {
      EXPECT_NE(run.err.find(c.option), std::string::npos) << "names the option: " << run.err;
    }
  }
  // Both options need an output that can hold alpha, so PPM and pnm are refused. A 24-bit Sun
  // Raster input is of the right format and merely has nothing to keep or drop, so it passes.
  const Case both[] = {
      {"PPM output holds no alpha", "", {"a.ras", "b.ppm"}, 2, "which ppm output"},
      {"pnm output holds no alpha", "", {"--to", "pnm", "a.ras", "b"}, 2, "which pnm output"},
      {"32-bit Sun Raster into PNG", "", {"a.ras", "b.png"}, 0, ""},
      {"24-bit Sun Raster: nothing to keep, not an error", "", {"rgb.ras", "c.png"}, 0, ""},
      {"a batch with one Sun Raster input", "", {"--to", "pam", "-o", "out", "a.png", "rgb.ras"}, 0, "2 converted"},
  };
  // Runs each of these with either option, since the rule about the output is the same for both.
  for (const char* option : {"--alpha", "--no-alpha"}) {
    for (const Case& c : both) {
      SCOPED_TRACE(std::string(option) + ": " + c.name);
      std::vector<std::string> args = {"convert", option};
      args.insert(args.end(), c.args.begin(), c.args.end());
      const Outcome run = tsras(args, dir.path());
      EXPECT_EQ(run.status, c.status) << describe(run);
      EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
      if (c.status == 2) {
        EXPECT_NE(run.err.find(option), std::string::npos) << "names the option: " << run.err;
      }
    }
  }
}

}  // namespace
