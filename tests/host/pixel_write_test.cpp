// SPDX-License-Identifier: MIT
// Writing pixels: the default depth every common reader opens, explicit
// depths refused where a pixel would change (palette indices checked from
// the pixels, row by row), byte-run files at every depth that read back
// exactly, and every format round trip.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <string>
#include <vector>

#include <tsraster/host.h>
#include <tsraster/sunras.h>
#include "tests/host/host_support.h"
#include "tests/support/delayed_allocation.h"

namespace {

using tstest::Bytes;
using tstest::module_or_die;
using tstest::ScratchDir;
using tstest::depth;
using tstest::layout_of;
using tsraster::PixelFormat;
using tsraster::pixels::Layout;
using tsraster::pixels::Kind;
using tsraster::pixels::Rgba;

// Starts from a 4 by 2 palette layout and replaces its palette with the given entries, so a case
// can fix the exact colours. The black and white case depends on this: it is the colours, not the
// count of two, that let the file go without a colormap.
Layout palette_of(std::vector<Rgba> entries, uint32_t bits = 8) {
  Layout s = layout_of(Kind::Palette, bits, 4, 2);
  s.palette = std::move(entries);
  return s;
}


// Keeps a file's raw bytes next to its parsed header, so a test can check a header field and then
// walk the data behind it.
struct Written {
  // Header words in file order. The tests index 3 for depth, 4 for data length, 5 for type, 6 for
  // colormap type and 7 for colormap length in bytes. The colormap starts at byte 32, after the
  // eight words.
  std::vector<uint32_t> words;  // header
  Bytes bytes;
};

// Reads the file once and parses the header from those same bytes, so both members describe one
// state of the file. Check the word count or use at() before indexing the words.
Written written(const std::string& file) {
  Written w;
  w.bytes = tsras_samples::read_file(file);
  w.words = tstest::ras_header(w.bytes);
  return w;
}

// ---- Default depth ------------------------------------------------------------------

TEST(PixelWrite, DefaultDepthIsOneEveryReaderOpens) {
  const Rgba black{0, 0, 0, 255}, white{255, 255, 255, 255};
  // Ten opaque colours would fit 8 bits; the one transparent entry is what moves this layout to
  // 32.
  Layout see_through = layout_of(Kind::Palette, 8, 4, 2, 10);
  see_through.palette[3].a = 0;
  Layout unbounded = layout_of(Kind::Palette, 8, 4, 2, 2);
  unbounded.indices_bounded = false;  // a Sun Raster colormap shorter than its indices reach
  // The wanted values are header fields. The map length counts bytes, three per entry: 16 levels
  // give 48, and a full 256-entry map gives 768.
  struct Case {
    const char* name;
    Layout layout;
    uint32_t want_depth, want_map_type, want_map_length;
  };
  // Depth 4 is absent from the wanted column on purpose: a 4-bit source goes to 8 bits by default
  // and 4 has to be asked for. A single colour still gets a two-entry map, 6 bytes, because a
  // 1-bit pixel can name two entries.
  const Case cases[] = {
      {"1-bit grey is black and white: 1 bit, no colormap", layout_of(Kind::Gray, 1, 4, 2), 1, 0, 0},
      {"a black and white palette: 1 bit, no colormap", palette_of({white, black}), 1, 0, 0},
      {"two colours: 1 bit with both", layout_of(Kind::Palette, 8, 4, 2, 2), 1, 1, 6},
      {"one colour: 1 bit, a 2-entry colormap", layout_of(Kind::Palette, 1, 4, 2, 1), 1, 1, 6},
      {"three colours: 8 bits", layout_of(Kind::Palette, 2, 4, 2, 3), 8, 1, 9},
      {"a 4-bit palette of 16: 8 bits, not 4", layout_of(Kind::Palette, 4, 4, 2, 16), 8, 1, 48},
      {"4-bit grey: 8 bits with 16 levels, not 4", layout_of(Kind::Gray, 4, 4, 2), 8, 1, 48},
      {"2-bit grey: 8 bits with 4 levels", layout_of(Kind::Gray, 2, 4, 2), 8, 1, 12},
      {"8-bit grey: 8 bits with the ramp", layout_of(Kind::Gray, 8, 4, 2), 8, 1, 768},
      {"two colours whose indices may pass them: 8 bits", unbounded, 8, 1, 768},
      {"RGB: 24", layout_of(Kind::Rgb, 8, 4, 2), 24, 0, 0},
      {"RGBA: 32", layout_of(Kind::Rgba, 8, 4, 2), 32, 0, 0},
      {"grey with alpha: 32", layout_of(Kind::GrayAlpha, 8, 4, 2), 32, 0, 0},
      {"a palette with transparency: 32", see_through, 32, 0, 0},
  };
  ScratchDir dir;
  const tsraster::Module module = module_or_die();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The plan is made from the layout alone, before any pixel is seen. The write below must then
    // reach the same depth and colormap in the file.
    tsraster::Result<tsraster::WritePlan> plan = tsraster::plan_write(c.layout, tsraster::WriteOptions());
    ASSERT_TRUE(plan.ok()) << plan.status().message();
    EXPECT_EQ(plan->depth, static_cast<int32_t>(c.want_depth));
    // The plan counts colormap entries while the header counts bytes, hence the factor of 3.
    EXPECT_EQ(plan->colormap.size() * 3, c.want_map_length);
    // The file says the same.
    const Bytes zeros(c.layout.row_bytes() * c.layout.height, 0);
    // Zero is a valid index in each palette here, so the pixels give no reason to widen the depth.
    // The transparent entry 3 is not used by them either, and 32 bits are still expected: the
    // default follows the palette, not its use.
    ASSERT_TRUE(module.write(dir / "out.ras", c.layout, zeros.data(), tsraster::WriteOptions()).ok());
    const Written w = written(dir / "out.ras");
    // Stops the test before the indexing below if the header could not be parsed in full.
    ASSERT_EQ(w.words.size(), 8u);
    EXPECT_EQ(w.words[3], c.want_depth);
    EXPECT_EQ(w.words[6], c.want_map_type);
    EXPECT_EQ(w.words[7], c.want_map_length);
  }
}

