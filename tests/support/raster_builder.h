// SPDX-License-Identifier: MIT
// Sun Raster bytes made in code: header words, colormap, raw pixel bytes or
// packets, and a one-byte patch for damaged variants.
#ifndef TSRASTER_TESTS_RASTER_BUILDER_H
#define TSRASTER_TESTS_RASTER_BUILDER_H

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <vector>

#include <tsraster/sunras.h>

namespace tstest {

using Bytes = std::vector<uint8_t>;

struct RasterBuilder {
  // Whole 32-bit words, so tests can set the high halves too.
  uint32_t magic = sunras::RAS_MAGIC;
  uint32_t width = 0, height = 0, depth = 8, length = 0, type = sunras::RT_STANDARD, map_type = sunras::RMT_NONE;
  int64_t map_length = -1;  // -1: the colormap's size
  Bytes colormap;           // the map bytes as stored (three planes)
  Bytes data;               // pixel data as stored (rows or packets)

  RasterBuilder& size(uint32_t w, uint32_t h, uint32_t d) { width = w; height = h; depth = d; return *this; }
  RasterBuilder& with_type(uint32_t t) { type = t; return *this; }
  RasterBuilder& with_map(uint32_t mt, Bytes map) { map_type = mt; colormap = std::move(map); return *this; }
  RasterBuilder& with_map_length(int64_t n) { map_length = n; return *this; }
  RasterBuilder& with_data(Bytes d) { data = std::move(d); return *this; }

  Bytes bytes() const;
};

// Byte-run packets of `decoded` as one stream: the format layer's row
// encoder over all of it, so runs may cross row ends.
Bytes encode_runs(const Bytes& decoded);

// The stored three planes of a colormap of (r, g, b) entries.
Bytes colormap_planes(const std::vector<std::array<uint8_t, 3>>& rgb);

// Sets bytes[offset] to `to` after checking that it holds `from`.
void patch(Bytes& bytes, size_t offset, uint8_t from, uint8_t to);

// n bytes of a repeatable pseudo-random sequence.
Bytes noise(size_t n, uint32_t seed);

// The eight header words of a Sun Raster file, whole; empty when shorter
// than a header.
std::vector<uint32_t> ras_header(const Bytes& file);

}  // namespace tstest

#endif  // TSRASTER_TESTS_RASTER_BUILDER_H
