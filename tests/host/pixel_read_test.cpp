// SPDX-License-Identifier: MIT
// Reading pixels: every stored layout into every caller-chosen format (bit
// packing, B,G,R and R,G,B orders, the pad byte, palettes and what indices
// past them read as, 1-bit polarity), grey by Pillow's weights, and damaged
// files refused in check's words unless the caller takes what is there.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <tsraster/host.h>
#include <tsraster/sunras.h>
#include "tests/host/host_support.h"

namespace {

using tstest::Bytes;
using tstest::module_or_die;
using tstest::ScratchDir;
using tsraster::PadByte;
using tsraster::PixelFormat;
using tsras_samples::Color;
using tsras_samples::RasHeader;

constexpr PixelFormat kFormats[] = {PixelFormat::Gray8, PixelFormat::GrayAlpha8, PixelFormat::Rgb8,
                                    PixelFormat::Rgba8, PixelFormat::Index8};

RasHeader header(uint32_t width, uint32_t height, uint32_t depth, uint32_t type = sunras::RT_STANDARD,
                 const std::vector<Color>& colormap = {}) {
  RasHeader h;
  h.width = width;
  h.height = height;
  h.depth = depth;
  h.type = type;
  if (!colormap.empty()) {
    h.map_type = sunras::RMT_EQUAL_RGB;
    h.colormap = tsras_samples::colormap_planes(colormap);
  }
  return h;
}

// The test's own statement of Pillow's grey (checked against Pillow's numbers
// in GreyIsPillowsLuma).
uint8_t luma(uint8_t r, uint8_t g, uint8_t b) {
  return static_cast<uint8_t>((19595u * r + 38470u * g + 7471u * b + 32768u) >> 16);
}

// `rgba` pixels in `format`; Index8 has no such form.
Bytes from_rgba(const Bytes& rgba, PixelFormat format) {
  Bytes out;
  for (size_t i = 0; i + 3 < rgba.size(); i += 4) {
    const uint8_t r = rgba[i], g = rgba[i + 1], b = rgba[i + 2], a = rgba[i + 3];
    switch (format) {
      case PixelFormat::Gray8: out.push_back(luma(r, g, b)); break;
      case PixelFormat::GrayAlpha8: out.insert(out.end(), {luma(r, g, b), a}); break;
      case PixelFormat::Rgb8: out.insert(out.end(), {r, g, b}); break;
      default: out.insert(out.end(), {r, g, b, a}); break;
    }
  }
  return out;
}

struct Read {
  tsraster::Status status;
  tsraster::PixelInfo info;
  std::vector<Bytes> rows;
};

Read read_rows(const tsraster::Module& module, const std::string& file, const tsraster::ReadOptions& options) {
  Read out;
  tsraster::Result<tsraster::PixelInfo> info =
      module.read_rows(file, options, [&out](const tsraster::PixelInfo& i, const uint8_t* row, uint32_t y) {
        EXPECT_EQ(y, out.rows.size()) << "rows in order";
        out.rows.emplace_back(row, row + i.layout.row_bytes());
        return tsraster::Status();
      });
  if (info.ok()) out.info = info.value();
  else out.status = info.status();
  return out;
}

tsraster::ReadOptions as(PixelFormat format, PadByte pad = PadByte::Auto) {
  tsraster::ReadOptions options;
  options.format = format;
  options.pad_byte = pad;
  return options;
}

// A read of a damaged file that takes what is there: every row comes, and
// the read says how many were missing and why.
Read read_taking_what_is_there(const tsraster::Module& module, const std::string& file, tsraster::ReadOptions options,
                               uint32_t height, uint32_t rows_present, const std::string& damage) {
  options.allow_truncated = true;
  const Read taken = read_rows(module, file, options);
  EXPECT_TRUE(taken.status.ok()) << taken.status.message();
  EXPECT_EQ(taken.rows.size(), height);
  EXPECT_EQ(taken.info.rows_missing, height - rows_present);
  EXPECT_EQ(taken.info.damage, damage);
  return taken;
}

// ---- Formats ----------------------------------------------------------------------

TEST(PixelRead, EveryLayoutIntoEveryFormat) {
  struct Case {
    const char* name;
    RasHeader header;    // three pixels wide, one row
    Bytes row;           // as stored, before the pad byte
    PadByte pad;
    Bytes want_rgba;     // the three pixels; the other formats follow from these
    Bytes want_indices;  // Index8; empty: refused
    size_t want_palette_size;
  };
  const std::vector<Color> two = {{10, 20, 30}, {200, 100, 50}};
  std::vector<Color> sixteen;
  for (uint8_t i = 0; i < 16; ++i) sixteen.push_back(Color{static_cast<uint8_t>(i * 16), static_cast<uint8_t>(255 - i), 7});
  const std::vector<Color> three = {{1, 2, 3}, {90, 80, 70}, {255, 0, 128}};
  const Case cases[] = {
      {"1-bit without colormap: bit 1 is black", header(3, 1, 1), {0xA0}, PadByte::Auto,
       {0, 0, 0, 255, 255, 255, 255, 255, 0, 0, 0, 255}, {1, 0, 1}, 2},
      {"1-bit colormap of two colours", header(3, 1, 1, 1, two), {0x60}, PadByte::Auto,
       {10, 20, 30, 255, 200, 100, 50, 255, 200, 100, 50, 255}, {0, 1, 1}, 2},
      {"4-bit colormap, odd width: pixels from the high nibble", header(3, 1, 4, 1, sixteen), {0x2F, 0x70}, PadByte::Auto,
       {32, 253, 7, 255, 240, 240, 7, 255, 112, 248, 7, 255}, {2, 15, 7}, 16},
      {"4-bit without colormap: 16 grey levels", header(3, 1, 4), {0x08, 0xF0}, PadByte::Auto,
       {0, 0, 0, 255, 136, 136, 136, 255, 255, 255, 255, 255}, {0, 8, 15}, 16},
      {"8-bit colormap of three: index 5 is past it and reads opaque black", header(3, 1, 8, 1, three), {2, 0, 5},
       PadByte::Auto, {255, 0, 128, 255, 1, 2, 3, 255, 0, 0, 0, 255}, {2, 0, 5}, 3},
      {"8-bit without colormap: the grey ramp", header(3, 1, 8), {0, 128, 255}, PadByte::Auto,
       {0, 0, 0, 255, 128, 128, 128, 255, 255, 255, 255, 255}, {0, 128, 255}, 256},
      {"8-bit byte-run", header(3, 1, 8, sunras::RT_BYTE_ENCODED, three), {1, 1, 1}, PadByte::Auto,
       {90, 80, 70, 255, 90, 80, 70, 255, 90, 80, 70, 255}, {1, 1, 1}, 3},
      {"24-bit standard: B,G,R", header(3, 1, 24), {30, 20, 10, 0, 0, 0, 6, 5, 4}, PadByte::Auto,
       {10, 20, 30, 255, 0, 0, 0, 255, 4, 5, 6, 255}, {}, 0},
      {"24-bit old type: B,G,R", header(3, 1, 24, sunras::RT_OLD), {30, 20, 10, 0, 0, 0, 6, 5, 4}, PadByte::Auto,
       {10, 20, 30, 255, 0, 0, 0, 255, 4, 5, 6, 255}, {}, 0},
      {"24-bit RGB type: R,G,B", header(3, 1, 24, sunras::RT_FORMAT_RGB), {10, 20, 30, 0, 0, 0, 4, 5, 6}, PadByte::Auto,
       {10, 20, 30, 255, 0, 0, 0, 255, 4, 5, 6, 255}, {}, 0},
      {"24-bit byte-run: B,G,R", header(3, 1, 24, sunras::RT_BYTE_ENCODED), {9, 9, 9, 9, 9, 9, 1, 2, 3}, PadByte::Auto,
       {9, 9, 9, 255, 9, 9, 9, 255, 3, 2, 1, 255}, {}, 0},
      {"32-bit: pad dropped, alpha 255", header(3, 1, 32), {77, 30, 20, 10, 0, 0, 0, 0, 1, 6, 5, 4}, PadByte::Drop,
       {10, 20, 30, 255, 0, 0, 0, 255, 4, 5, 6, 255}, {}, 0},
      {"32-bit: pad kept as alpha", header(3, 1, 32), {77, 30, 20, 10, 0, 0, 0, 0, 1, 6, 5, 4}, PadByte::Alpha,
       {10, 20, 30, 77, 0, 0, 0, 0, 4, 5, 6, 1}, {}, 0},
      {"32-bit RGB type: pad, R,G,B", header(3, 1, 32, sunras::RT_FORMAT_RGB), {77, 10, 20, 30, 0, 0, 0, 0, 1, 4, 5, 6},
       PadByte::Alpha, {10, 20, 30, 77, 0, 0, 0, 0, 4, 5, 6, 1}, {}, 0},
  };
  ScratchDir dir;
  const tsraster::Module module = module_or_die();
  for (const Case& c : cases) {
    const std::string file = dir / "in.ras";
    ASSERT_TRUE(tsras_samples::write_file(file, tsras_samples::ras_bytes(c.header, {c.row})));
    for (PixelFormat format : kFormats) {
      SCOPED_TRACE(std::string(c.name) + ", as " + tsraster::format_name(format));
      const Read read = read_rows(module, file, as(format, c.pad));
      if (format == PixelFormat::Index8 && c.want_indices.empty()) {
        EXPECT_EQ(read.status.code(), tsraster::kErrArgument);
        EXPECT_NE(read.status.message().find("has no palette"), std::string::npos) << read.status.message();
        continue;
      }
      ASSERT_TRUE(read.status.ok()) << read.status.message();
      ASSERT_EQ(read.rows.size(), 1u);
      const Bytes want = format == PixelFormat::Index8 ? c.want_indices : from_rgba(c.want_rgba, format);
      EXPECT_EQ(read.rows[0], want);
      EXPECT_EQ(read.info.layout.width, 3u);
      EXPECT_EQ(read.info.layout.row_bytes(), 3 * tsraster::bytes_per_pixel(format));
      EXPECT_EQ(read.info.depth, static_cast<int32_t>(c.header.depth));
      EXPECT_EQ(read.info.byte_run, c.header.type == sunras::RT_BYTE_ENCODED);
      if (format == PixelFormat::Index8) {
        EXPECT_EQ(read.info.layout.palette.size(), c.want_palette_size);
        // The palette gives back the RGBA pixels, black past its end.
        Bytes through;
        for (uint8_t index : read.rows[0]) {
          const tsraster::pixels::Rgba e = read.info.layout.entry(index);
          through.insert(through.end(), {e.r, e.g, e.b, e.a});
        }
        EXPECT_EQ(through, c.want_rgba);
      }
    }
  }
}

// 32-bit rows of `width` x `height` pixels whose pad byte is `fill` but in
// the last pixel, `last`. Even rows are all `fill` (byte-run runs that cover
// pad bytes, across row ends too); odd rows have colours that vary (literal
// spans). Also gives the alpha a read that keeps the pad byte delivers.
std::vector<Bytes> pad_rows(uint32_t width, uint32_t height, uint8_t fill, uint8_t last, Bytes* alpha) {
  std::vector<Bytes> rows;
  for (uint32_t y = 0; y < height; ++y) {
    Bytes row;
    for (uint32_t x = 0; x < width; ++x) {
      const uint8_t pad = y + 1 == height && x + 1 == width ? last : fill;
      const uint8_t c = y % 2 == 0 ? fill : static_cast<uint8_t>(x * 7 + y);
      row.insert(row.end(), {pad, c, static_cast<uint8_t>(c + 1), static_cast<uint8_t>(c + 2)});
      alpha->push_back(pad);
    }
    rows.push_back(row);
  }
  return rows;
}

// Left to the file (PadByte::Auto), the pad byte of a 32-bit file is alpha
// unless it is 0 in every pixel or 255 in every pixel, plain or byte-run,
// decided before the first row is delivered: the stored layout is RGBA or
// RGB from row 0 on. Alpha and Drop hold whatever the values.
TEST(PixelRead, PadByteIsAlphaUnlessOneFill) {
  struct Case {
    const char* name;
    uint32_t width, height;
    uint8_t fill, last;  // pad bytes: every pixel's but the last, the last's
    bool want_alpha;     // left to the file
  };
  const Case cases[] = {
      {"0 everywhere: the format's fill", 3, 4, 0, 0, false},
      {"255 everywhere: the fill of opaque writers", 3, 4, 255, 255, false},
      {"99 everywhere: evenly translucent", 3, 4, 99, 99, true},
      {"128 everywhere, the escape byte", 3, 4, 128, 128, true},
      {"0 but the last pixel", 3, 4, 0, 255, true},
      {"255 but the last pixel", 3, 4, 255, 254, true},
      {"255 but the last pixel, past the first read of 256 KiB", 1024, 96, 255, 0, true},
      {"no rows", 3, 0, 0, 0, false},
  };
  ScratchDir dir;
  const tsraster::Module module = module_or_die();
  for (const Case& c : cases) {
    for (uint32_t type : {sunras::RT_STANDARD, sunras::RT_BYTE_ENCODED}) {
      Bytes alpha;
      const std::vector<Bytes> rows = pad_rows(c.width, c.height, c.fill, c.last, &alpha);
      const std::string file = dir / "pad.ras";
      ASSERT_TRUE(tsras_samples::write_file(file, tsras_samples::ras_bytes(header(c.width, c.height, 32, type), rows)));
      const tsraster::Result<bool> holds = tsraster::pad_holds_alpha(file);
      ASSERT_TRUE(holds.ok()) << holds.status().message();
      EXPECT_EQ(holds.value(), c.want_alpha) << c.name << (type == sunras::RT_STANDARD ? ", plain" : ", byte-run");
      for (PadByte pad : {PadByte::Auto, PadByte::Alpha, PadByte::Drop}) {
        SCOPED_TRACE(std::string(c.name) + (type == sunras::RT_STANDARD ? ", plain" : ", byte-run") + ", pad byte " +
                     std::to_string(static_cast<int>(pad)));
        const bool kept = pad == PadByte::Alpha || (pad == PadByte::Auto && c.want_alpha);
        // As stored: RGBA or RGB, known with the first row.
        tsraster::ReadOptions stored;
        stored.pad_byte = pad;
        Read read = read_rows(module, file, stored);
        ASSERT_TRUE(read.status.ok()) << read.status.message();
        EXPECT_EQ(read.info.layout.kind, kept ? tsraster::pixels::Kind::Rgba : tsraster::pixels::Kind::Rgb);
        // As RGBA: the pad bytes, or opaque.
        read = read_rows(module, file, as(PixelFormat::Rgba8, pad));
        ASSERT_TRUE(read.status.ok()) << read.status.message();
        ASSERT_EQ(read.rows.size(), c.height);
        Bytes have;
        for (const Bytes& row : read.rows) {
          for (size_t i = 3; i < row.size(); i += 4) have.push_back(row[i]);
        }
        EXPECT_EQ(have, kept ? alpha : Bytes(alpha.size(), 255));
      }
    }
  }
}

// Byte-run data is read for its pad bytes in pieces of 256 KiB: a run packet
// that a piece ends inside is taken whole from the next, and its value
// decides where it covers a pad byte. Every other pad byte is 255.
TEST(PixelRead, PadByteOfARunThatAReadSplits) {
  constexpr size_t kPiece = 256 * 1024;
  struct Case {
    const char* name;
    size_t literal_tail;  // bytes of the last pixel before the run: 2 or 3
    uint8_t value;        // of the run, which covers the next pixel's pad byte
    bool want_alpha;
  };
  const Case cases[] = {
      {"the piece ends after the count: a run of 7", 2, 7, true},
      {"the piece ends after the escape: a run of 7", 3, 7, true},
      {"the piece ends after the count: a run of 255", 2, 255, false},
      {"the piece ends after the escape: a run of 255", 3, 255, false},
  };
  const uint8_t pixel[] = {255, 1, 2, 3};
  constexpr uint32_t kWidth = 4096, kHeight = 20;
  ScratchDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes data;  // encoded; no byte but the run's escape is 0x80
    while (data.size() < kPiece - 4) data.insert(data.end(), pixel, pixel + 4);
    data.insert(data.end(), pixel, pixel + c.literal_tail);
    ASSERT_EQ(data.size() + (c.literal_tail == 2 ? 2 : 1), kPiece) << "the run packet straddles the piece's end";
    data.insert(data.end(), {0x80, 4, c.value});  // five bytes of value, the next pad byte among them
    uint64_t decoded = data.size() - 3 + 5;
    while (decoded % 4 != 0) {
      data.push_back(pixel[decoded % 4]);
      ++decoded;
    }
    while (decoded < uint64_t{kWidth} * 4 * kHeight) {
      data.insert(data.end(), pixel, pixel + 4);
      decoded += 4;
    }
    sunras::HeaderFields fields;
    fields.width = kWidth;
    fields.height = kHeight;
    fields.depth = 32;
    fields.type = sunras::RT_BYTE_ENCODED;
    fields.length = static_cast<uint32_t>(data.size());
    Bytes file(sunras::kHeaderSize + data.size());
    sunras::fill_header(file.data(), fields);
    std::copy(data.begin(), data.end(), file.begin() + sunras::kHeaderSize);
    ASSERT_TRUE(tsras_samples::write_file(dir / "split.ras", file));
    const tsraster::Result<bool> holds = tsraster::pad_holds_alpha(dir / "split.ras");
    ASSERT_TRUE(holds.ok()) << holds.status().message();
    EXPECT_EQ(holds.value(), c.want_alpha);
  }
}

