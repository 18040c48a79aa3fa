// SPDX-License-Identifier: MIT
// sunras.h - the Sun Raster file format: magic, header offsets, type and
// colormap codes, the byte-run escape, and the row and padding arithmetic.
// The one statement of the format's facts, for the codec, the host library,
// the tool, the tests, fuzz targets and benchmarks. C++ (constexpr).
#ifndef TSRASTER_SUNRAS_H
#define TSRASTER_SUNRAS_H

#include <stdint.h>

namespace sunras {

// File: a 32-byte header of eight big-endian words, then ras_maplength bytes
// of colormap, then the pixel rows, top row first.
constexpr uint32_t RAS_MAGIC = 0x59A66A95u;
constexpr uint8_t kMagicBytes[4] = {0x59, 0xA6, 0x6A, 0x95};
constexpr uint32_t kHeaderSize = 32;

// Offsets of the header words.
constexpr uint32_t kMagicOffset = 0;
constexpr uint32_t kWidthOffset = 4;
constexpr uint32_t kHeightOffset = 8;
constexpr uint32_t kDepthOffset = 12;
constexpr uint32_t kLengthOffset = 16;
constexpr uint32_t kTypeOffset = 20;
constexpr uint32_t kMapTypeOffset = 24;
constexpr uint32_t kMapLengthOffset = 28;

// ras_type codes.
constexpr uint32_t RT_OLD = 0;
constexpr uint32_t RT_STANDARD = 1;
constexpr uint32_t RT_BYTE_ENCODED = 2;
constexpr uint32_t RT_FORMAT_RGB = 3;
constexpr uint32_t RT_FORMAT_TIFF = 4;
constexpr uint32_t RT_FORMAT_IFF = 5;

// ras_maptype codes.
constexpr uint32_t RMT_NONE = 0;
constexpr uint32_t RMT_EQUAL_RGB = 1;
constexpr uint32_t RMT_RAW = 2;

// The largest width or height a header can hold: its fields keep 16 bits.
constexpr int32_t kMaxDimension = 65535;

// A colormap holds at most 256 entries of three planes.
constexpr uint32_t kMaxColors = 256;
constexpr uint32_t kColormapStorage = 3 * kMaxColors;

// Byte-run packets: b (b != 0x80) is b; 0x80 0x00 is one 0x80; 0x80 N V with
// N from 1 to 255 is N + 1 bytes of V. The longest packet is 3 bytes.
constexpr uint8_t kEscape = 0x80;
constexpr uint32_t kMaxPacketBytes = 3;

// The value of a header field: only its low 16 bits count, the word's third
// byte times 256 plus its fourth. `field` is the word's offset.
constexpr uint32_t header_field(const uint8_t* header, uint32_t field) {
  return uint32_t{header[field + 2]} * 256u + header[field + 3];
}

// Depths that have a row length.
constexpr bool supported_depth(int32_t depth) {
  return depth == 1 || depth == 4 || depth == 8 || depth == 24 || depth == 32;
}

// Bytes of one stored row before the pad byte. `width` is at most 2^31 - 1,
// so 4 * width fits in 64 bits with room to spare. 0 for an unsupported depth.
constexpr uint64_t row_bytes(int32_t depth, uint64_t width) {
  switch (depth) {
    case 1: return (width + 7) / 8;
    case 4: return (width + 1) / 2;
    case 8: return width;
    case 24: return 3 * width;
    case 32: return 4 * width;
    default: return 0;
  }
}

// A length rounded up to an even count, as the format pads each row.
constexpr uint64_t round_even(uint64_t length) { return (length + 1) / 2 * 2; }

// Bytes of one stored row including its pad byte.
constexpr uint64_t padded_row_bytes(int32_t depth, uint64_t width) {
  return round_even(row_bytes(depth, width));
}

// The probe's image size: each row's bits rounded up to 32, as bytes, times
// the rows. Width and depth are below 65536, so width * depth + 31 fits in 32
// bits; the product with the height may not and saturates to 0xFFFFFFFF.
constexpr uint32_t aligned_image_size(uint32_t width, uint32_t depth, uint32_t height) {
  const uint64_t row = ((uint64_t{width} * depth + 31) >> 3) & ~uint64_t{3};
  const uint64_t size = row * height;
  return size > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(size);
}

}  // namespace sunras

#endif  // TSRASTER_SUNRAS_H
