// SPDX-License-Identifier: MIT
// What the benchmarks feed the module: repeatable pixel bytes, synthetic
// images of a known character (flat screenshot-like rows, noise, a mix, a
// photograph), a colormap, the packets of files other programs wrote (read back, decoded
// and counted), and a hash that checks a delivered image byte for byte.
#ifndef TSRASTER_BENCH_RASTER_FILES_H
#define TSRASTER_BENCH_RASTER_FILES_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include <tsraster/sunras.h>

namespace tsbench {

using Bytes = std::vector<uint8_t>;

// splitmix64: a small repeatable generator, good enough for pixel noise.
class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed) {}
  uint64_t next();
  // 0 to bound - 1; bound > 0.
  uint32_t below(uint32_t bound) { return static_cast<uint32_t>(next() % bound); }

 private:
  uint64_t state_;
};

void fill_noise(uint8_t* out, size_t length, uint64_t seed);

// The character of a synthetic 8-bit image, row by row.
enum class Texture {
  kScreenshot,  // flat runs of 32 to 1500 pixels from a few colours, 1 to 3 odd pixels at each edge
  kNoise,       // random bytes; 0x80 kept at about 1 in 4096, otherwise moved to 0x7F
  kMix,         // each row: a noise band over its middle half, screenshot runs elsewhere
};
void fill_texture(Texture texture, uint8_t* image, size_t row_length, size_t rows, uint64_t seed);

// A photograph-like image of `channels` (1 or 3) bytes a pixel, rows one
// after another with no pad (as PGM and PPM hold them): smooth gradients and
// slow waves, overlapping objects with hard edges and gradients of their own,
// noise (slight in smooth objects, about a level in most, several in textured
// ones), and highlights and shadows clipped flat.
void fill_photo(uint8_t* image, size_t width, size_t height, size_t channels, uint64_t seed);

// A Sun Raster header's words, as read back. Files are made with the tests'
// raster builder (tests/support/raster_builder.h).
struct RasterHeader {
  uint32_t width = 0, height = 0, depth = 8, length = 0, type = sunras::RT_STANDARD, map_type = sunras::RMT_NONE,
           map_length = 0;
};
// A 256-entry colormap's three planes: a fixed, non-grey palette.
Bytes colormap_256();

// A Sun Raster file read whole: its header words, colormap and the bytes
// after it. False, with a message, when it is too short or not one.
struct RasterFile {
  RasterHeader header;
  Bytes map;
  Bytes data;
  uint32_t data_offset = 0;
  size_t row_length = 0;  // bytes per row as stored: width x depth bits, rounded up to even
};
bool read_raster(const std::string& path, RasterFile* out, std::string* error);

// The first `length` bytes that byte-run packets expand to, one packet at a
// time, runs carried across rows; bytes past the data are zeros.
Bytes decode_packets(const Bytes& data, size_t length);

// What byte-run packets are made of, up to `length` decoded bytes. A literal
// span is a stretch of bytes other than 0x80 (the row reader copies it in
// one go); 0x80 0x00 packets (escapes) and runs end it.
struct PacketStats {
  uint64_t encoded = 0, decoded = 0;
  uint64_t spans = 0, span_bytes = 0;
  uint64_t spans_by_length[4] = {};  // 1, 2-4, 5-16, > 16 bytes
  uint64_t runs = 0, run_bytes = 0;
  uint64_t runs_by_length[5] = {};   // 2, 3-4, 5-16, 17-64, > 64 bytes
  uint64_t escapes = 0;
  uint64_t packets() const { return spans + runs + escapes; }
};
PacketStats packet_stats(const Bytes& data, uint64_t length);
// A Markdown table of such statistics: its header lines, then one row a file.
std::string packet_stats_header();
std::string packet_stats_row(const std::string& name, const PacketStats& stats);

// Writes the pieces one after another to a new file; aborts on failure.
void write_file(const std::string& path, const std::vector<std::pair<const uint8_t*, size_t>>& pieces);

// Order-dependent 64-bit hash of a byte stream, fed row by row.
uint64_t hash_bytes(uint64_t hash, const uint8_t* bytes, size_t length);
constexpr uint64_t kHashSeed = 0x6A09E667F3BCC908ull;

}  // namespace tsbench

#endif  // TSRASTER_BENCH_RASTER_FILES_H
