// SPDX-License-Identifier: MIT
// The format layer's byte-run encoder (sunras::encode_row) and header writer:
// the packets it makes, the size it may grow to, and files of its rows that
// the module's loader reads back exactly, whatever its read buffer's size.
#include <gtest/gtest.h>

#include <utility>

#include <tsraster/sunras.h>
#include "tests/support/harness.h"
#include "tests/support/raster_builder.h"

using tstest::Bytes;
using tstest::RasterBuilder;
using tstest::RecordingKernel;

namespace {

Bytes encode(const Bytes& row) {
  Bytes out(static_cast<size_t>(sunras::max_encoded_bytes(row.size())));
  out.resize(sunras::encode_row(row.data(), row.size(), out.data()));
  return out;
}

Bytes repeat(size_t n, uint8_t value) { return Bytes(n, value); }

TEST(ByteRunWriter, Packets) {
  struct Case {
    const char* name;
    Bytes row, want;
  };
  const Case cases[] = {
      {"empty row: nothing", {}, {}},
      {"three equal bytes become one run", {5, 5, 5}, {0x80, 2, 5}},
      {"two equal bytes stay literal (a run would cost three)", {5, 5}, {5, 5}},
      {"a lone 0x80 is escaped in two bytes", {0x80}, {0x80, 0}},
      {"two 0x80 are one run of three bytes, not four", {0x80, 0x80}, {0x80, 1, 0x80}},
      {"zeros run like any byte", repeat(4, 0), {0x80, 3, 0}},
      {"a run of 256 is one packet", repeat(256, 7), {0x80, 255, 7}},
      {"a run of 257 leaves one literal", repeat(257, 7), {0x80, 255, 7, 7}},
      {"a run of 259 is two packets", repeat(259, 7), {0x80, 255, 7, 0x80, 2, 7}},
      {"258 of 0x80 end in a pair, still a run", repeat(258, 0x80), {0x80, 255, 0x80, 0x80, 1, 0x80}},
      {"257 of 0x80 end in an escaped single", repeat(257, 0x80), {0x80, 255, 0x80, 0x80, 0}},
      {"runs and literals mix", {1, 2, 2, 2, 3, 0x80, 4}, {1, 0x80, 2, 2, 3, 0x80, 0, 4}},
      {"a run at the row's end stops there (pad byte included)", {9, 0, 0, 0}, {9, 0x80, 2, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encode(c.row), c.want);
  }
}

// Noisy rows grow only by the escapes 0x80 forces: one byte each; runs only
// shrink them.
TEST(ByteRunWriter, GrowsOnlyByTheEscapes) {
  for (uint32_t seed = 1; seed <= 200; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Bytes row = tstest::noise(1 + seed * 7 % 509, seed);
    // Every fourth row leans on the escape byte.
    if (seed % 4 == 0)
      for (size_t i = 0; i < row.size(); i += 3) row[i] = 0x80;
    size_t escapes = 0;
    for (uint8_t b : row) escapes += b == 0x80;
    EXPECT_LE(encode(row).size(), row.size() + escapes);
  }
}

// A type 2 file of `rows` (each its stored bytes with the pad byte), each
// row encoded on its own; header by the raster builder (the shared writer).
Bytes encoded_file(uint32_t width, uint32_t depth, const std::vector<Bytes>& rows) {
  Bytes data;
  for (const Bytes& row : rows) {
    const Bytes packets = encode(row);
    data.insert(data.end(), packets.begin(), packets.end());
  }
  RasterBuilder file;
  file.size(width, static_cast<uint32_t>(rows.size()), depth).with_type(sunras::RT_BYTE_ENCODED);
  file.length = static_cast<uint32_t>(data.size());
  return file.with_data(std::move(data)).bytes();
}

TEST(ByteRunWriter, HeaderIsTheSaversLayout) {
  sunras::HeaderFields fields;
  fields.width = 0x1234;
  fields.height = 7;
  fields.depth = 24;
  fields.length = 0x01020304;
  fields.type = sunras::RT_BYTE_ENCODED;
  fields.map_type = sunras::RMT_EQUAL_RGB;
  fields.map_length = 6;
  uint8_t header[sunras::kHeaderSize] = {};
  sunras::fill_header(header, fields);
  const Bytes want = {0x59, 0xA6, 0x6A, 0x95, 0, 0, 0x12, 0x34, 0, 0, 0, 7, 0, 0, 0, 24,
                      1,    2,    3,    4,    0, 0, 0,    2,    0, 0, 0, 1, 0, 0, 0, 6};
  EXPECT_EQ(Bytes(header, header + sizeof header), want);
}

// Rows encoded one at a time load back exactly through fltLoad, which
// decodes the data as one stream, at every depth the saver writes and odd
// widths, with read buffers that cut packets at every place.
TEST(ByteRunWriter, RowsLoadBackThroughTheModule) {
  struct Content {
    const char* name;
    Bytes (*row)(size_t length, uint32_t y);
  };
  const Content contents[] = {
      {"noise", [](size_t n, uint32_t y) { return tstest::noise(n, 40 + y); }},
      {"one value a row", [](size_t n, uint32_t y) { return repeat(n, static_cast<uint8_t>(y * 3)); }},
      {"escape bytes", [](size_t n, uint32_t) { return repeat(n, 0x80); }},
      {"runs of 1 to 5 with escapes between",
       [](size_t n, uint32_t y) {
         Bytes row;
         for (uint32_t k = 0; row.size() < n; ++k) {
           const Bytes run = repeat(1 + (k + y) % 5, static_cast<uint8_t>(k % 3 == 0 ? 0x80 : k));
           row.insert(row.end(), run.begin(), run.end());
         }
         row.resize(n);
         return row;
       }},
  };
  for (uint32_t depth : {1u, 4u, 8u, 24u, 32u}) {
    for (uint32_t width : {1u, 3u, 5u, 17u, 333u}) {
      const size_t stored = static_cast<size_t>(sunras::padded_row_bytes(static_cast<int32_t>(depth), width));
      for (const Content& content : contents) {
        std::vector<Bytes> rows;
        for (uint32_t y = 0; y < 4; ++y) {
          Bytes row = content.row(stored, y);
          // The saver writes a zero pad byte; so does the host's encoder.
          if (stored > sunras::row_bytes(static_cast<int32_t>(depth), width)) row.back() = 0;
          rows.push_back(row);
        }
        const Bytes file = encoded_file(width, depth, rows);
        for (int32_t buffer : {1, 2, 3, 7, static_cast<int32_t>(stored) - 1, static_cast<int32_t>(stored),
                               static_cast<int32_t>(stored) + 1, 65536}) {
          if (buffer < 1) continue;
          SCOPED_TRACE("depth " + std::to_string(depth) + ", width " + std::to_string(width) + ", " + content.name +
                       ", buffer " + std::to_string(buffer));
          RecordingKernel kernel;
          tstest::LoadOptions load;
          load.bitmap.bits_per_pixel = static_cast<int32_t>(depth);
          load.buffer_size = buffer;
          const tstest::LoadRun run = tstest::run_load(kernel, file, load);
          ASSERT_EQ(run.result, FLT_OK);
          EXPECT_EQ(run.rows, rows);
        }
      }
    }
  }
}

}  // namespace