// ---- Explicit depths ------------------------------------------------------------------

// Narrowed palette indices are checked in the pixels, not only against the
// palette's size: a row that holds an index the depth cannot store fails the
// write, naming the pixel.
TEST(PixelWrite, ExplicitDepthRefusesPixelsItWouldChange) {
  Layout sixteen = layout_of(Kind::Palette, 8, 4, 2, 16);
  // Marked as having indices that may pass the palette's five entries, so the size of the palette
  // cannot settle whether 4 bits are enough. Two cases share this layout and differ in their
  // pixels: a highest index of 15 is written, a 20 is refused.
  Layout five_unbounded = layout_of(Kind::Palette, 8, 4, 2, 5);
  five_unbounded.indices_bounded = false;
  Layout two = layout_of(Kind::Palette, 8, 4, 2, 2);
  struct Case {
    const char* name;
    Layout layout;
    // Stored row by row, so the pixel at offset i is (i % 4, i / 4) in the messages. The 200 at
    // offset 5 is reported as pixel (1, 1), and the stray 2 at offset 2 as pixel (2, 0).
    Bytes pixels;  // two rows of four indices
    int32_t depth;
    const char* refusal;  // part of the message; empty: written, pixels kept
  };
  // Cases whose refusal names a pixel fail on the data; the others fail on the layout. Seventeen
  // colours are refused for 4 bits even though the pixels are all index 0. An index past the
  // palette is accepted as long as the depth can store it, such as 12 with five colours in 4 bits.
  const Case cases[] = {
      {"16 colours into 4 bits", sixteen, {0, 15, 3, 9, 1, 2, 14, 0}, 4, ""},
      {"an index past a 16-colour palette into 4 bits", sixteen, {0, 15, 3, 9, 1, 200, 14, 0}, 4,
       "depth 4 would lose information: pixel (1, 1) is index 200"},
      {"5 colours whose indices reach past them, all below 16: 4 bits", five_unbounded, {0, 4, 12, 3, 1, 2, 15, 0},
       4, ""},
      {"5 colours, an index of 20: not 4 bits", five_unbounded, {0, 4, 12, 3, 20, 2, 15, 0}, 4,
       "depth 4 would lose information: pixel (0, 1) is index 20"},
      {"2 colours into 1 bit", two, {0, 1, 1, 0, 1, 0, 0, 1}, 1, ""},
      {"2 colours, a stray index 2: not 1 bit", two, {0, 1, 2, 0, 1, 0, 0, 1}, 1, "depth 1 would lose information: pixel (2, 0) is index 2"},
      {"17 colours into 4 bits: the palette itself does not fit", layout_of(Kind::Palette, 8, 4, 2, 17), Bytes(8, 0), 4,
       "has 17 colours"},
      {"RGB into 8 bits", layout_of(Kind::Rgb, 8, 4, 2), Bytes(24, 0), 8, "is 8-bit RGB"},
      {"alpha into 24 bits", layout_of(Kind::Rgba, 8, 4, 2), Bytes(32, 0), 24, "alpha"},
      {"8-bit grey into 4 bits", layout_of(Kind::Gray, 8, 4, 2), Bytes(8, 0), 4, "8-bit grey"},
      {"16-bit samples anywhere", layout_of(Kind::Rgb, 16, 4, 2), Bytes(48, 0), 32, "16-bit samples"},
      {"a depth the format lacks", layout_of(Kind::Rgb, 8, 4, 2), Bytes(24, 0), 16, "is not 1, 4, 8, 24 or 32"},
  };
  ScratchDir dir;
  const tsraster::Module module = module_or_die();
  for (const Case& c : cases) {
    // Both encodings must give the same verdict, since the loss comes from the depth and not from
    // how the rows are packed.
    for (bool byte_run : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (byte_run ? ", byte-run" : ", plain"));
      // Guards the row callback, which computes pointers into the case's pixels: a case with too
      // few bytes would make it point past the end.
      ASSERT_EQ(c.pixels.size(), c.layout.row_bytes() * c.layout.height);
      // Rows are pulled through the callback, so the writer cannot look at the whole image before
      // it starts. That is why a bad index in row 1 has to surface as a failure of the write
      // itself.
      const tsraster::Status status = module.write_rows(dir / "out.ras", c.layout, depth(c.depth, byte_run),
                                                     [&](uint32_t y, const uint8_t** row) {
                                                       *row = c.pixels.data() + y * c.layout.row_bytes();
                                                       return tsraster::Status();
                                                     });
      // A refused case ends here, since there is no finished file to compare. The message is
      // matched in part, which leaves the surrounding wording free to change.
      if (*c.refusal != '\0') {
        EXPECT_EQ(status.code(), tsraster::kErrArgument) << status.message();
        EXPECT_NE(status.message().find(c.refusal), std::string::npos) << status.message();
        continue;
      }
      ASSERT_TRUE(status.ok()) << status.message();
      EXPECT_EQ(written(dir / "out.ras").words.at(3), static_cast<uint32_t>(c.depth));
      tsraster::ReadOptions options;
      // Reading as RGBA compares colours instead of indices, so the check also covers the stored
      // colormap.
      options.format = PixelFormat::Rgba8;
      tsraster::Result<tsraster::PixelImage> back = module.read(dir / "out.ras", options);
      ASSERT_TRUE(back.ok()) << back.status().message();
      Bytes want;
      // The expected colours come from the layout's own lookup. For an index past the palette,
      // such as 12 with five colours, that lookup gives opaque black, so the file has to read back
      // as black there too.
      for (uint8_t index : c.pixels) {
        const Rgba e = c.layout.entry(index);
        want.insert(want.end(), {e.r, e.g, e.b, e.a});
      }
      EXPECT_EQ(back->data, want);
    }
  }
}

