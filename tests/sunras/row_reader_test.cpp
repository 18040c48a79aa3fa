// SPDX-License-Identifier: MIT
// The row reader against its byte-at-a-time model: the same rows and the same
// reads, over a table of buffer sizes and of streams whose packets straddle a
// refill; byte-run packets and runs carried across row ends; and the edges of
// the 64-byte block path for short packets.
#include <gtest/gtest.h>

#include <tsraster/sunras.h>
#include "tests/support/harness.h"
#include "tests/support/reference_reader.h"

using tstest::Bytes;
using tstest::LoadOptions;
using tstest::Op;
using tstest::RasterBuilder;
using tstest::RecordingKernel;

namespace {

// The reads the loader issued for pixel data: every read after the header's.
std::vector<int32_t> pixel_reads(const RecordingKernel& kernel) {
  std::vector<int32_t> out;
  bool after_alloc = false;
  for (const auto& call : kernel.calls()) {
    if (call.op == Op::Alloc) after_alloc = true;
    if (after_alloc && call.op == Op::Read) out.push_back(static_cast<int32_t>(call.result));
  }
  return out;
}

struct Stream {
  const char* name;
  uint32_t width, height;
  uint32_t type;
  Bytes data;
};

// Streams that exercise every packet form at every offset against a buffer
// edge: runs of all lengths, escapes, literals, runs crossing row ends.
std::vector<Stream> streams() {
  std::vector<Stream> out;
  out.push_back({"plain, odd rows with pad", 7, 9, 1, tstest::noise(8 * 9, 1)});
  out.push_back({"plain, unpadded", 7, 9, 1, tstest::noise(7 * 9, 2)});
  Bytes mixed;
  for (int i = 0; i < 40; ++i) {
    mixed.insert(mixed.end(), {0x11, 0x80, 0x00, 0x22});
    mixed.insert(mixed.end(), {0x80, static_cast<uint8_t>(i * 7 % 256), static_cast<uint8_t>(i)});
    mixed.push_back(0x33);
  }
  out.push_back({"byte-run: literals, escapes, runs crossing rows", 13, 60, 2, mixed});
  Bytes noisy = tstest::noise(3000, 9);
  out.push_back({"byte-run: noise with its own escapes", 17, 40, 2, tstest::encode_runs(noisy)});
  Bytes long_runs;
  for (int i = 0; i < 12; ++i) long_runs.insert(long_runs.end(), {0x80, 0xFF, static_cast<uint8_t>(i)});
  out.push_back({"byte-run: 256-byte runs over 10-byte rows", 10, 300, 2, long_runs});
  out.push_back({"byte-run: data ends inside a packet", 6, 4, 2, Bytes{1, 2, 3, 0x80, 0x05}});
  return out;
}

TEST(RowReader, MatchesTheByteAtATimeModelForEveryBufferSize) {
  for (const Stream& s : streams()) {
    const size_t length = static_cast<size_t>(sunras::row_bytes(8, s.width));
    const bool encoded = s.type == 2;
    const bool unpadded = !encoded && s.data.size() == length * s.height;
    const size_t row_length = unpadded ? length : static_cast<size_t>(sunras::round_even(length));
    for (uint32_t size : {1u, 2u, 3u, 4u, 5u, 7u, uint32_t(row_length - 1), uint32_t(row_length),
                          uint32_t(row_length + 1), 64u, 65536u}) {
      SCOPED_TRACE(std::string(s.name) + ", buffer " + std::to_string(size));
      RecordingKernel kernel;
      RasterBuilder b;
      b.size(s.width, s.height, 8).with_type(s.type).with_data(s.data);
      LoadOptions o;
      o.buffer_size = static_cast<int32_t>(size);
      o.capture = row_length;
      const auto run = tstest::run_load(kernel, b.bytes(), o);
      ASSERT_EQ(run.result, FLT_OK);
      const auto want = tstest::reference_rows(s.data, size, row_length, static_cast<int32_t>(s.height), encoded);
      EXPECT_EQ(run.rows, want.rows);
      EXPECT_EQ(pixel_reads(kernel), want.read_results);
    }
  }
}

struct PacketCase {
  const char* name;
  uint32_t width, height;
  Bytes data;
  std::vector<Bytes> want;
};

TEST(RowReader, BytePackets) {
  const PacketCase cases[] = {
      {"41 80 00 42 gives 41 80 42", 3, 1, {0x41, 0x80, 0x00, 0x42, 0x00}, {{0x41, 0x80, 0x42, 0x00}}},
      {"80 02 07 gives three 07", 3, 1, {0x80, 0x02, 0x07, 0x00}, {{7, 7, 7, 0}}},
      {"80 01 80 gives 80 80", 2, 1, {0x80, 0x01, 0x80}, {{0x80, 0x80}}},
      {"80 FF 00 gives 256 zeros", 256, 1, {0x80, 0xFF, 0x00}, {Bytes(256, 0)}},
      {"a run that fills the row exactly", 6, 1, {0x80, 0x05, 0x07}, {Bytes(6, 7)}},
      {"escaped 80 as the row's last byte", 2, 2, {0x11, 0x80, 0x00, 0x22, 0x33}, {{0x11, 0x80}, {0x22, 0x33}}},
      {"next row starts after the run's value byte", 2, 2, {0x80, 0x01, 0x05, 0x44, 0x55}, {{5, 5}, {0x44, 0x55}}},
      {"a run longer than the row continues into the next", 6, 2, {0x80, 0x06, 0x07, 0x80, 0x04, 0x09},
       {Bytes(6, 7), {7, 9, 9, 9, 9, 9}}},
      {"a literal then a run that crosses the row end", 6, 2, {0x11, 0x80, 0x05, 0x07, 0x22, 0x80, 0x03, 0x01},
       {{0x11, 7, 7, 7, 7, 7}, {7, 0x22, 1, 1, 1, 1}}},
      {"one run spanning three whole rows", 4, 4, {0x80, 0x0D, 0x66, 0x01, 0x02},
       {Bytes(4, 0x66), Bytes(4, 0x66), Bytes(4, 0x66), {0x66, 0x66, 0x01, 0x02}}},
      {"a run past the last row is cut there", 2, 1, {0x80, 0xFF, 0x03}, {{3, 3}}},
      {"data ending after 80: the zero past the end escapes it", 4, 1, {0x12, 0x80}, {{0x12, 0x80, 0, 0}}},
      {"data ending after 80 N: a run of zeros", 4, 1, {0x12, 0x80, 0x01}, {{0x12, 0, 0, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int32_t size : {1, 2, 3, 65536}) {
      SCOPED_TRACE("buffer " + std::to_string(size));
      RecordingKernel kernel;
      RasterBuilder b;
      b.size(c.width, c.height, 8).with_type(2).with_data(c.data);
      LoadOptions o;
      o.buffer_size = size;
      const auto run = tstest::run_load(kernel, b.bytes(), o);
      EXPECT_EQ(run.result, FLT_OK);
      EXPECT_EQ(run.rows, c.want);
    }
  }
}

TEST(RowReader, RowLengthZeroTakesNoByte) {
  for (uint32_t type : {1u, 2u}) {
    SCOPED_TRACE(type == 2 ? "byte-run" : "plain");
    RecordingKernel kernel;
    RasterBuilder b;
    b.size(0, 3, 8).with_type(type).with_data({1, 2, 3});
    LoadOptions o;
    o.buffer_size = 1;
    o.capture = 0;
    const auto run = tstest::run_load(kernel, b.bytes(), o);
    EXPECT_EQ(run.result, FLT_OK);
    EXPECT_EQ(run.rows.size(), 3u);
    EXPECT_EQ(pixel_reads(kernel), (std::vector<int32_t>{1})) << "only the first buffer-full";
  }
}

TEST(RowReader, DataEndingAtABufferEdgeReadsOnceMore) {
  RecordingKernel kernel;
  RasterBuilder b;
  b.size(4, 2, 8).with_data(Bytes(8, 3));
  LoadOptions o;
  o.buffer_size = 4;
  const auto run = tstest::run_load(kernel, b.bytes(), o);
  EXPECT_EQ(run.result, FLT_OK);
  EXPECT_EQ(pixel_reads(kernel), (std::vector<int32_t>{4, 4, 0}));
}

TEST(RowReader, TruncatedFileYieldsEveryRowWithZerosPastTheEnd) {
  for (uint32_t type : {1u, 2u}) {
    SCOPED_TRACE(type == 2 ? "byte-run" : "plain");
    RecordingKernel kernel;
    RasterBuilder b;
    b.size(4, 5, 8).with_type(type).with_data({1, 2, 3, 4, 5, 6});  // rows 0 and part of 1
    LoadOptions o;
    o.buffer_size = 3;  // the short read lands in a buffer that held data before
    const auto run = tstest::run_load(kernel, b.bytes(), o);
    EXPECT_EQ(run.result, FLT_OK);
    EXPECT_EQ(run.rows, (std::vector<Bytes>{{1, 2, 3, 4}, {5, 6, 0, 0}, Bytes(4, 0), Bytes(4, 0), Bytes(4, 0)}))
        << "no stale buffer bytes and no heap contents";
  }
}

// ---- The block path -------------------------------------------------------
//
// While 128 or more bytes are buffered, byte-run rows are decoded through bit
// masks of the escapes in 64-byte blocks, copying literal prefixes 64 bytes
// at a time and filling runs 16 or 32 at a time past what the packets need;
// a literal span may start in the block before its escape, and a block
// without escapes goes to memchr. The streams below put every packet form at
// every offset against those blocks, the row's end and the buffer's end. The
// images have 32 bits a pixel: the loader's row buffer then ends exactly 16
// bytes past the row, so a store beyond that slack, like a read past the
// input buffer, is caught by the sanitizers.

// A literal byte that is not the escape.
uint8_t literal(size_t i) { return static_cast<uint8_t>(1 + i % 0x7F); }

void add_literals(Bytes* out, size_t count, size_t seed) {
  for (size_t i = 0; i < count; ++i) out->push_back(literal(seed + i));
}

void add_run(Bytes* out, size_t count, uint8_t value) {
  out->insert(out->end(), {0x80, static_cast<uint8_t>(count - 1), value});
}

// Spans of `prefix` literal bytes for prefix = 0 to `most`, each ended by
// the same packet: every span length at every offset of a block.
Bytes prefixes_then(const Bytes& packet, size_t most = 70) {
  Bytes out;
  for (size_t prefix = 0; prefix <= most; ++prefix) {
    add_literals(&out, prefix, prefix);
    out.insert(out.end(), packet.begin(), packet.end());
  }
  return out;
}

// Packets drawn at random: literal spans of 0 to 40 bytes, runs of 2 to 256
// (a third of them 0x80s or of a count byte 0x80), escapes.
Bytes random_packets(size_t count, uint32_t seed) {
  const Bytes draw = tstest::noise(4 * count, seed);
  Bytes out;
  for (size_t i = 0; i < count; ++i) {
    const uint8_t a = draw[4 * i], b = draw[4 * i + 1], c = draw[4 * i + 2], d = draw[4 * i + 3];
    add_literals(&out, a % 41, b);
    if (c % 8 == 0) {
      out.insert(out.end(), {0x80, 0x00});
    } else {
      const size_t run = c % 3 == 0 ? 2 + d % 15 : c % 3 == 1 ? 2 + d : 2 + d % 40;
      add_run(&out, run > 256 ? 256 : run, d % 3 == 0 ? 0x80 : literal(d));
    }
  }
  return out;
}

// The bytes the packets of `data` expand to.
size_t decoded_length(const Bytes& data) {
  size_t length = 0;
  for (size_t at = 0; at < data.size();) {
    if (data[at] != 0x80) {
      ++length;
      ++at;
    } else if (at + 1 < data.size() && data[at + 1] != 0) {
      length += size_t{data[at + 1]} + 1;
      at += 3;
    } else {
      ++length;
      at += 2;
    }
  }
  return length;
}

struct WindowCase {
  const char* name;
  Bytes data;
};

std::vector<WindowCase> window_cases() {
  std::vector<WindowCase> out;
  out.push_back({"a literal prefix of every length before a short run", prefixes_then({0x80, 0x03, 0x44})});
  out.push_back({"a literal prefix of every length before an escaped 0x80", prefixes_then({0x80, 0x00})});
  out.push_back({"a literal prefix of every length before a run of 0x80 counted 0x80 (129 bytes)",
                 prefixes_then({0x80, 0x80, 0x80})});
  out.push_back({"a literal prefix of every length before two-byte runs of 0x80 and a 0x80 count",
                 prefixes_then({0x80, 0x01, 0x80, 0x80, 0x80, 0x21, 0x80, 0x00})});
  Bytes runs;
  for (size_t count = 2; count <= 256; ++count) {
    add_literals(&runs, count % 3, count);
    add_run(&runs, count, literal(count));
  }
  out.push_back({"runs of every length 2 to 256, one to three literals apart", runs});
  Bytes spans;
  for (size_t span : {15, 16, 17, 31, 32, 33, 47, 48, 63, 64, 65, 96, 97, 200, 1000, 3000}) {
    add_literals(&spans, span, span);
    add_run(&spans, 3, 0x09);
    spans.insert(spans.end(), {0x80, 0x00});
  }
  out.push_back({"literal spans around 16, 32, 64 bytes and far longer", spans});
  // Spans to 140 bytes reach from one block into the next, past 64 and 128
  // bytes; the escapes land on a block's last bytes, where a run's count or
  // value byte 0x80 lies in the next block.
  out.push_back({"spans of every length to 140 before a run of 0x80 (value byte 0x80)",
                 prefixes_then({0x80, 0x05, 0x80}, 140)});
  out.push_back({"spans of every length to 140 before a run counted 0x80", prefixes_then({0x80, 0x80, 0x11}, 140)});
  out.push_back({"spans of every length to 140 before an escaped 0x80 and a run", prefixes_then({0x80, 0x00, 0x80, 0x02, 0x33}, 140)});
  out.push_back({"random packets", random_packets(600, 7)});
  return out;
}

TEST(RowReader, BlockPathMatchesTheModel) {
  // Row lengths (4 x width) below, around and above 384 bytes, the room a
  // step needs to go unchecked against the row's end, so steps with and
  // without those checks both run, and rows far longer; buffer sizes around
  // the 128 bytes the path needs and the 64 of a block.
  constexpr uint32_t kWidths[] = {1, 3, 4, 9, 70, 95, 96, 97, 300, 1100};
  constexpr uint32_t kBufferSizes[] = {7, 95, 127, 128, 129, 130, 160, 191, 192, 193, 257, 1000, 4096, 65536};
  for (const WindowCase& c : window_cases()) {
    for (uint32_t width : kWidths) {
      const size_t row_length = 4 * size_t{width};
      // Enough rows for every packet and some of the zeros past the data.
      const uint32_t height = static_cast<uint32_t>(decoded_length(c.data) / row_length + 2);
      for (uint32_t size : kBufferSizes) {
        SCOPED_TRACE(std::string(c.name) + ", width " + std::to_string(width) + ", buffer " + std::to_string(size));
        RecordingKernel kernel;
        RasterBuilder b;
        b.size(width, height, 32).with_type(2).with_data(c.data);
        LoadOptions o;
        o.buffer_size = static_cast<int32_t>(size);
        o.bitmap.bits_per_pixel = 32;
        const auto run = tstest::run_load(kernel, b.bytes(), o);
        ASSERT_EQ(run.result, FLT_OK);
        const auto want = tstest::reference_rows(c.data, size, row_length, static_cast<int32_t>(height), true);
        ASSERT_EQ(run.rows, want.rows);
        ASSERT_EQ(pixel_reads(kernel), want.read_results);
      }
    }
  }
}

}  // namespace
