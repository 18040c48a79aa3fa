// SPDX-License-Identifier: MIT
// The row reader against its byte-at-a-time model: the same rows and the same
// reads, over a table of buffer sizes and of streams whose packets straddle a
// refill; byte-run packets and runs carried across row ends.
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
  // The result of each read is kept, not the count asked for, so a short read shows as a smaller
  // number and a read at the end of the data as 0.
  std::vector<int32_t> out;
  bool after_alloc = false;
  for (const auto& call : kernel.calls()) {
    // The first allocation marks the border and the flag then stays set. The split holds only
    // while the loader finishes its header reads before it allocates.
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
  // Each turn adds a literal 11, an escaped 80, a literal 22, a packet 80 N V for N + 1 copies of
  // V, and a literal 33. With i = 3 the packet is 80 15 03, 22 copies of 3, longer than a 14-byte
  // stored row. With i = 0 it is 80 00 00, which reads as an escaped 80 and a literal zero.
  for (int i = 0; i < 40; ++i) {
    mixed.insert(mixed.end(), {0x11, 0x80, 0x00, 0x22});
    mixed.insert(mixed.end(), {0x80, static_cast<uint8_t>(i * 7 % 256), static_cast<uint8_t>(i)});
    mixed.push_back(0x33);
  }
  out.push_back({"byte-run: literals, escapes, runs crossing rows", 13, 60, 2, mixed});
  Bytes noisy = tstest::noise(3000, 9);
  out.push_back({"byte-run: noise with its own escapes", 17, 40, 2, tstest::encode_runs(noisy)});
  Bytes long_runs;
  // Twelve packets of 256 bytes decode to 3072, just over the 3000 that 300 rows of 10 need, so
  // the last run is cut by the end of the image.
  for (int i = 0; i < 12; ++i) long_runs.insert(long_runs.end(), {0x80, 0xFF, static_cast<uint8_t>(i)});
  out.push_back({"byte-run: 256-byte runs over 10-byte rows", 10, 300, 2, long_runs});
  out.push_back({"byte-run: data ends inside a packet", 6, 4, 2, Bytes{1, 2, 3, 0x80, 0x05}});
  return out;
}

TEST(RowReader, MatchesTheByteAtATimeModelForEveryBufferSize) {
  for (const Stream& s : streams()) {
    const size_t length = static_cast<size_t>(sunras::row_bytes(8, s.width));
    const bool encoded = s.type == 2;
    // Plain data has no padding when its size is exactly length times height: 63 bytes for 7 x 9,
    // against 72 with pad bytes. The size of byte-run data says nothing about its rows, so those
    // streams count as padded.
    const bool unpadded = !encoded && s.data.size() == length * s.height;
    const size_t row_length = unpadded ? length : static_cast<size_t>(sunras::round_even(length));
    // The sizes around row_length put the buffer edge just before, at and just after a row end.
    // The shortest row in the table is 6 bytes, so row_length - 1 cannot reach zero.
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
      // Equal rows alone would not show when the loader refills. Comparing the read results also
      // pins the number of reads and the size of each.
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
  // Rows in want include the pad byte, so a width of 3 gives 4 bytes. In the case of three whole
  // rows, 80 0D 66 is 14 copies: 12 fill rows 0 to 2, two open row 3, and the literals 01 02
  // complete it.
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
    // Buffers of 1, 2 and 3 bytes split the two- and three-byte packets between refills, while
    // 65536 takes the whole stream in one read. The rows must not depend on which it is.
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
    // A row without bytes is still delivered, so the callback runs once for each of the three
    // rows.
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
  // The two rows need just 8 bytes, yet a third read is expected, because the buffer is refilled
  // once its last byte is taken and not when another byte is wanted.
  EXPECT_EQ(pixel_reads(kernel), (std::vector<int32_t>{4, 4, 0}));
}

TEST(RowReader, TruncatedFileYieldsEveryRowWithZerosPastTheEnd) {
  for (uint32_t type : {1u, 2u}) {
    SCOPED_TRACE(type == 2 ? "byte-run" : "plain");
    RecordingKernel kernel;
    RasterBuilder b;
    // All six bytes are below 0x80, so they are literals in byte-run form too, and both types
    // share one expected result. The image needs 20 bytes, which leaves 14 to be filled with
    // zeros.
    b.size(4, 5, 8).with_type(type).with_data({1, 2, 3, 4, 5, 6});  // rows 0 and part of 1
    LoadOptions o;
    o.buffer_size = 3;  // the short read lands in a buffer that held data before
    const auto run = tstest::run_load(kernel, b.bytes(), o);
    EXPECT_EQ(run.result, FLT_OK);
    EXPECT_EQ(run.rows, (std::vector<Bytes>{{1, 2, 3, 4}, {5, 6, 0, 0}, Bytes(4, 0), Bytes(4, 0), Bytes(4, 0)}))
        << "no stale buffer bytes and no heap contents";
  }
}

}  // namespace