// An alpha channel that is 255 everywhere, or palette entries that are
// translucent but unused, lose nothing at a depth without alpha: the alpha
// is dropped. One pixel that is not opaque refuses the write.
TEST(PixelWrite, OpaqueAlphaIsDroppedAtDepthsWithoutIt) {
  struct Case {
    const char* name;
    Layout layout;
    // Bytes per pixel depend on the layout: four for RGBA, two for grey with alpha, one for a
    // palette index.
    Bytes pixels;  // two rows of four pixels
    int32_t depth;
    const char* refusal;  // part of the message; empty: written, pixels kept
  };
  const Bytes opaque_rgba = {10, 20, 30, 255, 40, 50, 60, 255, 70, 80, 90, 255, 1, 2, 3, 255,
                             4, 5, 6, 255, 7, 8, 9, 255, 11, 12, 13, 255, 0, 0, 0, 255};
  Bytes one_translucent = opaque_rgba;
  // Byte 27 is the alpha of pixel 6, which is (2, 1) in rows of four, as the refusal says.
  one_translucent[4 * 6 + 3] = 128;
  const Bytes opaque_grey = {0, 255, 9, 255, 99, 255, 255, 255, 1, 255, 2, 255, 3, 255, 4, 255};
  Bytes grey_translucent = opaque_grey;
  // Byte 3 is the alpha of pixel 1, reported as (1, 0).
  grey_translucent[2 * 1 + 1] = 0;
  Layout see_through = layout_of(Kind::Palette, 8, 4, 2, 4);
  // Entry 3 is transparent, and the cases differ in whether a pixel uses it. Index 3 at offset 5
  // is reported as (1, 1), at offset 3 as (3, 0).
  see_through.palette[3].a = 0;
  Layout big_see_through = layout_of(Kind::Palette, 8, 4, 2, 17);
  // The transparent entry is the seventeenth, index 16, which 4 bits cannot store. The pixels are
  // all 0 and the write is still refused, so leaving an entry unused does not help when the
  // palette is too large.
  big_see_through.palette[16].a = 0;
  // Dropping alpha does not excuse any other loss: opaque RGBA still fails at 8 bits because its
  // colours do not fit, and opaque grey still fails at 4 bits.
  const Case cases[] = {
      {"opaque RGBA into 24 bits", layout_of(Kind::Rgba, 8, 4, 2), opaque_rgba, 24, ""},
      {"RGBA with one alpha of 128: not 24 bits", layout_of(Kind::Rgba, 8, 4, 2), one_translucent, 24,
       "depth 24 would lose information: pixel (2, 1) has alpha 128 (depth 32 keeps it)"},
      {"opaque RGBA is still RGB: not 8 bits", layout_of(Kind::Rgba, 8, 4, 2), opaque_rgba, 8, "has an alpha channel"},
      {"opaque grey with alpha into 8 bits", layout_of(Kind::GrayAlpha, 8, 4, 2), opaque_grey, 8, ""},
      {"opaque grey with alpha into 24 bits", layout_of(Kind::GrayAlpha, 8, 4, 2), opaque_grey, 24, ""},
      {"grey with a transparent pixel: not 8 bits", layout_of(Kind::GrayAlpha, 8, 4, 2), grey_translucent, 8,
       "depth 8 would lose information: pixel (1, 0) has alpha 0"},
      {"opaque grey is 8-bit: not 4 bits", layout_of(Kind::GrayAlpha, 8, 4, 2), opaque_grey, 4, "alpha"},
      {"a palette whose translucent entry is unused into 8 bits", see_through, {0, 1, 2, 1, 0, 0, 2, 1}, 8, ""},
      {"a palette whose translucent entry is unused into 4 bits", see_through, {0, 1, 2, 1, 0, 0, 2, 1}, 4, ""},
      {"a palette whose translucent entry is used: not 24 bits", see_through, {0, 1, 2, 1, 0, 3, 2, 1}, 24,
       "depth 24 would lose information: pixel (1, 1) has alpha 0 (depth 32 keeps it)"},
      {"the same into 8 bits", see_through, {0, 1, 2, 3, 0, 0, 2, 1}, 8, "pixel (3, 0) has alpha 0"},
      {"17 colours, one translucent: not 4 bits, whichever is used", big_see_through, Bytes(8, 0), 4,
       "has an alpha channel"},
  };
  ScratchDir dir;
  const tsraster::Module module = module_or_die();
  for (const Case& c : cases) {
    for (bool byte_run : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (byte_run ? ", byte-run" : ", plain"));
      ASSERT_EQ(c.pixels.size(), c.layout.row_bytes() * c.layout.height);
      const tsraster::Status status = module.write_rows(dir / "out.ras", c.layout, depth(c.depth, byte_run),
                                                        [&](uint32_t y, const uint8_t** row) {
                                                          *row = c.pixels.data() + y * c.layout.row_bytes();
                                                          return tsraster::Status();
                                                        });
      if (*c.refusal != '\0') {
        EXPECT_EQ(status.code(), tsraster::kErrArgument) << status.message();
        EXPECT_NE(status.message().find(c.refusal), std::string::npos) << status.message();
        continue;
      }
      ASSERT_TRUE(status.ok()) << status.message();
      EXPECT_EQ(written(dir / "out.ras").words.at(3), static_cast<uint32_t>(c.depth));
      tsraster::ReadOptions options;
      // Reads back in a format with the same bytes per pixel as the source, so the data can be
      // compared directly with the case's pixels. For RGBA and grey with alpha this also shows
      // that the dropped channel returns as 255.
      options.format = c.layout.kind == Kind::Rgba      ? PixelFormat::Rgba8
                       : c.layout.kind == Kind::Palette ? PixelFormat::Index8
                                                        : PixelFormat::GrayAlpha8;
      tsraster::Result<tsraster::PixelImage> back = module.read(dir / "out.ras", options);
      ASSERT_TRUE(back.ok()) << back.status().message();
      EXPECT_EQ(back->data, c.pixels);
    }
  }
}

