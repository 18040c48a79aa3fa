// SPDX-License-Identifier: MIT
// sunras.h - the Sun Raster file format: magic, header offsets, type and
// colormap codes, the byte-run escape, and the row and padding arithmetic.
// The one statement of the format's facts, for the codec, the host library,
// the tool, the tests, fuzz targets and benchmarks. C++ (constexpr).
#ifndef TSRASTER_SUNRAS_H
#define TSRASTER_SUNRAS_H

#include <stddef.h>
#include <stdint.h>

namespace sunras {

// File: a 32-byte header of eight big-endian words, then ras_maplength bytes
// of colormap, then the pixel rows, top row first.
constexpr uint32_t RAS_MAGIC = 0x59A66A95u;
// The magic as the file stores it, most significant byte first.
constexpr uint8_t kMagicBytes[4] = {static_cast<uint8_t>(RAS_MAGIC >> 24), static_cast<uint8_t>(RAS_MAGIC >> 16),
                                    static_cast<uint8_t>(RAS_MAGIC >> 8), static_cast<uint8_t>(RAS_MAGIC)};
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

// An RMT_EQUAL_RGB colormap of n entries is three planes of n bytes, red,
// green, then blue: plane p holds entry i's byte at map offset p * n + i.
constexpr uint64_t plane_offset(uint32_t plane, uint32_t n) { return uint64_t{plane} * n; }

// Stores `n` colours (any type with red, green and blue bytes) as the three
// planes at `map`, which holds 3 * n bytes.
template <typename Entry>
void put_colormap(uint8_t* map, const Entry* entries, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    map[plane_offset(0, n) + i] = entries[i].red;
    map[plane_offset(1, n) + i] = entries[i].green;
    map[plane_offset(2, n) + i] = entries[i].blue;
  }
}

// Takes the first `count` entries (count <= n) of the planes of n entries
// at `map`.
template <typename Entry>
void get_colormap(const uint8_t* map, uint32_t n, Entry* entries, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    entries[i].red = map[plane_offset(0, n) + i];
    entries[i].green = map[plane_offset(1, n) + i];
    entries[i].blue = map[plane_offset(2, n) + i];
  }
}

// Byte-run packets: b (b != 0x80) is b; 0x80 0x00 is one 0x80; 0x80 N V with
// N from 1 to 255 is N + 1 bytes of V. The longest packet is 3 bytes.
constexpr uint8_t kEscape = 0x80;
constexpr uint32_t kMaxPacketBytes = 3;

// The value of a header field: only its low 16 bits count, the word's third
// byte times 256 plus its fourth. `field` is the word's offset.
constexpr uint32_t header_field(const uint8_t* header, uint32_t field) {
  return uint32_t{header[field + 2]} * 256u + header[field + 3];
}

// The largest header word header_field() reads as the file states it; a word
// above it reads as another value.
constexpr uint32_t kFieldMax = 0xFFFF;

// A whole header word (ras_length is read whole), big-endian.
constexpr uint32_t header_word(const uint8_t* header, uint32_t field) {
  return uint32_t{header[field]} << 24 | uint32_t{header[field + 1]} << 16 | uint32_t{header[field + 2]} << 8 |
         header[field + 3];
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

// Whether stored rows lack the pad byte: they do exactly when the data after
// the colormap (`data_bytes`, negative where the file ends inside the
// colormap) is `height` unpadded rows of `row_bytes` long. Byte-run data is
// always padded.
constexpr bool rows_unpadded(int64_t data_bytes, uint64_t row_bytes, uint64_t height) {
  return data_bytes >= 0 && static_cast<uint64_t>(data_bytes) == row_bytes * height;
}

// The probe's image size: each row's bits rounded up to 32, as bytes, times
// the rows. Width and depth are below 65536, so width * depth + 31 fits in 32
// bits; the product with the height may not and saturates to 0xFFFFFFFF.
constexpr uint32_t aligned_image_size(uint32_t width, uint32_t depth, uint32_t height) {
  const uint64_t row = ((uint64_t{width} * depth + 31) >> 3) & ~uint64_t{3};
  const uint64_t size = row * height;
  return size > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(size);
}

// ---- Writing ------------------------------------------------------------------

// The header a writer stores. Width, height and depth are at most 65535 (the
// fields keep 16 bits); `length` is the pixel data's stored size, saturated
// by the writer where 32 bits cannot hold it.
struct HeaderFields {
  uint32_t width = 0, height = 0, depth = 0;
  uint32_t length = 0;
  uint32_t type = RT_STANDARD;
  uint32_t map_type = RMT_NONE;
  uint32_t map_length = 0;
};

// A big-endian word at `at`.
constexpr void put_word(uint8_t* at, uint32_t value) {
  at[0] = static_cast<uint8_t>(value >> 24);
  at[1] = static_cast<uint8_t>(value >> 16);
  at[2] = static_cast<uint8_t>(value >> 8);
  at[3] = static_cast<uint8_t>(value);
}

// Fills the kHeaderSize bytes at `header`: the magic, then the seven fields
// as whole words. Every writer of files (the module's saver, the byte-run
// writer) stores its header through this.
constexpr void fill_header(uint8_t* header, const HeaderFields& fields) {
  put_word(header + kMagicOffset, RAS_MAGIC);
  put_word(header + kWidthOffset, fields.width);
  put_word(header + kHeightOffset, fields.height);
  put_word(header + kDepthOffset, fields.depth);
  put_word(header + kLengthOffset, fields.length);
  put_word(header + kTypeOffset, fields.type);
  put_word(header + kMapTypeOffset, fields.map_type);
  put_word(header + kMapLengthOffset, fields.map_length);
}

// The most bytes encode_row writes for `length` stored bytes: a literal 0x80
// costs two (0x80 0x00), any other byte at most one.
constexpr uint64_t max_encoded_bytes(uint64_t length) { return 2 * length; }

// Byte-run packets for one row's stored bytes (`length` of them, the pad byte
// included), written to `out`, which holds max_encoded_bytes(length) bytes;
// returns the count written. Runs of three or more equal bytes become
// 0x80 N V (N + 1 bytes of V, at most 256 a packet), and so does a pair of
// 0x80 bytes (three bytes instead of four); anything else stays literal, 0x80
// as 0x80 0x00. No run crosses the row's end, so a reader that decodes row by
// row (and resets at each row) reads the same file as one that decodes the
// data as one stream.
inline size_t encode_row(const uint8_t* row, size_t length, uint8_t* out) {
  size_t written = 0;
  size_t at = 0;
  while (at < length) {
    const uint8_t value = row[at];
    size_t run = 1;
    while (at + run < length && run < 256 && row[at + run] == value) ++run;
    if (run >= 3 || (run == 2 && value == kEscape)) {
      out[written++] = kEscape;
      out[written++] = static_cast<uint8_t>(run - 1);
      out[written++] = value;
    } else {
      for (size_t k = 0; k < run; ++k) {
        out[written++] = value;
        if (value == kEscape) out[written++] = 0;
      }
    }
    at += run;
  }
  return written;
}

}  // namespace sunras

#endif  // TSRASTER_SUNRAS_H
