// SPDX-License-Identifier: MIT
// Sample images made from code: Sun Raster files through the raster builder
// (so a test controls every header field, the padding and the byte-run
// packets), netpbm files, and PNG files through libpng. Used by the
// tsras_samples program (the demo's images) and by the host's and the
// tool's tests.
#ifndef TSRASTER_TESTS_SUPPORT_SAMPLES_H
#define TSRASTER_TESTS_SUPPORT_SAMPLES_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

#include <tsraster/sunras.h>

namespace tsras_samples {

using Bytes = std::vector<uint8_t>;

struct Color {
  uint8_t r = 0, g = 0, b = 0;
};

// ---- Sun Raster -------------------------------------------------------------------

struct RasHeader {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t depth = 8;
  uint32_t type = sunras::RT_STANDARD;  // any code; RT_BYTE_ENCODED rows are packed
  uint32_t map_type = sunras::RMT_NONE;
  Bytes colormap;             // the map bytes as stored (see colormap_planes)
  bool padded = true;         // rows carry their pad byte (always, when encoded)
};
// A header of that size, depth and type, without colormap, rows padded.
inline RasHeader header(uint32_t width, uint32_t height, uint32_t depth, uint32_t type = sunras::RT_STANDARD) {
  RasHeader h;
  h.width = width;
  h.height = height;
  h.depth = depth;
  h.type = type;
  return h;
}

// Pixel bytes of one row before the pad byte.
size_t row_bytes(uint32_t depth, uint32_t width);
// Red plane, green plane, blue plane.
Bytes colormap_planes(const std::vector<Color>& colors);
// The 32 header bytes; ras_length is the stored pixel data size.
Bytes header_bytes(const RasHeader& header, uint32_t data_length);
// Byte-run packets for `data` (escape 0x80; runs of up to 256 bytes).
Bytes encode_runs(const uint8_t* data, size_t size);

// A whole file in memory: header, colormap, rows (padded, plain or encoded).
Bytes ras_bytes(const RasHeader& header, const std::vector<Bytes>& rows);

// A file written row by row, for images too large to hold.
class RasWriter {
 public:
  bool open(const std::string& path, const RasHeader& header);
  bool write_row(const uint8_t* pixels);  // row_bytes(depth, width) bytes
  bool close();
  ~RasWriter();

 private:
  FILE* file_ = nullptr;
  RasHeader header_;
  Bytes row_;
};

// ---- Pixel patterns -----------------------------------------------------------------

// A deterministic row of `depth`-bit pixels (packed from the top bit) whose
// values vary along x and y; for depths up to 8 the values stay below
// `colors` (when it is above 0).
Bytes pattern_row(uint32_t depth, uint32_t width, uint32_t y, uint32_t colors = 0);
std::vector<Bytes> pattern_rows(uint32_t depth, uint32_t width, uint32_t height, uint32_t colors = 0);
// A palette of `count` distinct colours.
std::vector<Color> palette(uint32_t count);

// ---- netpbm and PNG -------------------------------------------------------------------

// A netpbm file. `type` '1' to '7'; `samples` holds for raw types the raster
// as stored, for plain types one value per sample (PBM: 0 or 1 per pixel).
// `tuple_type` is for PAM only.
Bytes pnm_bytes(char type, uint32_t width, uint32_t height, uint32_t depth, uint32_t maxval, const Bytes& samples,
                const std::string& tuple_type = "");

// A PNG of libpng colour type and bit depth, rows as stored. `alpha` gives
// tRNS entries for a palette.
struct PngImage {
  uint32_t width = 0, height = 0;
  int color_type = 2;  // PNG_COLOR_TYPE_*
  int bit_depth = 8;
  std::vector<Color> palette;
  Bytes alpha;
  bool interlaced = false;
  std::vector<Bytes> rows;
};
bool write_png(const std::string& path, const PngImage& image);

bool write_file(const std::string& path, const Bytes& bytes);
Bytes read_file(const std::string& path);

}  // namespace tsras_samples

#endif  // TSRASTER_TESTS_SUPPORT_SAMPLES_H