// A whole image's indices are all known: one past a short palette makes the
// default depth keep it (it reads back as black) instead of refusing it.
TEST(PixelWrite, WholeImageChoosesADepthForIndicesPastThePalette) {
  ScratchDir dir;
  const tsraster::Module module = module_or_die();
  // Two colours would get 1 bit by default, and the 7 in the pixels cannot be stored in it. This
  // call hands over the whole image, so the depth can be chosen after looking at the indices; the
  // row callback used in the tests above has to refuse instead.
  const Layout two = layout_of(Kind::Palette, 8, 4, 1, 2);
  const Bytes pixels = {0, 1, 7, 1};
  ASSERT_TRUE(module.write(dir / "out.ras", two, pixels.data(), tsraster::WriteOptions()).ok());
  EXPECT_EQ(written(dir / "out.ras").words.at(3), 8u);
  tsraster::ReadOptions options;
  // Index8 returns the stored indices, which shows that the 7 itself survived and not just its
  // colour.
  options.format = PixelFormat::Index8;
  tsraster::Result<tsraster::PixelImage> back = module.read(dir / "out.ras", options);
  ASSERT_TRUE(back.ok()) << back.status().message();
  EXPECT_EQ(back->data, pixels);
  // The lookup in the layout that was read back gives opaque black for index 7.
  EXPECT_EQ(back->info.layout.entry(7), (Rgba{0, 0, 0, 255}));
}