// Rows a cut file lacks are filled by the read, not read from the file: only
// the rows it holds decide.
TEST(PixelRead, PadByteOfACutFileIsDecidedByTheRowsThere) {
  ScratchDir dir;
  const tsraster::Module module = module_or_die();
  for (uint8_t last : {uint8_t{255}, uint8_t{7}}) {
    SCOPED_TRACE("last pad byte there " + std::to_string(last));
    Bytes alpha;
    const std::vector<Bytes> rows = pad_rows(3, 2, 255, last, &alpha);
    Bytes file = tsras_samples::ras_bytes(header(3, 4, 32), rows);  // the header says 4 rows, 2 are there
    ASSERT_TRUE(tsras_samples::write_file(dir / "cut.ras", file));
    tsraster::ReadOptions options;
    options.allow_truncated = true;
    const Read read = read_rows(module, dir / "cut.ras", options);
    ASSERT_TRUE(read.status.ok()) << read.status.message();
    EXPECT_EQ(read.info.rows_missing, 2u);
    EXPECT_EQ(read.info.layout.kind, last == 255 ? tsraster::pixels::Kind::Rgb : tsraster::pixels::Kind::Rgba);
  }
}

// Values Pillow 9.4's Image.convert("L") and convert("LA") give; the second
// and fifth differ from 299/1000 R + 587/1000 G + 114/1000 B rounded to the
// nearest, which gives 29 and 22.
TEST(PixelRead, GreyIsPillowsLuma) {
  struct Case {
    Bytes bgr;  // one 24-bit pixel as stored
    uint8_t want;
  };
  const Case cases[] = {
      {{30, 200, 10}, 124}, {{250, 0, 0}, 28}, {{255, 0, 128}, 67}, {{255, 255, 255}, 255},
      {{168, 4, 0}, 21},    {{3, 2, 1}, 2},    {{0, 0, 0}, 0},
  };
  ScratchDir dir;
  const tsraster::Module module = module_or_die();
  Bytes row;
  Bytes want;
  for (const Case& c : cases) {
    row.insert(row.end(), c.bgr.begin(), c.bgr.end());
    want.push_back(c.want);
  }
  const uint32_t width = static_cast<uint32_t>(std::size(cases));
  ASSERT_TRUE(tsras_samples::write_file(dir / "grey.ras", tsras_samples::ras_bytes(header(width, 1, 24), {row})));
  const Read read = read_rows(module, dir / "grey.ras", as(PixelFormat::Gray8));
  ASSERT_TRUE(read.status.ok()) << read.status.message();
  EXPECT_EQ(read.rows.at(0), want);
}

