// SPDX-License-Identifier: MIT
// The format's facts in <tsraster/sunras.h>: the magic, row lengths, header
// fields, the probe's image size; the magic and the depths as the module's
// writers and readers use them.
#include <string>

#include <gtest/gtest.h>

#include <tsraster/filter.h>
#include <tsraster/sunras.h>
#include "tests/support/harness.h"

using tstest::Bytes;

namespace {

// The magic as other programs store it, most significant byte first.
constexpr uint8_t kStoredMagic[] = {0x59, 0xA6, 0x6A, 0x95};

// The magic the writers store (the module's save, fill_header for the rest)
// is the one other programs store, and the one the probe recognises; a file
// with any one of its bytes changed is not recognised.
TEST(Layout, MagicWrittenIsTheMagicRecognised) {
  tstest::RecordingKernel saving;
  tstest::SaveOptions o;
  o.width = 2;
  o.height = 1;
  o.rows = {Bytes{1, 2}};
  ASSERT_EQ(tstest::run_save(saving, o).result, FLT_OK);
  const Bytes saved = saving.file("out.ras");
  Bytes filled(sunras::kHeaderSize);
  sunras::HeaderFields fields;
  fields.width = 2;
  fields.height = 1;
  fields.depth = 8;
  sunras::fill_header(filled.data(), fields);
  for (const auto& [writer, file] : {std::pair<const char*, Bytes>{"the module's save", saved},
                                     std::pair<const char*, Bytes>{"fill_header", filled}}) {
    SCOPED_TRACE(writer);
    ASSERT_GE(file.size(), 30u);
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 4), Bytes(std::begin(kStoredMagic), std::end(kStoredMagic)))
        << "the stored magic";
    tstest::RecordingKernel kernel;
    kernel.add_file("f", file);
    EXPECT_EQ(tstest::run_probe(kernel, "f").result, FLT_OK) << "the probe does not recognise the writer's file";
    for (size_t i = 0; i < 4; ++i) {
      SCOPED_TRACE("magic byte " + std::to_string(i) + " changed");
      Bytes damaged = file;
      tstest::patch(damaged, sunras::kMagicOffset + i, kStoredMagic[i], uint8_t(kStoredMagic[i] ^ 0x01));
      tstest::RecordingKernel other;
      other.add_file("f", damaged);
      EXPECT_EQ(tstest::run_probe(other, "f").result, FLT_ERR_FORMAT);
    }
  }
}

struct PaddedRowCase {
  const char* name;
  int32_t depth;
  uint64_t width, want;
};
constexpr PaddedRowCase kPaddedRows[] = {
    {"1 bit, 1 px: one byte plus pad", 1, 1, 2},
    {"1 bit, 17 px: three bytes plus pad", 1, 17, 4},
    {"1 bit, 16 px: two bytes, already even", 1, 16, 2},
    {"4 bit, 3 px: two bytes, already even", 4, 3, 2},
    {"4 bit, 5 px: three bytes plus pad", 4, 5, 4},
    {"8 bit, 5 px: five bytes plus pad", 8, 5, 6},
    {"24 bit, 1 px: three bytes plus pad", 24, 1, 4},
    {"24 bit, 3 px: nine bytes plus pad", 24, 3, 10},
    {"32 bit, 1 px: four bytes", 32, 1, 4},
    {"any depth, 0 px: empty row", 8, 0, 0},
    {"32 bit, widest int32 width: no 32-bit wrap", 32, 0x7FFFFFFF, 0x1FFFFFFFCull},
    {"unsupported depth 16: no row length", 16, 5, 0},
};

TEST(Layout, PaddedRowBytes) {
  for (const auto& c : kPaddedRows) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sunras::padded_row_bytes(c.depth, c.width), c.want);
  }
}

// Each supported depth saves and its file loads back, row for row, through
// the module; every other depth is refused by the save before any callback
// (and by the load: HostileDepth.EveryDepthFrom0To64And65535).
TEST(Layout, SupportedDepthsSaveAndLoadOthersAreRefused) {
  for (int32_t depth = -1; depth <= 65; ++depth) {
    const bool supported = depth == 1 || depth == 4 || depth == 8 || depth == 24 || depth == 32;
    SCOPED_TRACE("depth " + std::to_string(depth) + (supported ? ": must save and load" : ": must be refused"));
    tstest::RecordingKernel kernel;
    tstest::SaveOptions o;
    o.depth = depth;
    o.width = 3;
    o.height = 2;
    const size_t row_length = supported ? size_t(sunras::padded_row_bytes(depth, 3)) : 2;
    o.rows = {tstest::noise(row_length, 1), tstest::noise(row_length, 2)};
    const auto save = tstest::run_save(kernel, o);
    if (!supported) {
      EXPECT_EQ(save.result, FLT_ERR_BITS_PER_PIXEL);
      EXPECT_TRUE(kernel.calls().empty()) << "no callback, no file";
      continue;
    }
    ASSERT_EQ(save.result, FLT_OK);
    tstest::RecordingKernel reading;
    tstest::LoadOptions l;
    l.bitmap.bits_per_pixel = depth;
    const auto load = tstest::run_load(reading, kernel.file("out.ras"), l);
    EXPECT_EQ(load.result, FLT_OK);
    EXPECT_EQ(load.rows, o.rows);
  }
}

TEST(Layout, HeaderFieldReadsLowHalfOnly) {
  const uint8_t word[] = {0x00, 0x01, 0x00, 0x10, 0xFF, 0xFF, 0x12, 0x34};
  EXPECT_EQ(sunras::header_field(word, 0), 16u) << "00 01 00 10 reads as 16";
  EXPECT_EQ(sunras::header_field(word, 4), 0x1234u) << "high half ignored";
}

struct ImageSizeCase {
  const char* name;
  uint32_t width, depth, height, want;
};
constexpr ImageSizeCase kImageSizes[] = {
    {"1x1 at 1 bit: one 32-bit word", 1, 1, 1, 4},
    {"3x2 at 24 bits: 12 bytes a row", 3, 24, 2, 24},
    {"5x1 at 8 bits: rounded to 8", 5, 8, 1, 8},
    {"width 0", 0, 8, 100, 0},
    {"65535x65535 at 8 bits still fits", 65535, 8, 65535, 65536u * 65535u},
    {"65535x65535 at 32 bits saturates", 65535, 32, 65535, 0xFFFFFFFFu},
    {"65535x65535 at depth 65535 saturates", 65535, 65535, 65535, 0xFFFFFFFFu},
};

TEST(Layout, AlignedImageSize) {
  for (const auto& c : kImageSizes) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sunras::aligned_image_size(c.width, c.depth, c.height), c.want);
  }
}

}  // namespace