// ---- Byte-run files ----------------------------------------------------------------------

// Byte-run output at every depth the saver writes and odd widths: type 2,
// ras_length the encoded size, rows that load back through the module as the
// plain file's rows, and each row's packets on their own.
TEST(PixelWrite, ByteRunFilesReadBackExactly) {
  struct Case {
    const char* name;
    Layout layout;
    int32_t depth;
  };
  // The layouts have no size yet; the loop over widths fills it in. The 1-bit, 4-bit and 8-bit
  // palettes are full, 2, 16 and 256 entries, so any byte pattern is a row of valid indices.
  const Case cases[] = {
      {"1 bit without colormap", layout_of(Kind::Gray, 1, 0, 0), 1},
      {"1 bit, two colours", layout_of(Kind::Palette, 1, 0, 0, 2), 1},
      {"4 bits", layout_of(Kind::Palette, 4, 0, 0, 16), 4},
      {"8 bits", layout_of(Kind::Palette, 8, 0, 0, 256), 8},
      {"24 bits", layout_of(Kind::Rgb, 8, 0, 0), 24},
      {"32 bits", layout_of(Kind::Rgba, 8, 0, 0), 32},
  };
  ScratchDir dir;
  const tsraster::Module module = module_or_die();
  for (const Case& c : cases) {
    // Odd widths leave rows that need padding to an even byte count. Width 17 at 1 bit takes 3
    // bytes and is stored as 4; width 301 at 8 bits takes 301 and is stored as 302.
    for (uint32_t width : {1u, 3u, 5u, 17u, 301u}) {
      SCOPED_TRACE(std::string(c.name) + ", width " + std::to_string(width));
      Layout layout = c.layout;
      layout.width = width;
      layout.height = 9;
      // Noise, runs long and short, and the escape byte, row by row.
      Bytes pixels;
      for (uint32_t y = 0; y < layout.height; ++y) {
        // The three kinds of row repeat every third y. Rows 1 and 7 are solid 0x80, the escape
        // value as one long run, and row 4 is solid 0x33.
        Bytes row = y % 3 == 0 ? tsras_samples::pattern_row(layout.channels() * layout.bits, width, y)
                    : y % 3 == 1 ? Bytes(layout.row_bytes(), static_cast<uint8_t>(y % 2 ? 0x80 : 0x33))
                                 : Bytes(layout.row_bytes(), 0);
        // Alternates groups of five bytes: 0 to 4 counting up, then five times 0x80, then 10 to
        // 14, and so on. Literals therefore sit directly beside short runs of the escape value.
        if (y % 3 == 2)
          for (size_t i = 0; i < row.size(); ++i) row[i] = static_cast<uint8_t>(i / 5 % 2 ? 0x80 : i);
        // Replaces all three kinds of row for the 8-bit palette with pattern rows over the full
        // 256 indices.
        if (layout.kind == Kind::Palette && layout.bits == 8) row = tsras_samples::pattern_row(8, width, y, 256);
        pixels.insert(pixels.end(), row.begin(), row.end());
      }
      // The same pixels are written plain and encoded, so the plain file serves as the reference
      // for the encoded one.
      ASSERT_TRUE(module.write(dir / "plain.ras", layout, pixels.data(), depth(c.depth)).ok());
      const tsraster::Status encoded = module.write(dir / "rle.ras", layout, pixels.data(), depth(c.depth, true));
      ASSERT_TRUE(encoded.ok()) << encoded.message();

      const Written w = written(dir / "rle.ras");
      ASSERT_EQ(w.words.size(), 8u);
      EXPECT_EQ(w.words[3], static_cast<uint32_t>(c.depth));
      EXPECT_EQ(w.words[5], sunras::RT_BYTE_ENCODED);
      // What remains after the 32 header bytes and the colormap must be exactly the encoded data.
      EXPECT_EQ(uint64_t{w.words[4]}, w.bytes.size() - 32 - w.words[7]) << "ras_length is the encoded size";
      const Written plain = written(dir / "plain.ras");
      // Keeps the range compared below inside the plain file.
      ASSERT_GE(plain.bytes.size(), 32 + w.words[7]);
      // Starts at byte 24, the colormap type and length, and runs through the colormap. The words
      // before it hold the data length and the type, which differ between the two files.
      EXPECT_EQ(Bytes(w.bytes.begin() + 24, w.bytes.begin() + 32 + w.words[7]),
                Bytes(plain.bytes.begin() + 24, plain.bytes.begin() + 32 + w.words[7]))
          << "same colormap as the plain file";

      std::vector<Bytes> plain_rows, rle_rows;
      // The rows pointer is captured by an initialiser because C++17 does not let a lambda capture
      // a structured binding directly. Each row's bytes are copied out, so the comparison does not
      // depend on the loader's buffer.
      for (auto [file, rows] : {std::pair{"plain.ras", &plain_rows}, std::pair{"rle.ras", &rle_rows}}) {
        tsraster::Result<tsraster::Image> loaded = module.load(dir / file, [rows = rows](const tsraster::Image&, const tsraster::Row& row) {
          rows->emplace_back(row.data, row.data + row.size);
          return tsraster::Status();
        });
        ASSERT_TRUE(loaded.ok()) << loaded.status().message();
      }
      EXPECT_EQ(rle_rows, plain_rows);
      EXPECT_EQ(rle_rows.size(), layout.height);

      // Each row's packets end where its stored bytes (pad included) end:
      // decoded a row at a time, resetting between rows, the data is whole.
      const size_t stored = static_cast<size_t>(sunras::padded_row_bytes(c.depth, width));
      size_t at = 32 + w.words[7];
      for (uint32_t y = 0; y < layout.height; ++y) {
        size_t produced = 0;
        while (produced < stored) {
          ASSERT_LT(at, w.bytes.size());
          // A byte other than the escape stands for itself: one byte read, one produced.
          if (w.bytes[at] != sunras::kEscape) {
            ++produced;
            // Escape followed by 0 is a single literal escape byte, two bytes in the file for one
            // in the row.
            ++at;
          } else if (w.bytes[at + 1] == 0) {
            ++produced;
            at += 2;
          } else {
            produced += size_t{w.bytes[at + 1]} + 1;
            at += 3;
          }
        }
        // The loop stops once the row is full, so a run reaching into the next row shows up here
        // as more bytes than the row stores.
        EXPECT_EQ(produced, stored) << "row " << y << ": a run crosses the row's end";
      }
      // No bytes may be left over after the last row.
      EXPECT_EQ(at, w.bytes.size());
    }
  }
}