TEST(PixelRead, StoredLayoutKeepsPackingAndPalette) {
  ScratchDir dir;
  const tsraster::Module module = module_or_die();
  const std::vector<Color> two = {{10, 20, 30}, {200, 100, 50}};
  ASSERT_TRUE(tsras_samples::write_file(dir / "bits.ras", tsras_samples::ras_bytes(header(9, 2, 1, 1, two), {{0xA5, 0x80}, {0x5A, 0x00}})));
  const Read read = read_rows(module, dir / "bits.ras", tsraster::ReadOptions());
  ASSERT_TRUE(read.status.ok()) << read.status.message();
  EXPECT_EQ(read.info.layout.kind, tsraster::pixels::Kind::Palette);
  EXPECT_EQ(read.info.layout.bits, 1u);
  EXPECT_EQ(read.info.layout.palette.size(), 2u);
  EXPECT_EQ(read.rows, (std::vector<Bytes>{{0xA5, 0x80}, {0x5A, 0x00}}));
}

TEST(PixelRead, WholeImageIsTheRowsInOrder) {
  ScratchDir dir;
  const tsraster::Module module = module_or_die();
  const std::vector<Bytes> rows = tsras_samples::pattern_rows(24, 5, 4);
  ASSERT_TRUE(tsras_samples::write_file(dir / "rgb.ras", tsras_samples::ras_bytes(header(5, 4, 24), rows)));
  const Read by_row = read_rows(module, dir / "rgb.ras", as(PixelFormat::Rgba8));
  tsraster::Result<tsraster::PixelImage> whole = module.read(dir / "rgb.ras", as(PixelFormat::Rgba8));
  ASSERT_TRUE(whole.ok()) << whole.status().message();
  ASSERT_EQ(whole->data.size(), 5u * 4 * 4);
  for (uint32_t y = 0; y < 4; ++y) EXPECT_EQ(Bytes(whole->row(y), whole->row(y) + 20), by_row.rows.at(y));
}

