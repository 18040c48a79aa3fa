// SPDX-License-Identifier: MIT
// The tool's pixel model: one description of a row layout that every reader
// produces and every writer accepts, and the row kernels that convert between
// layouts. A conversion is planned once per image as a short list of steps;
// rows then run through plain loops and tables, with no per-pixel dispatch
// and no allocation.
#ifndef TSRASTER_TOOLS_TSRAS_PIXELS_H
#define TSRASTER_TOOLS_TSRAS_PIXELS_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace tsras_tool {

// How a row stores its pixels. Samples of fewer than 8 bits are packed from
// the most significant bit; 16-bit samples are big-endian (as in PNG and
// netpbm). Colour channels are always in the order R, G, B, then alpha.
enum class Kind : uint8_t { Palette, Gray, GrayAlpha, Rgb, Rgba };

struct Rgba {
  uint8_t r = 0, g = 0, b = 0, a = 255;
  friend bool operator==(const Rgba& x, const Rgba& y) { return x.r == y.r && x.g == y.g && x.b == y.b && x.a == y.a; }
};

struct ImageSpec {
  uint32_t width = 0;
  uint32_t height = 0;
  Kind kind = Kind::Rgb;
  uint32_t bits = 8;            // per sample. Palette: 1, 2, 4, 8; Gray: also 16; others: 8, 16
  std::vector<Rgba> palette;    // Palette only, at most 256 entries
  // Whether every index is below palette.size(). Sun Raster files may hold
  // indices past their colormap; those read as opaque black.
  bool indices_bounded = true;

  uint32_t channels() const;
  size_t row_bytes() const { return (size_t{width} * channels() * bits + 7) / 8; }
  bool has_alpha() const;
  // Palette entry i, with the black that indices past the palette read as.
  Rgba entry(size_t i) const { return i < palette.size() ? palette[i] : Rgba{0, 0, 0, 255}; }
  // Entries a pixel can reach: 2^bits, or the palette's size when bounded.
  size_t reachable() const;
};

// "8-bit palette of 17 colours", "16-bit RGB", "1-bit grey".
std::string describe(const ImageSpec& shape);

// Gray from a palette that is exactly the grey ramp of its depth (entry i is
// i * 255 / (2^bits - 1), all 2^bits entries, opaque): the same pixels read
// as grey levels, with no step needed. Other shapes come back unchanged.
ImageSpec gray_if_ramp(const ImageSpec& shape);

// Every reachable entry is opaque black or white.
bool is_bilevel_palette(const ImageSpec& shape);
// Every reachable entry has r == g == b.
bool is_grey_palette(const ImageSpec& shape);

// ---- Row pipelines ----------------------------------------------------------

class RowPipeline {
 public:
  // Steps, applied in the order added, for rows of `width` pixels.
  // Inverts every bit of a packed 1-bit row (clearing the bits past the last
  // pixel).
  void invert_bits();
  // Packed `bits`-bit samples to one byte each, through `map` (2^bits values).
  void unpack(uint32_t bits, const std::vector<uint8_t>& map);
  // One byte per pixel to packed `bits`-bit samples (values masked to fit).
  void pack(uint32_t bits);
  // One byte per pixel to `out_bytes` (1 to 4) bytes through a 256-entry table.
  void lookup(uint32_t out_bytes, const std::vector<uint8_t>& table);  // table: 256 * out_bytes bytes
  // Pixels of `in_bytes` to pixels of `out_bytes` bytes (each at most 8):
  // output byte j is input byte source[j], or fill[j] where source[j] < 0.
  void shuffle(uint32_t in_bytes, uint32_t out_bytes, const std::vector<int>& source, const std::vector<uint8_t>& fill);

  bool empty() const { return steps_.empty(); }
  // Readies the scratch rows for `width` pixels; call after adding steps.
  void prepare(uint32_t width);
  // Runs `in` through the steps; the result stays valid until the next call
  // (it is `in` itself when there are no steps).
  const uint8_t* run(const uint8_t* in);
  // Runs `in` through the steps into `out`, which holds `out_size` bytes.
  void run_into(const uint8_t* in, uint8_t* out, size_t out_size);

 private:
  struct Step {
    enum class Op { Invert, Unpack, Pack, Lookup, Shuffle };
    Op op = Op::Invert;
    uint32_t a = 0, b = 0;            // Unpack/Pack: bits; Lookup: out bytes; Shuffle: in, out bytes
    std::vector<uint8_t> table;       // Unpack: 256 * (8 / bits) bytes; Lookup: 256 * 4 bytes
    int source[8] = {};
    uint8_t fill[8] = {};
    size_t out_bytes_for(uint32_t width) const;
  };
  void apply(const Step& step, const uint8_t* in, uint8_t* out) const;

  std::vector<Step> steps_;
  uint32_t width_ = 0;
  std::vector<uint8_t> scratch_[2];
};

// Identity map for unpack: value i is i.
std::vector<uint8_t> identity_map(uint32_t bits);
// Scaling map for unpack: value i is i * 255 / (2^bits - 1).
std::vector<uint8_t> scale_map(uint32_t bits);

}  // namespace tsras_tool

#endif  // TSRASTER_TOOLS_TSRAS_PIXELS_H