// The threads of this process now (Linux: one entry each in /proc/self/task).
size_t threads_now() {
  size_t n = 0;
  // If the directory cannot be opened the count stays 0, which the caller's check for exactly one
  // thread turns into a failure. Names starting with a dot are skipped, since "." and ".." are not
  // threads.
  if (DIR* dir = opendir("/proc/self/task")) {
    while (const dirent* entry = readdir(dir)) n += entry->d_name[0] != '.';
    closedir(dir);
  }
  return n;
}

// An image of 32 MiB or more is encoded on worker threads: write_rows with
// encode_threads starts that many at most (four at the most), and the bytes
// do not change.
TEST(PixelWrite, ByteRunEncodeThreadsBoundTheWorkers) {
  ScratchDir dir;
  const tsraster::Module module = module_or_die();
  Layout layout = layout_of(Kind::Gray, 8, 0, 0);
  layout.width = 4096;
  // 4096 * 8300 is 33,996,800 bytes, just over the 33,554,432 of 32 MiB. A band of 512 KiB holds
  // 128 rows, so the last of the 65 bands is a partial one. A smaller image would not reach the
  // threaded path.
  layout.height = 8300;  // 34 MB: 65 bands of 512 KiB
  const Bytes row = tsras_samples::pattern_row(8, layout.width, 1);
  // The check below counts every thread in the process, so it holds only if the test starts with
  // one.
  ASSERT_EQ(threads_now(), 1u) << "the test starts with threads of its own";
  Bytes first;
  // 0 keeps the encoding on the calling thread, 1 and 3 are taken as given, and 9 has to be cut to
  // four.
  for (unsigned encode_threads : {0u, 1u, 3u, 9u}) {
    SCOPED_TRACE(std::to_string(encode_threads) + " encode threads");
    size_t most = 0;
    const tsraster::Status status =
        module.write_rows(dir / "out.ras", layout, depth(8, true),
                          [&](uint32_t y, const uint8_t** pixels) {
                            // Sampled from inside the callback, while the write is in progress,
                            // every 64 rows or twice per band. The maximum is kept because workers
                            // may not all be running at the first sample.
                            if (y % 64 == 63) most = std::max(most, threads_now());
                            *pixels = row.data();
                            return tsraster::Status();
                          },
                          encode_threads);
    ASSERT_TRUE(status.ok()) << status.message();
    // The extra 1 is the calling thread: 9 requested threads give a count of 5.
    EXPECT_EQ(most, 1 + std::min(encode_threads, 4u));
    const Bytes bytes = tsras_samples::read_file(dir / "out.ras");
    // The run without workers comes first and sets the bytes that the threaded runs must match.
    if (first.empty()) first = bytes;
    EXPECT_TRUE(bytes == first) << "the bytes depend on the threads";
  }
}

