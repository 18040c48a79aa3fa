// SPDX-License-Identifier: MIT
// Malformed and extreme files, each with the result it must give and what a
// wrong answer would mean: every depth, extreme sizes, colormaps cut short,
// files cut anywhere in the header or colormap, byte-run streams
// that end inside a packet or run across row ends, and header words with
// their high halves set. Every load must also give back all it took.
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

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

namespace {

// The depths with a row length, and that length with its pad byte: whole
// bytes of width x depth bits, rounded up to an even count.
bool readable_depth(uint32_t depth) {
  return depth == 1 || depth == 4 || depth == 8 || depth == 24 || depth == 32;
}
size_t stored_row_bytes(uint32_t depth, uint32_t width) {
  const size_t bytes = (size_t{width} * depth + 7) / 8;
  return bytes + bytes % 2;
}

std::vector<uint32_t> alloc_sizes(const RecordingKernel& kernel) {
  std::vector<uint32_t> out;
  for (const auto& c : kernel.calls())
    if (c.op == Op::Alloc) out.push_back(uint32_t(c.a));
  return out;
}

// The palette a load made, or none when it wrote no palette.
std::vector<PaletteEntry> palette_of(const RecordingKernel& kernel, const tstest::LoadRun& run) {
  if (run.bitmap.palette_handle == LoadOptions::initial_bitmap().palette_handle) return {};
  return kernel.palette(run.bitmap.palette_handle);
}

bool same_palette(const std::vector<PaletteEntry>& a, const std::vector<PaletteEntry>& b) {
  return a.size() == b.size() && (a.empty() || memcmp(a.data(), b.data(), 4 * a.size()) == 0);
}

// ---- Depths -----------------------------------------------------------------------

// Every depth a header can state, in a 3 x 2 file with 16 bytes of data.
// The probe reports each as it stands; the load reads only 1, 4, 8, 24 and
// 32 bits and refuses the rest before any buffer; a host that gives its
// bitmap the file's depth is refused earlier for all but 16.
TEST(HostileDepth, EveryDepthFrom0To64And65535) {
  std::vector<uint32_t> depths;
  for (uint32_t d = 0; d <= 64; ++d) depths.push_back(d);
  depths.push_back(65535);
  for (uint32_t depth : depths) {
    const bool readable = readable_depth(depth);
    SCOPED_TRACE("depth " + std::to_string(depth) +
                 (readable ? ": must load two rows" : ": no row length, must be refused before any buffer"));
    const Bytes file = RasterBuilder().size(3, 2, depth).with_data(tstest::noise(16, depth)).bytes();
    {
      RecordingKernel kernel;
      const auto run = tstest::run_load(kernel, file);  // the host's bitmap is 8 bits
      EXPECT_EQ(run.info.bits_per_pixel, int32_t(depth)) << "the probe reports any depth";
      EXPECT_EQ(run.info.deep_pixels, depth > 8 ? 1 : 0);
      EXPECT_EQ(run.result, readable ? FLT_OK : FLT_ERR_FORMAT);
      EXPECT_EQ(run.rows.size(), readable ? 2u : 0u);
      if (!readable) {
        EXPECT_EQ(kernel.count(Op::Alloc), 0) << "a buffer for a depth that cannot be read";
      }
      expect_released(kernel);
    }
    {
      RecordingKernel kernel;
      LoadOptions o;
      o.bitmap.bits_per_pixel = int32_t(depth);
      const auto run = tstest::run_load(kernel, file, o);
      const bool bitmap_ok = readable || depth == 16;
      EXPECT_EQ(run.result, readable ? FLT_OK : bitmap_ok ? FLT_ERR_FORMAT : FLT_ERR_BITS_PER_PIXEL);
      if (!bitmap_ok) {
        EXPECT_EQ(kernel.count(Op::Open), 0) << "opened for a bitmap depth it refuses";
      }
      expect_released(kernel);
    }
  }
}

// ---- Sizes ------------------------------------------------------------------------

// Header-only files of every combination of width and height 0, 1 and
// 65535. The callback stops after three rows, so even 65535 x 65535 x 32
// (17 GB of pixels, none present) costs three rows of zeros; the load takes
// exactly its two buffers, sized by the width alone.
TEST(HostileSize, ZeroOneAndMaximalWidthAndHeight) {
  for (uint32_t depth : {1u, 8u, 32u}) {
    for (uint32_t width : {0u, 1u, 65535u}) {
      for (uint32_t height : {0u, 1u, 65535u}) {
        const size_t row_length = stored_row_bytes(depth, width);
        SCOPED_TRACE(std::to_string(width) + " x " + std::to_string(height) + " x " + std::to_string(depth) +
                     ": must deliver min(height, 3) rows of " + std::to_string(row_length) +
                     " zero bytes from two buffers");
        RecordingKernel kernel;
        LoadOptions o;
        o.bitmap.bits_per_pixel = int32_t(depth);
        o.stop_at_row = 2;
        o.stop_result = 77;
        const auto run = tstest::run_load(kernel, RasterBuilder().size(width, height, depth).bytes(), o);
        const size_t want_rows = std::min<size_t>(height, 3);
        EXPECT_EQ(run.result, height > 2 ? 77 : FLT_OK);
        ASSERT_EQ(run.rows.size(), want_rows);
        for (const Bytes& row : run.rows) EXPECT_EQ(row, Bytes(row_length, 0)) << "rows past the data are zeros";
        EXPECT_EQ(alloc_sizes(kernel), (std::vector<uint32_t>{65536, 4 * width + 16}))
            << "more than the input and row buffers";
        expect_released(kernel);
      }
    }
  }
}

// ---- Colormaps -----------------------------------------------------------------------

// RGB colormaps of awkward lengths cut short: no map byte, half of them, all
// but the last. Each is a read error before anything is set up. (What each
// length gives whole is LoadPalette.ColormapPlanesAndSyntheticPalettes.)
constexpr uint32_t kMapLengths[] = {1, 2, 3, 4, 5, 767, 768, 769, 770, 65535};

TEST(HostileColormap, CutShortIsAReadError) {
  const Bytes marker = {0xD1, 0xD2, 0xD3, 0xD4, 0xE1, 0xE2, 0xE3, 0xE4};
  for (uint32_t length : kMapLengths) {
    const Bytes map = tstest::noise(length, length);
    const Bytes file = RasterBuilder().size(4, 2, 8).with_map(sunras::RMT_EQUAL_RGB, map).with_data(marker).bytes();
    std::vector<size_t> cuts = {32, 32 + length / 2, 32 + length - 1};
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    for (size_t cut : cuts) {
      SCOPED_TRACE("map of " + std::to_string(length) + " bytes cut to " + std::to_string(cut - 32) +
                   ": a short colormap must be a read error");
      RecordingKernel kernel;
      const auto run = tstest::run_load(kernel, Bytes(file.begin(), file.begin() + long(cut)));
      EXPECT_EQ(run.result, FLT_ERR_READ);
      EXPECT_TRUE(run.rows.empty());
      EXPECT_EQ(kernel.count(Op::Alloc), 0);
      EXPECT_EQ(kernel.count(Op::InitBitmap), 0) << "bitmap set up after a failed read";
      expect_released(kernel);
    }
  }
}

// ---- Truncation ------------------------------------------------------------------------

// A file with a 6-byte map cut at every offset from 0 to its end. The probe
// needs 30 bytes; the load needs the whole header (32) and the whole map
// (38); a file that holds both loads, with zero rows past its end.
TEST(HostileTruncation, CutAtEveryOffsetOfHeaderAndColormap) {
  const Bytes whole =
      RasterBuilder().size(4, 2, 8).with_map(sunras::RMT_EQUAL_RGB, {1, 2, 3, 4, 5, 6}).with_data(Bytes(8, 9)).bytes();
  for (size_t cut = 0; cut <= 38; ++cut) {
    const int32_t want_probe = cut < 30 ? FLT_ERR_READ : FLT_OK;
    const int32_t want_load = cut < 38 ? FLT_ERR_READ : FLT_OK;
    SCOPED_TRACE("cut at " + std::to_string(cut) + (cut < 30   ? ": the probe's 30 bytes are missing"
                                                    : cut < 32 ? ": the header's tail is missing"
                                                    : cut < 38 ? ": the colormap is short"
                                                               : ": header and map whole, no pixels"));
    const Bytes file(whole.begin(), whole.begin() + long(cut));
    RecordingKernel kernel;
    kernel.add_file("in.ras", file);
    FileInfoRecord untouched;
    memset(&untouched, 0x3C, sizeof untouched);
    const auto probe = tstest::run_probe(kernel, "in.ras", untouched);
    EXPECT_EQ(probe.result, want_probe);
    if (probe.result != FLT_OK) {
      EXPECT_EQ(memcmp(&probe.info, &untouched, sizeof untouched), 0) << "record touched";
    }
    // A host may load with its own record even when the probe failed.
    kernel.clear_calls();
    const FileInfoRecord info = info_of(4, 2, 8);
    const auto run = tstest::run_load_with_info(kernel, &info, LoadOptions{});
    EXPECT_EQ(run.result, want_load);
    EXPECT_EQ(run.rows.size(), want_load == FLT_OK ? 2u : 0u);
    for (const Bytes& row : run.rows) EXPECT_EQ(row, Bytes(4, 0));
    expect_released(kernel);
  }
}

// ---- Byte-run streams ---------------------------------------------------------------------

struct StreamEndCase {
  const char* name;
  Bytes data;
  std::vector<Bytes> rows;  // 4-byte rows
};

// Byte-run data that stops inside a packet: what follows the end reads as
// zeros, so an escape with nothing after it is an escaped 0x80 and a count
// with no value byte is a run of zeros. Never an error, never stale bytes.
TEST(HostileByteRun, StreamEndsInsideAPacket) {
  const StreamEndCase cases[] = {
      {"ends after 80: the zero that follows escapes it", {0x12, 0x80}, {{0x12, 0x80, 0, 0}, {0, 0, 0, 0}}},
      {"ends after 80 03: a run of four zeros", {0x12, 0x80, 0x03}, {{0x12, 0, 0, 0}, {0, 0, 0, 0}}},
      {"ends after 80 FF: a run of 256 zeros over both rows", {0x80, 0xFF}, {{0, 0, 0, 0}, {0, 0, 0, 0}}},
      {"ends after 80 00 80: the last escape takes a zero", {0x80, 0x00, 0x80}, {{0x80, 0x80, 0, 0}, {0, 0, 0, 0}}},
      {"empty stream: zero rows", {}, {{0, 0, 0, 0}, {0, 0, 0, 0}}},
  };
  for (const auto& c : cases) {
    for (int32_t buffer : {1, 2, 3, 65536}) {
      SCOPED_TRACE(std::string(c.name) + ", buffer " + std::to_string(buffer));
      RecordingKernel kernel;
      LoadOptions o;
      o.buffer_size = buffer;
      const auto run = tstest::run_load(kernel, RasterBuilder().size(4, 2, 8).with_type(2).with_data(c.data).bytes(), o);
      EXPECT_EQ(run.result, FLT_OK);
      EXPECT_EQ(run.rows, c.rows);
      expect_released(kernel);
    }
  }
}

// Runs of every length (2 to 256 bytes) placed to end exactly at a row's
// end and to cross it by one byte, over 8-byte rows: the run's bytes fill
// the rows in order and the byte after its value byte comes next, whatever
// the buffer size.
TEST(HostileByteRun, RunsOfEveryLengthAtRowEnds) {
  constexpr size_t kRow = 8;
  for (uint32_t n = 1; n <= 255; ++n) {
    const size_t run_length = n + 1;
    for (int crossing = 0; crossing <= 1; ++crossing) {
      // Literals before the run so that it ends at a row end, or one past it.
      const size_t lead = (kRow - run_length % kRow) % kRow + (crossing ? 1 : 0);
      Bytes stream, decoded;
      for (size_t i = 0; i < lead; ++i) {
        stream.push_back(uint8_t(0x10 + i));
        decoded.push_back(uint8_t(0x10 + i));
      }
      stream.insert(stream.end(), {0x80, uint8_t(n), 0x5A});
      decoded.insert(decoded.end(), run_length, 0x5A);
      for (uint8_t t : {uint8_t{0x61}, uint8_t{0x62}, uint8_t{0x63}}) {
        stream.push_back(t);
        decoded.push_back(t);
      }
      const uint32_t height = uint32_t((decoded.size() + kRow - 1) / kRow);
      decoded.resize(height * kRow, 0);
      std::vector<Bytes> want;
      for (uint32_t r = 0; r < height; ++r)
        want.emplace_back(decoded.begin() + long(r * kRow), decoded.begin() + long((r + 1) * kRow));
      for (int32_t buffer : {3, 65536}) {
        SCOPED_TRACE("run of " + std::to_string(run_length) + (crossing ? " crossing" : " ending at") +
                     " a row end, buffer " + std::to_string(buffer) + ": a run must carry into the next row");
        RecordingKernel kernel;
        LoadOptions o;
        o.buffer_size = buffer;
        const auto run =
            tstest::run_load(kernel, RasterBuilder().size(kRow, height, 8).with_type(2).with_data(stream).bytes(), o);
        ASSERT_EQ(run.result, FLT_OK);
        ASSERT_EQ(run.rows, want);
        expect_released(kernel);
      }
    }
  }
}

// ---- High halves of header words -------------------------------------------------------------

struct HighHalfCase {
  const char* name;
  uint32_t RasterBuilder::*field;
};

// Each header word with its high 16 bits set must read as its low 16 bits
// alone: the same record, the same rows, the same palette as the clean file.
TEST(HostileHeader, HighHalvesOfEveryWordAreIgnored) {
  const HighHalfCase cases[] = {
      {"width 0xFFFF0005 is 5 wide", &RasterBuilder::width},
      {"height 0x00010002 is 2 high", &RasterBuilder::height},
      {"depth 0xFFFF0008 is 8 bits", &RasterBuilder::depth},
      {"length 0xFFFF0000 is never read", &RasterBuilder::length},
      {"type 0x00010002 is byte-run", &RasterBuilder::type},
      {"map type 0xFFFF0001 is an RGB map", &RasterBuilder::map_type},
  };
  RasterBuilder clean;
  clean.size(5, 2, 8).with_type(2).with_map(1, {10, 11, 20, 21, 30, 31}).with_data({0x80, 0x05, 0x07, 0x41, 0x42, 0x80, 0x00, 0x43, 0x44});
  RecordingKernel reference_kernel;
  const auto want = tstest::run_load(reference_kernel, clean.bytes());
  ASSERT_EQ(want.result, FLT_OK);
  const auto want_palette = palette_of(reference_kernel, want);
  ASSERT_EQ(want_palette.size(), 2u);

  auto check = [&](const std::string& name, const Bytes& file) {
    SCOPED_TRACE(name);
    RecordingKernel kernel;
    const auto run = tstest::run_load(kernel, file);
    EXPECT_EQ(run.info.width, want.info.width);
    EXPECT_EQ(run.info.height, want.info.height);
    EXPECT_EQ(run.info.bits_per_pixel, want.info.bits_per_pixel);
    EXPECT_STREQ(run.info.compression_name, want.info.compression_name);
    EXPECT_EQ(run.result, FLT_OK);
    EXPECT_EQ(run.rows, want.rows);
    EXPECT_TRUE(same_palette(palette_of(kernel, run), want_palette));
    expect_released(kernel);
  };
  for (const auto& c : cases) {
    for (uint32_t high : {0xFFFF0000u, 0x00010000u}) {
      RasterBuilder b = clean;
      b.*c.field |= high;
      check(std::string(c.name) + " (high half " + std::to_string(high >> 16) + ")", b.bytes());
    }
  }
  // The map length's word: the high half set, the map itself still 6 bytes.
  RasterBuilder b = clean;
  b.with_map_length(0xFFFF0006);
  check("map length 0xFFFF0006 is 6 bytes", b.bytes());
}

}  // namespace