// ---- Damaged files ------------------------------------------------------------------

TEST(PixelRead, DamagedFilesAreRefusedOrReadWithZeros) {
  struct Case {
    const char* name;
    Bytes file;
    uint32_t height;
    uint32_t rows_present;  // rows a truncated read delivers from the file
    const char* message;    // what `tsras check` prints
  };
  const std::vector<Color> three = {{1, 2, 3}, {90, 80, 70}, {255, 0, 128}};
  const std::vector<Bytes> rows = tsras_samples::pattern_rows(8, 7, 200, 3);
  Bytes plain = tsras_samples::ras_bytes(header(7, 200, 8, 1, three), rows);
  plain.resize(plain.size() - 37 * 8);
  // Rows of one grey level k each: 0x80 6 k, then the pad byte 0: four
  // bytes a row.
  const RasHeader encoded_header = header(7, 6, 8, sunras::RT_BYTE_ENCODED);
  std::vector<Bytes> levels;
  for (uint8_t k = 1; k <= 6; ++k) levels.push_back(Bytes(7, k));
  Bytes encoded = tsras_samples::ras_bytes(encoded_header, levels);
  encoded.resize(32 + 4 * 2 + 2);  // two rows, then 0x80 6 of the third
  Bytes cut_packet = tsras_samples::ras_bytes(header(7, 2, 8, sunras::RT_BYTE_ENCODED), {Bytes(7, 1), Bytes(7, 2)});
  cut_packet.resize(cut_packet.size() - 3);  // the second row's run loses its count and value
  Bytes short_map = tsras_samples::ras_bytes(header(7, 2, 8, 1, std::vector<Color>(256)), {Bytes(7, 1), Bytes(7, 2)});
  short_map.resize(32 + 10);
  const Case cases[] = {
      {"plain rows cut short", plain, 200, 163, "truncated pixel data: 37 of 200 rows missing"},
      {"byte-run data cut short", encoded, 6, 2, "byte-run data ends early: 4 of 6 rows missing"},
      {"a packet cut in two", cut_packet, 2, 1, "byte-run data ends early: 1 of 2 rows missing"},
      {"colormap cut short: no row is there", short_map, 2, 0, "short colormap: 10 of 768 bytes"},
  };
  ScratchDir dir;
  const tsraster::Module module = module_or_die();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = dir / "cut.ras";
    ASSERT_TRUE(tsras_samples::write_file(file, c.file));
    tsraster::Result<tsraster::FileMeasure> measure = tsraster::measure_file(file);
    ASSERT_TRUE(measure.ok());
    const std::string message = c.message;
    EXPECT_EQ(measure->damage(), message);

    const Read refused = read_rows(module, file, as(PixelFormat::Rgb8));
    EXPECT_EQ(refused.status.code(), FLT_ERR_READ);
    EXPECT_EQ(refused.status.message(), "'" + file + "': " + message) << "check's words, the file named";
    EXPECT_TRUE(refused.rows.empty()) << "no row before the refusal";

    const Read taken = read_taking_what_is_there(module, file, as(PixelFormat::Rgb8), c.height, c.rows_present, message);
    ASSERT_EQ(taken.rows.size(), c.height);
    for (uint32_t y = 0; y < c.height; ++y) {
      SCOPED_TRACE("row " + std::to_string(y));
      if (y >= c.rows_present) {
        EXPECT_EQ(taken.rows[y], Bytes(7 * 3, 0)) << "a missing row is zeros";
      } else {
        EXPECT_NE(taken.rows[y], Bytes(7 * 3, 0)) << "a present row is the file's";
      }
    }
  }
}