// The directory in the path does not exist, so creating the file fails. The status must carry the
// create error and the full path, not a general write failure. Passing no depth leaves the choice
// to the default.
TEST(PixelWrite, ByteRunToAPathThatCannotBeCreatedFails) {
  ScratchDir dir;
  const tsraster::Module module = module_or_die();
  const Layout layout = layout_of(Kind::Rgb, 8, 2, 2);
  const Bytes pixels(12, 9);
  const tsraster::Status status = module.write(dir / "missing/out.ras", layout, pixels.data(), depth(std::nullopt, true));
  EXPECT_EQ(status.code(), FLT_ERR_CREATE);
  EXPECT_NE(status.message().find("cannot create '" + (dir / "missing/out.ras") + "'"), std::string::npos)
      << status.message();
}

// An empty file written over (an unnamed output, by its /proc/self/fd name)
// is not truncated first, which on ext4 would make the close write the
// whole file back; a file that holds bytes is emptied (ByteRunFilesReadBackExactly).
TEST(PixelWrite, ByteRunOverAnEmptyFileLeavesItsWriteBackToTheSystem) {
  ScratchDir dir;
  const tsraster::Module module = module_or_die();
  const Layout layout = layout_of(Kind::Rgb, 8, 256, 256);
  const Bytes pixels = tstest::noise(layout.row_bytes() * layout.height, 5);
  // A newly created file serves as a probe and as the reference for the contents. If even this one
  // already has its blocks allocated, the file system cannot show the difference being tested, and
  // the test is skipped.
  ASSERT_TRUE(module.write(dir / "fresh.ras", layout, pixels.data(), depth(std::nullopt, true)).ok());
  if (!tstest::still_delayed(dir / "fresh.ras"))
    GTEST_SKIP() << "this file system allocates blocks before the close, or cannot say";
  const std::string empty = dir / "empty.ras";
  // Creates the file with no bytes, so the next write opens an existing empty file instead of
  // making a new one.
  ASSERT_TRUE(tsras_samples::write_file(empty, {}));
  ASSERT_TRUE(module.write(empty, layout, pixels.data(), depth(std::nullopt, true)).ok());
  EXPECT_TRUE(tstest::still_delayed(empty)) << "the close wrote the file back";
  // Skipping the truncation must not change the result: the contents equal those of the new file.
  EXPECT_TRUE(tsras_samples::read_file(empty) == tsras_samples::read_file(dir / "fresh.ras"));
}

