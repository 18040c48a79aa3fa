// SPDX-License-Identifier: MIT
// The format's facts in <tsraster/sunras.h>: the magic, row lengths, header
// fields, the probe's image size.
#include <gtest/gtest.h>

#include <tsraster/sunras.h>

namespace {

// Everything else takes the magic from the header by name; its value and its
// byte spelling are pinned here.
TEST(Layout, MagicIsTheBigEndianWord) {
  EXPECT_EQ(sunras::RAS_MAGIC, 0x59A66A95u);
  uint32_t word = 0;
  for (uint8_t byte : sunras::kMagicBytes) word = word << 8 | byte;
  EXPECT_EQ(word, sunras::RAS_MAGIC) << "kMagicBytes spells RAS_MAGIC most significant byte first";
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

TEST(Layout, SupportedDepths) {
  for (int32_t depth = -1; depth <= 65; ++depth) {
    const bool want = depth == 1 || depth == 4 || depth == 8 || depth == 24 || depth == 32;
    EXPECT_EQ(sunras::supported_depth(depth), want) << "depth " << depth;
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