// A plain file holding exactly its rows without pad byte: the module takes
// the rows unpadded. When the length field says padded rows, that size is
// as much a padded file cut by one byte a row (pnmtorast's odd-width files,
// cut): damage, and read with what is there, the padded rows, the last ones
// missing. A length field of unpadded rows, or 0, leaves the file sound.
TEST(PixelRead, RowsOneByteShortEachFollowTheLengthField) {
  enum Length { kPadded, kUnpadded, kZero };
  struct Case {
    const char* name;
    uint32_t depth, width, height;
    Length length;
    const char* message;  // what `tsras check` prints; nullptr: sound
    uint32_t rows_present;
  };
  const Case cases[] = {
      {"8 bit, 7 px, 200 rows, length of padded rows", 8, 7, 200, kPadded,
       "rows without their pad byte, or the last 200 bytes missing: the length field says padded rows", 175},
      {"1 bit, 17 px (3 bytes a row), 24 rows, length of padded rows", 1, 17, 24, kPadded,
       "rows without their pad byte, or the last 24 bytes missing: the length field says padded rows", 18},
      {"24 bit, 1 px, 1 row: the only row's pad byte", 24, 1, 1, kPadded,
       "rows without their pad byte, or the last 1 byte missing: the length field says padded rows", 0},
      {"8 bit, 7 px, length of unpadded rows", 8, 7, 200, kUnpadded, nullptr, 200},
      {"4 bit, 5 px (3 bytes a row), length of unpadded rows", 4, 5, 9, kUnpadded, nullptr, 9},
      {"8 bit, 7 px, length 0", 8, 7, 200, kZero, nullptr, 200},
      {"1 bit, 17 px, length 0", 1, 17, 24, kZero, nullptr, 24},
  };
  ScratchDir dir;
  const tsraster::Module module = module_or_die();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Bytes> rows = tsras_samples::pattern_rows(c.depth, c.width, c.height);
    const size_t row_bytes = rows[0].size();
    // Padded rows (pad bytes 0xEE) cut by a byte each, or rows stored
    // without their pad byte: the same size.
    Bytes data;
    for (const Bytes& row : rows) {
      data.insert(data.end(), row.begin(), row.end());
      if (c.length == kPadded) data.push_back(0xEE);
    }
    const uint32_t unpadded = static_cast<uint32_t>(row_bytes * c.height);
    tstest::RasterBuilder b;
    b.size(c.width, c.height, c.depth).with_data(Bytes(data.begin(), data.begin() + unpadded));
    b.length = c.length == kPadded ? static_cast<uint32_t>(data.size()) : c.length == kUnpadded ? unpadded : 0;
    const std::string path = dir / "cut.ras";
    ASSERT_TRUE(tsras_samples::write_file(path, b.bytes()));

    tsraster::Result<tsraster::FileMeasure> measure = tsraster::measure_file(path);
    ASSERT_TRUE(measure.ok());
    const std::string message = c.message != nullptr ? c.message : "";
    EXPECT_EQ(measure->damage(), message);
    EXPECT_EQ(measure->pad_disputed(), c.message != nullptr);
    const tsraster::Result<std::vector<tsraster::Problem>> checked = tsraster::check_file(module, path);
    ASSERT_TRUE(checked.ok());
    std::vector<std::string> texts;
    for (const tsraster::Problem& p : checked.value()) texts.push_back(tsraster::problem_text(p));
    EXPECT_EQ(texts, c.message != nullptr ? std::vector<std::string>{message} : std::vector<std::string>{});

    const tsraster::ReadOptions stored;  // rows as the file stores them, without pad
    if (c.message != nullptr) {
      const Read refused = read_rows(module, path, stored);
      EXPECT_EQ(refused.status.code(), FLT_ERR_READ);
      EXPECT_EQ(refused.status.message(), "'" + path + "': " + message) << "check's words, the file named";
      EXPECT_TRUE(refused.rows.empty()) << "no row before the refusal";
    }
    const Read taken = read_taking_what_is_there(module, path, stored, c.height, c.rows_present, message);
    ASSERT_EQ(taken.rows.size(), c.height);
    for (uint32_t y = 0; y < c.height; ++y) {
      SCOPED_TRACE("row " + std::to_string(y));
      EXPECT_EQ(taken.rows[y], y < c.rows_present ? rows[y] : Bytes(row_bytes, 0));
    }
  }
}