// ---- Formats round trip ---------------------------------------------------------------------

TEST(PixelWrite, EveryFormatReadsBackAsWritten) {
  ScratchDir dir;
  const tsraster::Module module = module_or_die();
  for (PixelFormat format : {PixelFormat::Gray8, PixelFormat::GrayAlpha8, PixelFormat::Rgb8, PixelFormat::Rgba8,
                             PixelFormat::Index8}) {
    for (bool byte_run : {false, true}) {
      SCOPED_TRACE(std::string(tsraster::format_name(format)) + (byte_run ? ", byte-run" : ", plain"));
      // Forty distinct opaque colours, so a swapped or shifted entry shows in the palette
      // comparison. The largest component is 39 * 6 = 234, or 255 for blue, so no cast wraps.
      std::vector<Rgba> palette;
      for (int i = 0; i < 40; ++i)
        palette.push_back(Rgba{static_cast<uint8_t>(i * 6), static_cast<uint8_t>(i), static_cast<uint8_t>(255 - i), 255});
      // A width of 7 is odd, so one-byte and three-byte pixels give rows that are padded in the
      // file. The pixels read back are compared without that padding.
      const Layout layout = tsraster::format_layout(format, 7, 5, format == PixelFormat::Index8 ? palette : std::vector<Rgba>());
      Bytes pixels;
      for (uint32_t y = 0; y < layout.height; ++y) {
        const Bytes row = tsras_samples::pattern_row(8 * tsraster::bytes_per_pixel(format), layout.width, y, 40);
        pixels.insert(pixels.end(), row.begin(), row.end());
      }
      ASSERT_EQ(pixels.size(), layout.row_bytes() * layout.height);
      const tsraster::Status status = module.write(dir / "out.ras", layout, pixels.data(), depth(std::nullopt, byte_run));
      ASSERT_TRUE(status.ok()) << status.message();
      // With the read's defaults: alpha written into the pad byte comes back.
      tsraster::ReadOptions options;
      // Asks for the format that was written, since the file alone does not say, for example, that
      // its 32-bit pixels began as grey with alpha.
      options.format = format;
      tsraster::Result<tsraster::PixelImage> back = module.read(dir / "out.ras", options);
      ASSERT_TRUE(back.ok()) << back.status().message();
      EXPECT_EQ(back->data, pixels);
      // Formats with alpha are read a second time without naming a format. Both are stored at 32
      // bits, so grey with alpha comes back as RGBA too.
      if (tsraster::format_layout(format, 1, 1).has_alpha()) {
        back = module.read(dir / "out.ras", tsraster::ReadOptions());
        ASSERT_TRUE(back.ok()) << back.status().message();
        EXPECT_EQ(back->info.layout.kind, Kind::Rgba) << "as stored: the pad byte is alpha";
      }
      // For Index8 the result is still that of the first read, so this compares the palette that
      // came with the indices.
      if (format == PixelFormat::Index8) {
        EXPECT_EQ(back->info.layout.palette, palette);
      }
    }
  }
}

}  // namespace
