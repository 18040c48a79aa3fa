// SPDX-License-Identifier: MIT
// fltInfo: what it reads, what it writes, and the record left untouched on
// both failures. Also DllMain.
#include <string.h>

#include <gtest/gtest.h>

#include <tsraster/filter.h>
#include <tsraster/kernel.h>
#include "tests/support/harness.h"

using tstest::Bytes;
using tstest::Op;
using tstest::RasterBuilder;
using tstest::RecordingKernel;

namespace {

// Feeds fltInfo headers that are built with RasterBuilder, or cut and altered from one, out of
// files held by a RecordingKernel, and checks the result code and the record that come back. Most
// tests go through run_probe; the one that needs the handle itself builds the request by hand. A
// record pre-filled with one byte value shows which bytes the probe left alone, and the kernel's
// call log shows how the file was read. DllMain gets one test at the end.
FileInfoRecord filled_with(uint8_t byte) {
  FileInfoRecord r;
  memset(&r, byte, sizeof r);
  return r;
}

// What the probe reads from each header word into the record: the low half
// of width, height and depth, the deep flag above 8 bits, the image size in
// 32-bit words, and the compression name of the type word.
struct FieldCase {
  const char* name;
  uint32_t width, height, depth, type_word;
  int32_t want_width, want_height, want_depth, want_deep;
  uint32_t want_size;
  const char* want_compression;
};
// The wanted size is a row rounded up to whole 32-bit words, times the height. For 5 x 1 x 8, 40
// bits take two words, so 8 bytes; 300 pixels of 24 bits are exactly 900 bytes and need no
// padding. At 65535 x 65535 x 8 a row pads to 65536 bytes and the product, 4294901760, still fits
// in 32 bits. At 32 bits a pixel it no longer fits, so the maximum is expected.
constexpr FieldCase kFields[] = {
    {"300 x 200 x 24, byte-encoded", 300, 200, 24, 2, 300, 200, 24, 1, 900u * 200u, "Run Length"},
    {"1x1x1", 1, 1, 1, 1, 1, 1, 1, 0, 4, "None"},
    {"depth 8 is not deep", 5, 1, 8, 1, 5, 1, 8, 0, 8, "None"},
    {"depth 9 is deep", 1, 1, 9, 1, 1, 1, 9, 1, 4, "None"},
    {"depth 16 reported without complaint", 2, 2, 16, 1, 2, 2, 16, 1, 8, "None"},
    {"depth 0 and width 0", 0, 3, 0, 1, 0, 3, 0, 0, 0, "None"},
    {"width 00 01 00 10 reads as 16", 0x00010010, 1, 8, 1, 16, 1, 8, 0, 16, "None"},
    {"high halves of every word ignored", 0xFFFF0002, 0xABCD0003, 0x12340020, 1, 2, 3, 32, 1, 24, "None"},
    {"65535 x 65535 x 8 still fits", 65535, 65535, 8, 1, 65535, 65535, 8, 0, 65536u * 65535u, "None"},
    {"65535 x 65535 x 32 saturates", 65535, 65535, 32, 1, 65535, 65535, 32, 1, 0xFFFFFFFFu, "None"},
    {"type old: no compression", 1, 1, 8, 0, 1, 1, 8, 0, 4, "None"},
    {"type standard: no compression", 1, 1, 8, 1, 1, 1, 8, 0, 4, "None"},
    {"type byte-encoded: run length", 1, 1, 8, 2, 1, 1, 8, 0, 4, "Run Length"},
    {"type RGB: no compression", 1, 1, 8, 3, 1, 1, 8, 0, 4, "None"},
    {"type TIFF with high half set: 00 01 00 04", 1, 1, 8, 0x00010004, 1, 1, 8, 0, 4, "Embedded TIFF"},
    {"type IFF", 1, 1, 8, 5, 1, 1, 8, 0, 4, "Embedded IFF"},
    {"unknown type 6: no compression", 1, 1, 8, 6, 1, 1, 8, 0, 4, "None"},
    {"unknown type 0xFFFF: no compression", 1, 1, 8, 0xFFFF, 1, 1, 8, 0, 4, "None"},
};

TEST(Probe, HeaderFieldsImageSizeAndCompressionName) {
  for (const auto& c : kFields) {
    SCOPED_TRACE(c.name);
    RecordingKernel kernel;
    RasterBuilder b;
    b.size(c.width, c.height, c.depth).with_type(c.type_word);
    kernel.add_file("f", b.bytes());
    const auto run = tstest::run_probe(kernel, "f");
    // A fatal check, which ends the whole test: the fields of a refused header mean nothing, and
    // the cases after it do not run.
    ASSERT_EQ(run.result, FLT_OK);
    EXPECT_EQ(run.info.format_id, FORMAT_ID_SUN_RASTER);
    EXPECT_EQ(run.info.width, c.want_width);
    EXPECT_EQ(run.info.height, c.want_height);
    EXPECT_EQ(run.info.bits_per_pixel, c.want_depth);
    EXPECT_EQ(run.info.deep_pixels, c.want_deep);
    EXPECT_EQ(run.info.image_size, c.want_size);
    EXPECT_STREQ(run.info.compression_name, c.want_compression);
  }
}

// Only the named fields are written: the host's bytes and those after the
// name's terminating zero keep their contents; the header's first 30 bytes
// are read from the start.
TEST(Probe, WritesOnlyTheNamedFieldsAndReads30Bytes) {
  RecordingKernel kernel;
  RasterBuilder b;
  b.size(300, 200, 24).with_type(2);
  kernel.add_file("f", b.bytes());
  const FileInfoRecord before = filled_with(0xCC);
  const auto run = tstest::run_probe(kernel, "f", before);
  ASSERT_EQ(run.result, FLT_OK);
  const auto* have = reinterpret_cast<const uint8_t*>(&run.info);
  // "Run Length" and its zero take 11 bytes from offset 40, so byte 51 is the first one after the
  // name and must still hold the fill. The other offsets sample the bytes that belong to the host.
  for (size_t i : {4u, 19u, 32u, 35u, 40u + 11u, 63u}) EXPECT_EQ(have[i], 0xCC) << "byte " << i;
  EXPECT_EQ(kernel.trace(), (std::vector<std::string>{"seek(3, 0, 0) = 0", "read(3, 30) = 30"}));
}

struct FailCase {
  const char* name;
  Bytes file;
  int32_t want;
};

TEST(Probe, FailuresLeaveRecordUntouched) {
  Bytes good = RasterBuilder().size(4, 4, 8).bytes();
  Bytes swapped = good;
  // Only the four magic bytes are reversed. The rest of the header stays good, so a refusal can
  // come from the magic alone.
  for (int i = 0; i < 4; ++i) swapped[i] = good[3 - i];
  Bytes bad_last = good;
  tstest::patch(bad_last, 3, 0x95, 0x94);
  const FailCase cases[] = {
      {"29 bytes: short read", Bytes(good.begin(), good.begin() + 29), FLT_ERR_READ},
      {"empty file", Bytes{}, FLT_ERR_READ},
      {"magic in the other byte order", swapped, FLT_ERR_FORMAT},
      {"last magic byte differs", bad_last, FLT_ERR_FORMAT},
      {"30 bytes of zeros", Bytes(30, 0), FLT_ERR_FORMAT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingKernel kernel;
    kernel.add_file("f", c.file);
    const FileInfoRecord before = filled_with(0x5A);
    const auto run = tstest::run_probe(kernel, "f", before);
    EXPECT_EQ(run.result, c.want);
    // Compares the whole record, not single fields, so a probe that filled part of it before
    // failing would show.
    EXPECT_EQ(memcmp(&run.info, &before, sizeof before), 0) << "record changed";
  }
}

TEST(Probe, ExactlyThirtyBytesPassAndPositionDoesNotMatter) {
  RecordingKernel kernel;
  Bytes file = RasterBuilder().size(7, 1, 1).bytes();
  // Two bytes short of the 32-byte header, but just what the probe reads; the 29-byte case above
  // is the failing neighbour.
  file.resize(30);
  kernel.add_file("f", file);
  ProbeRequest request{};
  FileInfoRecord info{};
  request.file = kernel.open_for_test("f");
  request.file_info = &info;
  krnSeek(request.file, 17, 0);  // the host left the file anywhere
  // Drops the test's own open and seek from the log, so that what is counted below comes from the
  // probe.
  kernel.clear_calls();
  EXPECT_EQ(fltInfo(&request), FLT_OK);
  EXPECT_EQ(info.width, 7);
  // A seek by 0 from the current position moves nothing and returns where the file stands.
  EXPECT_EQ(krnSeek(request.file, 0, 1), 30) << "left after the 30 bytes read";
  EXPECT_EQ(kernel.count(Op::Close), 0) << "the host's handle stays open";
  EXPECT_TRUE(kernel.misuse().empty());
}

TEST(DllMain, ReturnsTrueForEveryReason) {
  // Windows defines the reasons 0 to 3; 77 stands for a value outside them.
  for (uint32_t reason : {0u, 1u, 2u, 3u, 77u}) EXPECT_EQ(DllMain(nullptr, reason, nullptr), 1) << "reason " << reason;
}

}  // namespace