// Header words past the 16 bits the module reads: the module would deliver
// another image (70000 wide reads as 4464), so the file is measured whole
// and refused, also when a truncated file would be taken. Each file is sound
// by its whole words.
TEST(PixelRead, FieldsPast16BitsAreRefused) {
  struct Case {
    const char* name;
    uint32_t width, height, depth, type, map_type;
    Bytes colormap;
    uint64_t data;        // pixel bytes
    const char* message;  // the first problem, what `tsras check` prints first
  };
  const Case cases[] = {
      {"width 70000", 70000, 2, 8, sunras::RT_STANDARD, sunras::RMT_NONE, {}, 2 * 70000,
       "width 70000 is more than the 65535 the Sun Raster module reads"},
      {"height 65538", 4, 65538, 8, sunras::RT_STANDARD, sunras::RMT_NONE, {}, 4 * 65538,
       "height 65538 is more than the 65535 the Sun Raster module reads"},
      {"depth 0x10008 (8 to the module)", 4, 2, 0x10008, sunras::RT_STANDARD, sunras::RMT_NONE, {}, 8,
       "depth 65544 is more than the 65535 the Sun Raster module reads"},
      {"type 0x10002 (byte-encoded to the module)", 4, 2, 8, 0x10002, sunras::RMT_NONE, {}, 8,
       "type 65538 is more than the 65535 the Sun Raster module reads"},
      {"map type 0x10001 (equal-rgb to the module)", 4, 2, 8, sunras::RT_STANDARD, 0x10001, {}, 8,
       "map type 65537 is more than the 65535 the Sun Raster module reads"},
      {"map length 70000", 4, 2, 8, sunras::RT_STANDARD, sunras::RMT_RAW, Bytes(70000, 7), 8,
       "map length 70000 is more than the 65535 the Sun Raster module reads"},
  };
  ScratchDir dir;
  const tsraster::Module module = module_or_die();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tstest::RasterBuilder b;
    b.size(c.width, c.height, c.depth).with_type(c.type).with_map(c.map_type, c.colormap);
    b.with_data(Bytes(c.data, 0x5A));
    const std::string file = dir / "wide.ras";
    ASSERT_TRUE(tsras_samples::write_file(file, b.bytes()));

    tsraster::Result<tsraster::FileMeasure> measure = tsraster::measure_file(file);
    ASSERT_TRUE(measure.ok());
    EXPECT_EQ((std::vector<uint32_t>{measure->width, measure->height, measure->depth, measure->type,
                                     measure->map_type, measure->map_length}),
              (std::vector<uint32_t>{c.width, c.height, c.depth, c.type, c.map_type,
                                     static_cast<uint32_t>(c.colormap.size())}))
        << "the header's whole words";
    EXPECT_FALSE(measure->fields_fit());
    const std::vector<tsraster::Problem> problems = measure->problems();
    ASSERT_FALSE(problems.empty());
    EXPECT_EQ(problems[0].kind, tsraster::Problem::Kind::FieldTooWide);
    EXPECT_EQ(tsraster::problem_text(problems[0]), c.message);
    EXPECT_EQ(measure->damage(), c.message);
    const tsraster::Result<std::vector<tsraster::Problem>> checked = tsraster::check_file(module, file);
    ASSERT_TRUE(checked.ok());
    ASSERT_FALSE(checked->empty());
    EXPECT_EQ(tsraster::problem_text(checked->front()), c.message);

    for (bool allow_truncated : {false, true}) {
      SCOPED_TRACE(allow_truncated ? "truncation allowed" : "truncation refused");
      tsraster::ReadOptions options = as(PixelFormat::Rgb8);
      options.allow_truncated = allow_truncated;
      const Read refused = read_rows(module, file, options);
      EXPECT_EQ(refused.status.code(), FLT_ERR_FORMAT);
      EXPECT_EQ(refused.status.message(), "'" + file + "': " + c.message);
      EXPECT_TRUE(refused.rows.empty()) << "no row of another image";
      options.measure = &measure.value();
      const tsraster::Result<tsraster::PixelImage> whole = module.read(file, options);
      ASSERT_FALSE(whole.ok());
      EXPECT_EQ(whole.status().code(), FLT_ERR_FORMAT);
    }
  }
}

