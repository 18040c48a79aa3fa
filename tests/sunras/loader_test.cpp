// SPDX-License-Identifier: MIT
// fltLoad: the order of its checks, the kernel calls it makes, the palette
// and orders it writes into the bitmap, the rows it delivers, and what it
// gives back on every way out.
#include <string.h>

#include <algorithm>

#include <gtest/gtest.h>

#include <tsraster/filter.h>
#include <tsraster/sunras.h>
#include "tests/support/expect.h"
#include "tests/support/harness.h"

using tstest::Bytes;
using tstest::LoadOptions;
using tstest::Op;
using tstest::RasterBuilder;
using tstest::RecordingKernel;
using tstest::expect_released;
using tstest::info_of;
using Trace = std::vector<std::string>;

namespace {

constexpr uint8_t kLit = 0x41;

// Builds a 5 x 2 raster of 8-bit pixels in either of the two layouts the loader has to tell apart.
// Padded rows take 6 bytes, 12 in total, and unpadded rows take 5, 10 in total. The pad bytes 0xF1
// and 0xF2 differ from each other and from the pixel values, so a row read at the wrong offset
// shows up in a comparison.
Bytes plain_8bit_5x2(bool padded) {
  RasterBuilder b;
  b.size(5, 2, 8);
  b.data = padded ? Bytes{1, 2, 3, 4, 5, 0xF1, 6, 7, 8, 9, 10, 0xF2} : Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  return b.bytes();
}

// ---- The order of the checks ----------------------------------------------

TEST(LoadChecks, BitmapDepthComesFirst) {
  // Both the bitmap depth and the missing file info are grounds for refusal here, so the result
  // code tells which check ran first.
  RecordingKernel kernel;
  LoadOptions o;
  o.bitmap.bits_per_pixel = 2;
  const auto run = tstest::run_load_with_info(kernel, nullptr, o);
  EXPECT_EQ(run.result, FLT_ERR_BITS_PER_PIXEL) << "depth 2 with no file info";
  EXPECT_TRUE(kernel.calls().empty()) << "nothing opened";
}

// One combination of bitmap depth and file info that must be refused before the kernel is called.
// When has_info is false a null pointer is passed and format_id plays no part.
struct InfoCase {
  const char* name;
  int32_t bitmap_depth;
  bool has_info;
  int32_t format_id;
  int32_t want;
};
// The 16-bit row expects the format error, which can only come from the missing file info, so it
// shows that depth 16 gets through the bitmap check. The rows for depths 0 and 64 carry acceptable
// file info, so their error comes from the depth alone.
constexpr InfoCase kInfoCases[] = {
    {"bitmap 8, no file info", 8, false, 55, FLT_ERR_FORMAT},
    {"bitmap 8, format 54", 8, true, 54, FLT_ERR_FORMAT},
    {"bitmap 16 passes the first check", 16, false, 55, FLT_ERR_FORMAT},
    {"bitmap 0 refused", 0, true, 55, FLT_ERR_BITS_PER_PIXEL},
    {"bitmap 64 refused", 64, true, 55, FLT_ERR_BITS_PER_PIXEL},
};

TEST(LoadChecks, FileInfoBeforeOpen) {
  for (const auto& c : kInfoCases) {
    SCOPED_TRACE(c.name);
    RecordingKernel kernel;
    // The file is present and well formed, so an open would succeed and be recorded. An empty call
    // list therefore means the refusal came before the open.
    kernel.add_file("in.ras", plain_8bit_5x2(true));
    FileInfoRecord info = info_of(5, 2, 8);
    info.format_id = c.format_id;
    LoadOptions o;
    o.bitmap.bits_per_pixel = c.bitmap_depth;
    const auto run = tstest::run_load_with_info(kernel, c.has_info ? &info : nullptr, o);
    EXPECT_EQ(run.result, c.want);
    EXPECT_TRUE(kernel.calls().empty()) << "opened the file";
  }
}

TEST(LoadChecks, OpenFailure) {
  RecordingKernel kernel;
  const FileInfoRecord info = info_of(5, 2, 8);
  const auto run = tstest::run_load_with_info(kernel, &info, LoadOptions{}, "missing.ras");
  EXPECT_EQ(run.result, FLT_ERR_OPEN);
  // The trace holds the open and nothing after it: a failed open leaves no handle, so no close may
  // follow with -1.
  EXPECT_EQ(kernel.trace(), (Trace{"open(missing.ras, 0x8000, 0x100) = -1"}));
}

// One file together with the record handed to the loader, which need not agree with the file's
// header. want_trace is the complete list of kernel calls, so it fixes how far the load gets
// before it gives up as well as the result.
struct FileCheckCase {
  const char* name;
  Bytes file;
  FileInfoRecord info;
  int32_t bitmap_depth;
  int32_t want;
  Trace want_trace;
};

TEST(LoadChecks, HeaderColormapAndDepthInOrder) {
  // The header announces 768 colormap bytes but 100 follow. Together with the unsupported depth 16
  // this gives the loader two reasons to fail, and FLT_ERR_READ shows that the colormap is read
  // before the depth is judged.
  Bytes short_map = RasterBuilder().size(4, 1, 16).with_map(1, Bytes(100, 1)).with_map_length(768).bytes();
  // Same depth with a complete 6-byte map, so the read succeeds and the depth is left as the
  // reason for refusal.
  Bytes depth16 = RasterBuilder().size(4, 1, 16).with_map(1, Bytes(6, 1)).bytes();
  const Bytes whole = plain_8bit_5x2(true);
  // The header is 32 bytes and the loader reads its last 10 from offset 22, so a file cut to 31
  // bytes yields 9. In the last three cases the file itself is good and the record alone is bad,
  // which shows that depth and size are taken from the record, and are judged after the header
  // tail has been read but before any set-up call.
  const FileCheckCase cases[] = {
      {"header tail cut short", Bytes(whole.begin(), whole.begin() + 31),
       info_of(5, 2, 8), 8, FLT_ERR_READ,
       {"open(in.ras, 0x8000, 0x100) = 3", "seek(3, 22, 0) = 22", "read(3, 10) = 9", "close(3)"}},
      {"short colormap beats the unsupported depth", short_map, info_of(4, 1, 16), 16, FLT_ERR_READ,
       {"open(in.ras, 0x8000, 0x100) = 3", "seek(3, 22, 0) = 22", "read(3, 10) = 10", "read(3, 768) = 100",
        "close(3)"}},
      {"16-bit file: header and colormap read, then refused", depth16, info_of(4, 1, 16), 16, FLT_ERR_FORMAT,
       {"open(in.ras, 0x8000, 0x100) = 3", "seek(3, 22, 0) = 22", "read(3, 10) = 10", "read(3, 6) = 6",
        "close(3)"}},
      {"depth 2 in the file info", plain_8bit_5x2(true), info_of(5, 2, 2), 8, FLT_ERR_FORMAT,
       {"open(in.ras, 0x8000, 0x100) = 3", "seek(3, 22, 0) = 22", "read(3, 10) = 10", "close(3)"}},
      {"negative width in a host's own record", plain_8bit_5x2(true), info_of(-5, 2, 8), 8, FLT_ERR_FORMAT,
       {"open(in.ras, 0x8000, 0x100) = 3", "seek(3, 22, 0) = 22", "read(3, 10) = 10", "close(3)"}},
      {"negative height in a host's own record", plain_8bit_5x2(true), info_of(5, -1, 8), 8, FLT_ERR_FORMAT,
       {"open(in.ras, 0x8000, 0x100) = 3", "seek(3, 22, 0) = 22", "read(3, 10) = 10", "close(3)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingKernel kernel;
    kernel.add_file("in.ras", c.file);
    LoadOptions o;
    o.bitmap.bits_per_pixel = c.bitmap_depth;
    const auto run = tstest::run_load_with_info(kernel, &c.info, o);
    EXPECT_EQ(run.result, c.want);
    EXPECT_EQ(kernel.trace(), c.want_trace);
    expect_released(kernel);
  }
}

// ---- Call sequences ---------------------------------------------------------

TEST(LoadCalls, PaddedPlainFile) {
  RecordingKernel kernel;
  const auto run = tstest::run_load(kernel, plain_8bit_5x2(true));
  ASSERT_EQ(run.result, FLT_OK);
  // The three seeks after the header read measure the pixel data: position 32, end 44, then back
  // to 32. The 12 bytes found differ from the unpadded 5 * 2 = 10, so rows are taken as 6 bytes.
  // The second allocation is the row buffer, 4 * 5 + 16 = 36 bytes. One read serves both rows
  // because the whole data fits the input buffer.
  EXPECT_EQ(kernel.trace(), (Trace{
                                "open(in.ras, 0x8000, 0x100) = 4",
                                "seek(4, 22, 0) = 22",
                                "read(4, 10) = 10",
                                "seek(4, 0, 1) = 32",
                                "seek(4, 0, 2) = 44",
                                "seek(4, 32, 0) = 32",
                                "init_bitmap(5, 2, 8)",
                                "create_palette(256)",
                                "alloc(65536) = #1",
                                "alloc(36) = #2",
                                "read(4, 65536) = 12",
                                "note: row 0",
                                "note: row 1",
                                "free(#1)",
                                "free(#2)",
                                "close(4)",
                            }));
  EXPECT_EQ(run.rows, (std::vector<Bytes>{{1, 2, 3, 4, 5, 0xF1}, {6, 7, 8, 9, 10, 0xF2}}))
      << "the pad byte is part of each row";
  EXPECT_TRUE(run.arguments_ok);
  expect_released(kernel);
}

TEST(LoadCalls, UnpaddedPlainFile) {
  RecordingKernel kernel;
  LoadOptions o;
  // These rows carry no pad byte, so just the five pixel bytes of each are kept for the
  // comparison.
  o.capture = 5;
  const auto run = tstest::run_load(kernel, plain_8bit_5x2(false), o);
  ASSERT_EQ(run.result, FLT_OK);
  // The end is at 42 here, so 42 - 32 = 10 bytes equal 5 * 2 exactly and the rows are taken as
  // unpadded.
  EXPECT_EQ(kernel.trace({Op::Seek, Op::Read}), (Trace{"seek(4, 22, 0) = 22", "read(4, 10) = 10",
                                                       "seek(4, 0, 1) = 32", "seek(4, 0, 2) = 42",
                                                       "seek(4, 32, 0) = 32", "read(4, 65536) = 10"}));
  EXPECT_EQ(run.rows, (std::vector<Bytes>{{1, 2, 3, 4, 5}, {6, 7, 8, 9, 10}})) << "rows of 5 bytes";
}

TEST(LoadCalls, ByteRunFileSkipsTheSizeTest) {
  RecordingKernel kernel;
  RasterBuilder b;
  // Type 2 data is run-length coded: 0x80, count, value stands for count + 1 copies, and 0x80 0x00
  // for one literal 0x80. The first run gives six 7s, filling row 0 with its pad byte. The second
  // gives five 9s, and the literal 0x80 lands in the pad position of row 1, 12 bytes in all from
  // 8.
  b.size(5, 2, 8).with_type(2).with_data({0x80, 0x05, 0x07, 0x80, 0x04, 0x09, 0x80, 0x00});
  const auto run = tstest::run_load(kernel, b.bytes());
  ASSERT_EQ(run.result, FLT_OK);
  // The position, end and return seeks of a plain file are absent: the length of encoded data says
  // nothing about the row length, so there is nothing to measure.
  EXPECT_EQ(kernel.trace(), (Trace{
                                "open(in.ras, 0x8000, 0x100) = 4",
                                "seek(4, 22, 0) = 22",
                                "read(4, 10) = 10",
                                "init_bitmap(5, 2, 8)",
                                "create_palette(256)",
                                "alloc(65536) = #1",
                                "alloc(36) = #2",
                                "read(4, 65536) = 8",
                                "note: row 0",
                                "note: row 1",
                                "free(#1)",
                                "free(#2)",
                                "close(4)",
                            }));
  EXPECT_EQ(run.rows, (std::vector<Bytes>{{7, 7, 7, 7, 7, 7}, {9, 9, 9, 9, 9, 0x80}}))
      << "encoded rows are always padded";
}

TEST(LoadCalls, OneBitRowsPaddedUnlessSizeSaysOtherwise) {
  for (bool padded : {true, false}) {
    SCOPED_TRACE(padded ? "padded: 4-byte rows" : "unpadded: 3-byte rows");
    RecordingKernel kernel;
    RasterBuilder b;
    // 17 pixels of 1 bit need 3 bytes, or 4 with the pad, so two rows take 6 or 8 bytes. The data
    // size is what separates the two layouts.
    b.size(17, 2, 1).with_data(tstest::noise(padded ? 8 : 6, 17));
    LoadOptions o;
    o.capture = padded ? 4 : 3;
    const auto run = tstest::run_load(kernel, b.bytes(), o);
    ASSERT_EQ(run.result, FLT_OK);
    ASSERT_EQ(run.rows.size(), 2u);
    // Row 0 starts at the same place in both layouts, so row 1 is the one that reveals the row
    // length in use: it must start at byte 4 or at byte 3.
    EXPECT_EQ(run.rows[1], Bytes(b.data.begin() + (padded ? 4 : 3), b.data.end()));
  }
}

// Set-up, both allocations and the first fill of the input buffer come before the row loop, so
// they happen even when the loop has no rows to deliver. The fill returns 0 at the end of the
// file, and that is not an error.
TEST(LoadCalls, HeightZeroStillReadsTheFirstBufferFull) {
  RecordingKernel kernel;
  const auto run = tstest::run_load(kernel, RasterBuilder().size(5, 0, 8).bytes());
  EXPECT_EQ(run.result, FLT_OK);
  EXPECT_TRUE(run.rows.empty());
  EXPECT_EQ(kernel.trace({Op::InitBitmap, Op::Alloc, Op::Read, Op::Note}),
            (Trace{"read(4, 10) = 10", "init_bitmap(5, 0, 8)", "alloc(65536) = #1", "alloc(36) = #2",
                   "read(4, 65536) = 0"}));
  expect_released(kernel);
}

// ---- Colormaps and palettes ------------------------------------------------

PaletteEntry bgr(uint8_t r, uint8_t g, uint8_t b) { return PaletteEntry{b, g, r, 0}; }

// Compares the raw bytes of each entry, so the spare byte counts as well as the colours. The size
// check comes first and keeps the loop inside both vectors.
bool same(const std::vector<PaletteEntry>& have, const std::vector<PaletteEntry>& want) {
  if (have.size() != want.size()) return false;
  for (size_t i = 0; i < have.size(); ++i)
    if (memcmp(&have[i], &want[i], sizeof(PaletteEntry)) != 0) return false;
  return true;
}

// One colormap as the file carries it and the palette it must lead to. The map's length is also
// what moves the start of the pixel data.
struct MapCase {
  const char* name;
  uint32_t map_type;
  Bytes map;
  int32_t depth;
  std::vector<PaletteEntry> want;  // empty: no palette written
};

// Grey ramp of count entries, each step brighter than the last. greys(256, 1) runs from 0 to 255,
// and greys(16, 17) also ends at 255 because 15 * 17 = 255.
std::vector<PaletteEntry> greys(int count, int step) {
  std::vector<PaletteEntry> out;
  for (int k = 0; k < count; ++k) out.push_back(bgr(uint8_t(k * step), uint8_t(k * step), uint8_t(k * step)));
  return out;
}

// The palette an RGB colormap gives: planes of n = length / 3 bytes, entry i
// taken from map[i], map[n + i] and map[2n + i], at most 256 entries.
std::vector<PaletteEntry> planes_of(const Bytes& map) {
  // The division drops one or two leftover bytes: length 7 gives n = 2 and length 2 gives n = 0,
  // hence an empty palette. The planes stay n apart even when fewer entries are kept: with 65535
  // bytes n is 21845, so entry 0 comes from bytes 0, 21845 and 43690.
  const size_t n = map.size() / 3;
  std::vector<PaletteEntry> out;
  for (size_t i = 0; i < std::min<size_t>(n, 256); ++i) out.push_back(bgr(map[i], map[n + i], map[2 * n + i]));
  return out;
}

// Every colormap length and map type a 4 x 2 file can carry, with the palette
// it must give: an RGB map's planes, or the palette its type and depth call
// for; in every case the pixel data begins right after the map.
std::vector<MapCase> map_cases() {
  Bytes map768(768);
  for (int i = 0; i < 768; ++i) map768[i] = uint8_t(i * 7);
  // Two entries in planes: reds 10 and 11, greens 20 and 21, blues 30 and 31. Reading the same
  // bytes as consecutive triples would give (10, 11, 20) instead, so this map tells the two
  // layouts apart.
  const Bytes map6 = {10, 11, 20, 21, 30, 31};
  const std::vector<PaletteEntry> from_map6 = {bgr(10, 20, 30), bgr(11, 21, 31)};
  const std::vector<PaletteEntry> ink = {bgr(255, 255, 255), bgr(0, 0, 0)};
  std::vector<MapCase> out = {
      {"length 6: two colours from R0 R1 G0 G1 B0 B1", 1, map6, 8, from_map6},
      {"length 7: the seventh byte is passed over", 1, {10, 11, 20, 21, 30, 31, 99}, 8, from_map6},
      {"length 10: planes at 0, 3 and 6", 1, {1, 2, 3, 4, 5, 6, 7, 8, 9, 99}, 8,
       {bgr(1, 4, 7), bgr(2, 5, 8), bgr(3, 6, 9)}},
      {"length 2: read, but no entry", 1, {1, 2}, 8, {}},
      {"length 768: 256 entries", 1, map768, 8, planes_of(map768)},
      {"a colormap on a 24-bit file still makes a palette", 1, map6, 24, from_map6},
      {"RGB map of length 0, 8 bits: 256 greys", 1, {}, 8, greys(256, 1)},
      {"no map, 8 bits: 256 greys", 0, {}, 8, greys(256, 1)},
      {"no map, 1 bit: white then black (bit 1 is ink)", 0, {}, 1, ink},
      {"RGB map of length 0, 1 bit: white then black", 1, {}, 1, ink},
      {"map type 3, 1 bit: as no map", 3, {}, 1, ink},
      {"map type 0xFFFF with a map, 8 bits: map passed over, greys", 0xFFFF, {1, 2, 3}, 8, greys(256, 1)},
      {"raw map, 1 bit: (0,1,2) and (3,4,5)", 2, {}, 1, {bgr(0, 1, 2), bgr(3, 4, 5)}},
      {"raw map, 8 bits: 16 greys", 2, {}, 8, greys(16, 17)},
      {"raw map of 6 bytes, 8 bits: passed over, 16 greys", 2, {9, 9, 9, 9, 9, 9}, 8, greys(16, 17)},
      {"raw map, 24 bits: none", 2, {}, 24, {}},
      {"no map, 4 bits: none", 0, {}, 4, {}},
      {"no map, 32 bits: none", 0, {}, 32, {}},
      // A 6-byte map of every type on an 8-bit file: only an RGB map is used.
      {"map type 0 with a map: its bytes are passed over, 256 greys", 0, map6, 8, greys(256, 1)},
      {"map type 2 with a map: passed over, 16 greys", 2, map6, 8, greys(16, 17)},
      {"unknown map type 3 with a map: passed over like no map", 3, map6, 8, greys(256, 1)},
      {"unknown map type 4 with a map: passed over like no map", 4, map6, 8, greys(256, 1)},
      {"unknown map type 5 with a map: passed over like no map", 5, map6, 8, greys(256, 1)},
      {"map type 65535 with a map: passed over like no map", 65535, map6, 8, greys(256, 1)},
  };
  // RGB colormaps of awkward lengths, made of noise.
  const std::pair<uint32_t, const char*> lengths[] = {
      {1, "length 1: too short for one entry, no palette"},
      {2, "length 2 of noise: too short for one entry, no palette"},
      {3, "length 3: one entry, one byte per plane"},
      {4, "length 4: one entry; the fourth byte is read and passed over"},
      {5, "length 5: one entry; two bytes read and passed over"},
      {767, "length 767: 255 entries; two bytes passed over"},
      {768, "length 768 of noise: exactly 256 entries"},
      {769, "length 769: 256 entries; one byte passed over"},
      {770, "length 770: 256 entries; two bytes passed over"},
      {65535, "length 65535: 21845 entries, 256 kept, planes 21845 apart, the map consumed whole"},
  };
  // For lengths 1 and 2 planes_of returns no entries, which the test reads as no palette at all
  // rather than as a palette of size 0.
  for (const auto& [length, name] : lengths) {
    const Bytes map = tstest::noise(length, length);
    out.push_back({name, sunras::RMT_EQUAL_RGB, map, 8, planes_of(map)});
  }
  return out;
}

TEST(LoadPalette, ColormapPlanesAndSyntheticPalettes) {
  for (const auto& c : map_cases()) {
    SCOPED_TRACE(c.name);
    RecordingKernel kernel;
    RasterBuilder b;
    // At 4 pixels a row, depths 4, 8, 24 and 32 already have an even byte count. Just the 1-bit
    // rows gain a pad byte, going from 1 byte to 2.
    b.size(4, 2, uint32_t(c.depth)).with_map(c.map_type, c.map);
    // 0xC3 marks the first pixel byte, and each byte of the data differs from
    // the next: the data must begin right after the map, rows in order.
    const size_t row_length = static_cast<size_t>(sunras::padded_row_bytes(c.depth, 4));
    b.data = Bytes(row_length * 2);
    // The longest data is two 32-bit rows of 16 bytes, so the values run from 0x11 to at most 0x30
    // and never meet the 0xC3 marker.
    for (size_t i = 0; i < b.data.size(); ++i) b.data[i] = uint8_t(0x11 + i);
    b.data[0] = 0xC3;
    const auto run = tstest::run_load(kernel, b.bytes());
    ASSERT_EQ(run.result, FLT_OK);
    EXPECT_EQ(run.rows.at(0).at(0), 0xC3) << "pixel data must begin at 32 + map length";
    ASSERT_EQ(run.rows.size(), 2u);
    for (size_t r = 0; r < 2; ++r) {
      const Bytes want(b.data.begin() + long(r * row_length), b.data.begin() + long((r + 1) * row_length));
      // The captured row may differ in length from the row in the file, so the comparison covers
      // the bytes both have.
      EXPECT_EQ(Bytes(run.rows[r].begin(), run.rows[r].begin() + long(std::min(row_length, run.rows[r].size()))),
                Bytes(want.begin(), want.begin() + long(std::min(row_length, run.rows[r].size()))))
          << "row " << r;
    }
    // The values -77 and 0xdead are what the two fields hold when the loader has not written to
    // them, so finding them unchanged proves that it kept its hands off.
    if (c.want.empty()) {
      EXPECT_EQ(kernel.count(Op::CreatePalette), 0);
      EXPECT_EQ(run.bitmap.color_count, -77) << "color_count must be left alone";
      EXPECT_EQ(run.bitmap.palette_handle, 0xdeadu) << "palette_handle must be left alone";
    } else {
      ASSERT_EQ(kernel.count(Op::CreatePalette), 1);
      EXPECT_EQ(run.bitmap.color_count, int32_t(c.want.size()));
      EXPECT_TRUE(same(kernel.palette(run.bitmap.palette_handle), c.want));
    }
    // An RGB map is read even when it is too short to give an entry. A map of another type is
    // stepped over with one seek, and an empty map causes neither a read nor a seek.
    const bool read_map = c.map_type == sunras::RMT_EQUAL_RGB && !c.map.empty();
    const bool seek_past = !read_map && !c.map.empty();
    // A map of up to 256 entries is read at once; a longer one in pieces.
    if (c.map.size() <= 768) {
      // The three reads are the header tail, the map and the pixel data. Without an RGB map the
      // middle one drops out.
      EXPECT_EQ(kernel.count(Op::Read), read_map ? 3 : 2);
    } else {
      EXPECT_GT(kernel.count(Op::Read), 3);
    }
    // One seek reaches the header tail and three measure the pixel data (position, end, back).
    // Passing over an unused map adds the fifth.
    EXPECT_EQ(kernel.count(Op::Seek), 1 + 3 + (seek_past ? 1 : 0));
    expect_released(kernel);
  }
}

// Covers a palette taken from the file and one the loader makes up itself: both must treat handle
// 0 as a failure. The palette is made before the buffers are allocated, so at this point just the
// file needs to be closed.
TEST(LoadPalette, PaletteNotMadeIsNoMemory) {
  struct Case {
    const char* name;
    uint32_t map_type;
    Bytes map;
    uint32_t depth;
    const char* want_call;
  };
  const Bytes map2 = tstest::colormap_planes({{10, 20, 30}, {40, 50, 60}});
  const Case cases[] = {
      {"colormap of the file, 8 bits", sunras::RMT_EQUAL_RGB, map2, 8, "create_palette(2)"},
      {"colormap of the file, 24 bits", sunras::RMT_EQUAL_RGB, map2, 24, "create_palette(2)"},
      {"greys without a map, 8 bits", sunras::RMT_NONE, {}, 8, "create_palette(256)"},
      {"raw map, 1 bit", sunras::RMT_RAW, {}, 1, "create_palette(2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingKernel kernel;
    RasterBuilder b;
    b.size(4, 2, c.depth).with_map(c.map_type, c.map);
    b.data = Bytes(static_cast<size_t>(sunras::padded_row_bytes(int32_t(c.depth), 4)) * 2, 0x11);
    // The first palette request answers with handle 0. The bitmap's colour count and handle may be
    // written only after a successful request, which the checks on -77 and 0xdead below confirm.
    kernel.fail(Op::CreatePalette, 1, 0);
    const auto run = tstest::run_load(kernel, b.bytes());
    EXPECT_EQ(run.result, FLT_ERR_NO_MEMORY);
    EXPECT_TRUE(run.rows.empty()) << "rows delivered without a palette";
    EXPECT_EQ(kernel.trace({Op::CreatePalette}), (Trace{c.want_call}));
    EXPECT_EQ(kernel.count(Op::Alloc), 0) << "buffers taken after the failure";
    EXPECT_EQ(run.bitmap.color_count, -77) << "no colour count without its palette";
    EXPECT_EQ(run.bitmap.palette_handle, 0xdeadu) << "palette_handle must be left alone";
    EXPECT_EQ(kernel.trace().back(), "close(4)");
    expect_released(kernel);
  }
}

TEST(LoadPalette, ColormapLongerThan256EntriesIsConsumedWhole) {
  // 300 entries: 900 bytes, read in pieces; the first 256 of each plane kept.
  constexpr int n = 300;
  // Two bytes more than three full planes, 902 in all. They belong to no entry but still have to
  // be consumed, or the pixel data would appear to start two bytes early.
  Bytes map(3 * n + 2);
  // The step of 13 makes the planes differ: entry 0 is red 5, green 65 (byte 300) and blue 125
  // (byte 600). Planes wrongly taken as 256 apart would give green 5, from byte 256.
  for (size_t i = 0; i < map.size(); ++i) map[i] = uint8_t(i * 13 + 5);
  RecordingKernel kernel;
  RasterBuilder b;
  b.size(4, 1, 8).with_map(1, map).with_data({0xC3, 1, 2, 3});
  const auto run = tstest::run_load(kernel, b.bytes());
  ASSERT_EQ(run.result, FLT_OK);
  EXPECT_EQ(run.rows.at(0), (Bytes{0xC3, 1, 2, 3})) << "pixel data begins at 32 + 902";
  EXPECT_EQ(run.bitmap.color_count, 256);
  const auto& have = kernel.palette(run.bitmap.palette_handle);
  ASSERT_EQ(have.size(), 256u);
  for (int i : {0, 1, 255}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(have[i].red, map[i]);
    EXPECT_EQ(have[i].green, map[n + i]);
    EXPECT_EQ(have[i].blue, map[2 * n + i]);
    EXPECT_EQ(have[i].spare, 0);
  }
  // Adds up what the reads of the map returned, told apart from the header tail (10 bytes) and the
  // pixel fills (65536 bytes) by the size requested. A map piece of either size would be left out
  // of the sum.
  int map_bytes = 0;
  for (const auto& call : kernel.calls())
    if (call.op == Op::Read && call.b != 10 && call.b != 65536) map_bytes += int(call.result);
  EXPECT_EQ(map_bytes, 902) << "every map byte is read";
}

TEST(LoadPalette, ShortReadOfALongColormapIsAReadError) {
  RecordingKernel kernel;
  RasterBuilder b;
  // The header promises 3000 bytes and the file ends after 1000, so the shortage has to be noticed
  // in whichever piece of the map it falls, not just in a map read at once.
  b.size(4, 1, 8).with_map(1, Bytes(1000, 3)).with_map_length(3000);
  const auto run = tstest::run_load(kernel, b.bytes());
  EXPECT_EQ(run.result, FLT_ERR_READ);
  expect_released(kernel);
}

// ---- Orders and row flags ----------------------------------------------------

TEST(LoadOrders, ColorOrderByTypeAndRowOrderZero) {
  // Type 3 is the one that turns the colour order to 0. The word 0x10003 must act like it because
  // the loader reads the header from offset 22, the low half of the type word, and so sees 3.
  const std::pair<uint32_t, int32_t> cases[] = {{0, 1}, {1, 1}, {2, 1}, {3, 0}, {4, 1}, {5, 1}, {0x10003, 0}};
  for (const auto& [type, want] : cases) {
    SCOPED_TRACE("type word " + std::to_string(type));
    RecordingKernel kernel;
    RasterBuilder b;
    // Three pixel bytes and a pad. None of them is 0x80, so the data also decodes to itself when
    // the type is 2.
    b.size(1, 1, 24).with_type(type).with_data({1, 2, 3, 0});
    const auto run = tstest::run_load(kernel, b.bytes());
    ASSERT_EQ(run.result, FLT_OK);
    EXPECT_EQ(run.bitmap.color_order, want);
    EXPECT_EQ(run.bitmap.row_order, 0);
  }
}

// want lists the flags of the rows in delivery order. Each row here has 0x3, the first adds 0x4
// and the last adds 0x8, so a single row gets 0xF.
struct FlagCase {
  const char* name;
  uint32_t file_height;
  int32_t bitmap_height;  // < 0: not set up, krnInitBitmap gives the file's
  std::vector<uint32_t> want;
};

TEST(LoadRows, FlagsFollowTheBitmapHeight) {
  // The last-row bit goes to the row numbered bitmap height - 1, while the loop follows the file.
  // With 3 rows in the file and a bitmap of height 5, row 4 is never reached and no row has 0x8.
  // With height 2, row 1 gets it and row 2 still follows with plain 0x3.
  const FlagCase cases[] = {
      {"three rows", 3, -1, {0x7, 0x3, 0xB}},
      {"one row", 1, -1, {0xF}},
      {"bitmap taller than the file: no last row", 3, 5, {0x7, 0x3, 0x3}},
      {"bitmap shorter than the file: last bit on its last row", 3, 2, {0x7, 0xB, 0x3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingKernel kernel;
    RasterBuilder b;
    b.size(2, c.file_height, 8).with_data(Bytes(2 * c.file_height, 0));
    LoadOptions o;
    if (c.bitmap_height >= 0) {
      // A bitmap marked as initialised keeps the size the host gave it, which is how its height
      // can differ from the file's.
      o.bitmap.flags = BITMAP_FLAG_INITIALIZED;
      o.bitmap.width = 2;
      o.bitmap.height = c.bitmap_height;
    }
    const auto run = tstest::run_load(kernel, b.bytes(), o);
    ASSERT_EQ(run.result, FLT_OK);
    EXPECT_EQ(run.flags, c.want);
    EXPECT_EQ(run.indices.size(), c.file_height) << "the loop runs over the file's height";
    EXPECT_EQ(kernel.count(Op::InitBitmap), c.bitmap_height >= 0 ? 0 : 1);
  }
}

TEST(LoadRows, InitializedFlagAloneSkipsSetUp) {
  RecordingKernel kernel;
  Bytes file = RasterBuilder().size(2, 1, 8).with_data({1, 2}).bytes();
  LoadOptions o;
  // With each flag set except the initialised one, set-up must still run: the loader has to test
  // that single bit, not whether flags is nonzero.
  o.bitmap.flags = ~BITMAP_FLAG_INITIALIZED;  // every other bit is the host's
  tstest::run_load(kernel, file, o);
  EXPECT_EQ(kernel.count(Op::InitBitmap), 1);

  RecordingKernel wide;
  o.bitmap.flags = BITMAP_FLAG_INITIALIZED;
  o.bitmap.width = 50;  // wider than the file: the row buffer follows it
  const auto run = tstest::run_load(wide, file, o);
  EXPECT_EQ(run.result, FLT_OK);
  EXPECT_EQ(wide.count(Op::InitBitmap), 0);
  // The row buffer is sized from the bitmap's width of 50, not the file's 2: 4 * 50 + 16 = 216.
  EXPECT_EQ(wide.trace({Op::Alloc}), (Trace{"alloc(65536) = #1", "alloc(216) = #2"}));
}

TEST(LoadRows, CallbackResultEndsTheLoad) {
  // None of these values lets the load go on, whatever its sign, and the load returns it
  // unchanged. A callback result of 0 therefore comes back as the load's own result.
  for (int32_t stop : {0, -1, 2, -27}) {
    SCOPED_TRACE("callback returns " + std::to_string(stop));
    RecordingKernel kernel;
    RasterBuilder b;
    b.size(2, 3, 8).with_data({1, 2, 3, 4, 5, 6});
    LoadOptions o;
    o.stop_at_row = 1;
    o.stop_result = stop;
    o.buffer_size = 2;  // one row per read, so a further read would show
    const auto run = tstest::run_load(kernel, b.bytes(), o);
    EXPECT_EQ(run.result, stop);
    EXPECT_EQ(run.indices, (std::vector<int32_t>{0, 1}));
    const Trace trace = kernel.trace();
    // The last six calls cover the end of row 0 up to the close. A read for row 2 would have to
    // appear between the note of row 1 and the first free.
    const Trace tail(trace.end() - 6, trace.end());
    EXPECT_EQ(tail, (Trace{"note: row 0", "read(4, 2) = 2", "note: row 1", "free(#1)", "free(#2)", "close(4)"}))
        << "row 2 is never read";
    expect_released(kernel);
  }
}

// ---- Faults and decided limits ------------------------------------------------

struct FaultCase {
  const char* name;
  Op op;
  int nth;
  int64_t value;
  int32_t want;
};
// The file has a 6-byte RGB map, so read 1 is the header tail, read 2 the map and read 3 the pixel
// data. The partial colormap read returns 5 of those 6 bytes. A failed pixel read does not change
// the result: the load still ends with FLT_OK.
constexpr FaultCase kFaults[] = {
    {"open fails", Op::Open, 1, -1, FLT_ERR_OPEN},
    {"header tail read fails", Op::Read, 1, -1, FLT_ERR_READ},
    {"header tail read returns 0", Op::Read, 1, 0, FLT_ERR_READ},
    {"colormap read partial", Op::Read, 2, 5, FLT_ERR_READ},
    {"input buffer not allocated", Op::Alloc, 1, 0, FLT_ERR_NO_MEMORY},
    {"row buffer not allocated", Op::Alloc, 2, 0, FLT_ERR_NO_MEMORY},
    {"pixel read fails: not reported", Op::Read, 3, -1, FLT_OK},
    {"first seek fails", Op::Seek, 1, -1, FLT_ERR_READ},
};

TEST(LoadFaults, EveryWayOutReleases) {
  for (const auto& c : kFaults) {
    SCOPED_TRACE(c.name);
    RecordingKernel kernel;
    RasterBuilder b;
    b.size(4, 2, 8).with_map(1, Bytes(6, 9)).with_data(Bytes(8, 1));
    kernel.add_file("in.ras", b.bytes());
    // The probe runs before the fault is set and its calls are cleared, so nth counts the calls of
    // the load itself.
    const auto probe = tstest::run_probe(kernel, "in.ras");
    kernel.clear_calls();
    kernel.fail(c.op, c.nth, c.value);
    const auto run = tstest::run_load_with_info(kernel, &probe.info, LoadOptions{});
    EXPECT_EQ(run.result, c.want);
    expect_released(kernel);
  }
}

TEST(LoadFaults, FailedPixelReadDeliversZerosNotHeapBytes) {
  RecordingKernel kernel;
  RasterBuilder b;
  b.size(4, 2, 8).with_data(Bytes(8, 1));
  kernel.add_file("in.ras", b.bytes());
  const auto probe = tstest::run_probe(kernel, "in.ras");
  kernel.clear_calls();
  // This file has no colormap, so the pixel data is the second read, not the third as in kFaults.
  kernel.fail(Op::Read, 2, -1);
  const auto run = tstest::run_load_with_info(kernel, &probe.info, LoadOptions{});
  EXPECT_EQ(run.result, FLT_OK);
  // The file's pixels are all 1, so rows of 0 can only be what the loader supplies in place of the
  // bytes it did not get.
  EXPECT_EQ(run.rows, (std::vector<Bytes>{Bytes(4, 0), Bytes(4, 0)}));
}

// After a failed seek the position is unknown, so no row could be trusted.
struct SeekFaultCase {
  const char* name;
  int nth;  // of the load's seeks
  int64_t value;
  const char* want_seek;  // the failed seek, the load's last
};
// The 6-byte raw map is there to make all five seeks happen. It is passed over to 32 + 6 = 38,
// which is also where the rows begin and where the last seek returns. The value -2 checks that a
// failure is recognised by its sign, not by comparison with -1.
constexpr SeekFaultCase kSeekFaults[] = {
    {"seek to the header tail", 1, -1, "seek(4, 22, 0) = -1"},
    {"seek past the unused colormap", 2, -1, "seek(4, 38, 0) = -1"},
    {"seek for the position of the rows", 3, -1, "seek(4, 0, 1) = -1"},
    {"seek to the end, any negative", 4, -2, "seek(4, 0, 2) = -2"},
    {"seek back to the rows", 5, -1, "seek(4, 38, 0) = -1"},
};

TEST(LoadFaults, FailedSeekIsAReadError) {
  for (const auto& c : kSeekFaults) {
    SCOPED_TRACE(c.name);
    RecordingKernel kernel;
    RasterBuilder b;
    b.size(4, 2, 8).with_map(sunras::RMT_RAW, Bytes(6, 9)).with_data(Bytes(8, 1));
    kernel.add_file("in.ras", b.bytes());
    // The probe's open on the same kernel uses up handle 3, so the load's calls name handle 4.
    const auto probe = tstest::run_probe(kernel, "in.ras");
    kernel.clear_calls();
    kernel.fail(Op::Seek, c.nth, c.value);
    const auto run = tstest::run_load_with_info(kernel, &probe.info, LoadOptions{});
    EXPECT_EQ(run.result, FLT_ERR_READ);
    EXPECT_TRUE(run.rows.empty()) << "rows delivered after a failed seek";
    const Trace seeks = kernel.trace({Op::Seek});
    ASSERT_EQ(seeks.size(), size_t(c.nth)) << "no seek after the failed one";
    EXPECT_EQ(seeks.back(), c.want_seek);
    // The measuring seeks come before set-up, so a failure in any of the five leaves the bitmap
    // without set-up or palette and no buffer to free.
    EXPECT_TRUE(kernel.trace({Op::InitBitmap, Op::CreatePalette, Op::Alloc}).empty()) << "set-up after the failure";
    EXPECT_EQ(kernel.trace().back(), "close(4)");
    expect_released(kernel);
  }
}

TEST(LoadLimits, ReadBufferSizeBelowOneIsNoMemory) {
  // INT32_MIN is the extreme case: turned into an unsigned size it would ask for an enormous
  // buffer, so the sign has to be tested before the value is used as a size.
  for (int32_t size : {0, -1, INT32_MIN}) {
    SCOPED_TRACE(size);
    RecordingKernel kernel;
    LoadOptions o;
    o.buffer_size = size;
    const auto run = tstest::run_load(kernel, plain_8bit_5x2(true), o);
    EXPECT_EQ(run.result, FLT_ERR_NO_MEMORY);
    EXPECT_EQ(kernel.count(Op::Alloc), 0) << "refused before any allocation";
    expect_released(kernel);
  }
}

TEST(LoadLimits, RowBufferBeyond32BitsIsNoMemory) {
  RecordingKernel kernel;
  LoadOptions o;
  o.bitmap.flags = BITMAP_FLAG_INITIALIZED;
  // The sum is 8589934604, which would wrap to 12 in 32 bits: an allocation that succeeds but is
  // far too small for a row.
  o.bitmap.width = INT32_MAX;  // 4 * width + 16 does not fit 32 bits
  o.bitmap.height = 2;
  const auto run = tstest::run_load(kernel, plain_8bit_5x2(true), o);
  EXPECT_EQ(run.result, FLT_ERR_NO_MEMORY);
  // The input buffer is already held when the row size is refused, so it must be freed before the
  // close. No second allocation is attempted.
  EXPECT_EQ(kernel.trace({Op::Alloc, Op::Free, Op::Close}),
            (Trace{"alloc(65536) = #1", "free(#1)", "close(4)"}));
  expect_released(kernel);
}

TEST(LoadLimits, SizeTestIsNotFooledBy32BitWrap) {
  // 65539 rows of 65535 bytes are 2^32 + 131069 bytes. A
  // file holding 131069 bytes of data would match in 32-bit arithmetic and be
  // read unpadded; in 64 bits it does not match, so its rows are padded.
  RecordingKernel kernel;
  RasterBuilder b;
  b.data = tstest::noise(131069, 3);
  // The header written here says one row, and the height of 65539 comes from the record below,
  // since the loader takes its size from there.
  kernel.add_file("in.ras", RasterBuilder(b).size(65535, 1, 8).bytes());
  const FileInfoRecord info = info_of(65535, 65539, 8);
  LoadOptions o;
  o.capture = 2;
  // The file holds barely two rows of the 65539 announced, so the callback ends the load at row 1,
  // the first row whose position depends on the row length.
  o.stop_at_row = 1;
  o.stop_result = 0;
  const auto run = tstest::run_load_with_info(kernel, &info, o);
  EXPECT_EQ(run.result, 0);
  ASSERT_EQ(run.rows.size(), 2u);
  // Padded rows put row 1 at byte 65536 of the data, unpadded ones would put it at 65535. Two
  // captured bytes of noise are enough to tell them apart.
  EXPECT_EQ(run.rows[1], Bytes(b.data.begin() + 65536, b.data.begin() + 65538)) << "rows of 65536 bytes";
}

}  // namespace
