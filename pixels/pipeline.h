// SPDX-License-Identifier: MIT
// Row pipelines: a conversion between two row layouts, planned once per
// image as a short list of steps; rows then run through plain loops and
// tables, with no per-pixel dispatch and no allocation. The kernels behind
// the steps are pipeline.cpp's; their vector forms, chosen once, simd.cpp's.
#ifndef TSRASTER_PIXELS_PIPELINE_H
#define TSRASTER_PIXELS_PIPELINE_H

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <vector>

#include <tsraster/host.h>

namespace tsraster {
namespace pixels {

// Grey from R, G, B in the fixed point Pillow's convert("L") uses for
// 299/1000, 587/1000, 114/1000 (the weights times 65536, rounded to the
// nearest): the same grey to the last bit.
constexpr uint8_t luma(uint32_t r, uint32_t g, uint32_t b) {
  return static_cast<uint8_t>((19595u * r + 38470u * g + 7471u * b + 0x8000u) >> 16);
}

// Rows through a list of steps. Movable, not copyable; a pipeline moved
// from may only be assigned to or destroyed. One pipeline serves one thread
// at a time (its scratch rows are its own).
class RowPipeline {
 public:
  RowPipeline();
  ~RowPipeline();
  RowPipeline(RowPipeline&& other) noexcept;
  RowPipeline& operator=(RowPipeline&& other) noexcept;
  RowPipeline(const RowPipeline&) = delete;
  RowPipeline& operator=(const RowPipeline&) = delete;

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
  // R, G, B pixels (`in_bytes` 3) or R, G, B, A (4) to one grey byte,
  // L = 299/1000 R + 587/1000 G + 114/1000 B, computed as Pillow's
  // convert("L") does, in 16-bit fixed point: (19595 R + 38470 G + 7471 B +
  // 32768) >> 16. With `keep_alpha` (4 only), alpha follows as a second byte.
  void luma(uint32_t in_bytes, bool keep_alpha);

  // Composite steps.
  // Packed `bits`-bit indices (1, 2, 4, 8) to `out_bytes`-byte values
  // through `table` (256 entries of out_bytes): unpacked first when packed.
  void lookup_indices(uint32_t bits, uint32_t out_bytes, const std::vector<uint8_t>& table);
  // Grey samples of `bits` bits, scaled to 8 bits, through `table`.
  void lookup_levels(uint32_t bits, uint32_t out_bytes, const std::vector<uint8_t>& table);
  // Rows of a bilevel `layout` (1-bit grey, or a palette of black and white
  // only) to packed ink bits: 1 is black, as in PBM and 1-bit Sun Raster
  // without colormap.
  void ink_bits(const Layout& layout);

  bool empty() const;
  // Readies the scratch rows for `width` pixels; call after adding steps.
  void prepare(uint32_t width);
  // Runs `in` through the steps; the result stays valid until the next call
  // (it is `in` itself when there are no steps).
  const uint8_t* run(const uint8_t* in);
  // Runs `in` through the steps into `out`, which holds `out_size` bytes.
  void run_into(const uint8_t* in, uint8_t* out, size_t out_size);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A 256-entry table of `bytes`-byte entries, entry(v, out) writing value v's.
template <class F>
std::vector<uint8_t> make_table(uint32_t bytes, F entry) {
  std::vector<uint8_t> table(256 * size_t{bytes});
  for (uint32_t v = 0; v < 256; ++v) entry(v, &table[v * size_t{bytes}]);
  return table;
}

// Identity map for unpack: value i is i.
std::vector<uint8_t> identity_map(uint32_t bits);
// Scaling map for unpack: value i is i * 255 / (2^bits - 1).
std::vector<uint8_t> scale_map(uint32_t bits);

}  // namespace pixels
}  // namespace tsraster

#endif  // TSRASTER_PIXELS_PIPELINE_H