// A header that promises far more than the file holds is refused from the
// file's size alone: nothing is allocated or loaded for the rows it names.
TEST(PixelRead, HugeHeaderOverSmallFileIsRefusedUpFront) {
  struct Case {
    const char* name;
    uint32_t depth, type;
    Bytes data;
    const char* message;
  };
  Bytes runs;
  for (int i = 0; i < 100; ++i) runs.insert(runs.end(), {0x80, 0xFF, 0x11});
  const Case cases[] = {
      {"plain 32-bit 65535 x 65535, no data", 32, sunras::RT_STANDARD, {}, "truncated pixel data: 65535 of 65535 rows missing"},
      {"byte-run 8-bit 65535 x 65535, 100 long runs", 8, sunras::RT_BYTE_ENCODED, runs,
       "byte-run data ends early: 65535 of 65535 rows missing"},
  };
  ScratchDir dir;
  const tsraster::Module module = module_or_die();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RasHeader h = header(65535, 65535, c.depth, c.type);
    Bytes file = tsras_samples::header_bytes(h, 0);
    file.insert(file.end(), c.data.begin(), c.data.end());
    ASSERT_TRUE(tsras_samples::write_file(dir / "huge.ras", file));
    for (PixelFormat format : {PixelFormat::Rgba8, PixelFormat::Gray8}) {
      tsraster::Result<tsraster::PixelImage> image = module.read(dir / "huge.ras", as(format));
      ASSERT_FALSE(image.ok());
      EXPECT_EQ(image.status().message(), "'" + (dir / "huge.ras") + "': " + c.message);
    }
  }
}

// Rows a file lacks were once filled in without bound: a 32-byte header of
// 65535 x 65535 gave 4 GiB of zero rows (12 GiB as RGB), and read()
// allocated all of them.
// Filling in is refused before the first row past max_output, by default
// past 4 times the rows present or 1 GiB, whichever is more.
TEST(PixelRead, RowsFilledInAreBounded) {
  ScratchDir dir;
  const tsraster::Module module = module_or_die();
  ASSERT_TRUE(tsras_samples::write_file(dir / "huge.ras", tsras_samples::header_bytes(header(65535, 65535, 8), 0)));
  Bytes cut = tsras_samples::header_bytes(header(7, 10, 24), 0);
  cut.resize(cut.size() + 4 * 7 * 3 + 8, 0x33);  // 4 whole rows of 10, and part of one
  ASSERT_TRUE(tsras_samples::write_file(dir / "cut.ras", cut));
  Bytes whole = tsras_samples::header_bytes(header(7, 10, 24), 0);
  whole.resize(whole.size() + 10 * (7 * 3 + 1), 0x33);
  ASSERT_TRUE(tsras_samples::write_file(dir / "whole.ras", whole));
  const std::string huge_refusal =
      "truncated pixel data: 65535 of 65535 rows missing; filling them in would make 12 GiB of zero rows for 0 "
      "bytes of rows present, more than max_output allows (1 GiB by default: 4 times the rows present, at least 1 GiB)";
  struct Case {
    const char* name;
    const char* file;
    uint64_t max_output;
    const char* refusal;  // nullptr: read
  };
  const Case cases[] = {
      {"65535 x 65535 header alone, default bound", "huge.ras", 0, huge_refusal.c_str()},
      {"6 rows missing, max_output holds them exactly", "cut.ras", 6 * 21, nullptr},
      {"6 rows missing, max_output one byte short", "cut.ras", 6 * 21 - 1,
       "truncated pixel data: 6 of 10 rows missing; filling them in would make 126 bytes of zero rows for 84 bytes "
       "of rows present, more than max_output allows (125 bytes)"},
      {"whole file, max_output 1: nothing is filled in", "whole.ras", 1, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tsraster::ReadOptions options = as(PixelFormat::Rgb8);
    options.allow_truncated = true;
    options.max_output = c.max_output;
    uint32_t delivered = 0;
    tsraster::Result<tsraster::PixelInfo> read =
        module.read_rows(dir / c.file, options, [&](const tsraster::PixelInfo&, const uint8_t*, uint32_t) {
          // Stops a read that would fill gigabytes in after its first row.
          ++delivered;
          return c.refusal == nullptr ? tsraster::Status() : tsraster::Status(FLT_FAILURE, "a row was delivered");
        });
    if (c.refusal == nullptr) {
      ASSERT_TRUE(read.ok()) << read.status().message();
      EXPECT_EQ(delivered, 10u);
      continue;
    }
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.status().code(), FLT_ERR_READ);
    const std::string refusal = "'" + (dir / c.file) + "': " + c.refusal;
    EXPECT_EQ(read.status().message(), refusal);
    EXPECT_EQ(delivered, 0u) << "refused before the first row";
    const tsraster::Result<tsraster::PixelImage> image = module.read(dir / c.file, options);
    ASSERT_FALSE(image.ok()) << "read() took the whole image";
    EXPECT_EQ(image.status().message(), refusal);
  }
}

// The bound's rule, at its edges and at the widest figures a header gives.
TEST(PixelRead, FillLimitRule) {
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  struct Case {
    const char* name;
    uint64_t missing, height, row_bytes, max_output;
    bool refused;
  };
  const Case cases[] = {
      {"nothing present: 1 GiB of zeros is the floor", 1024, 1024, kMiB, 0, false},
      {"nothing present: one row past the floor", 1025, 1025, kMiB, 0, true},
      {"2 GiB present: 4 times that filled in", 8192, 10240, kMiB, 0, false},
      {"2047 MiB present: 8193 MiB is more than 4 times", 8193, 10240, kMiB, 0, true},
      {"max_output below the floor rules", 2, 2, kMiB, kMiB, true},
      {"max_output above 4 times rules", 8193, 10240, kMiB, 9000 * kMiB, false},
      {"widest header words: the product saturates", UINT32_MAX, UINT32_MAX, uint64_t{1} << 34, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const tsraster::Status status = tsraster::check_fill("rows missing", c.missing, c.height, c.row_bytes, c.max_output);
    EXPECT_EQ(!status.ok(), c.refused) << status.message();
  }
}

}  // namespace
