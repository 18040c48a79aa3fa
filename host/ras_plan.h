// SPDX-License-Identifier: MIT
// The plans between the module's rows and the pixel layouts: what a load's
// rows are as a Layout, how they become a caller's pixel format, and the
// depth, colormap and row steps a save writes a Layout with.
#ifndef TSRASTER_HOST_RAS_PLAN_H
#define TSRASTER_HOST_RAS_PLAN_H

#include <stddef.h>
#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

#include <tsraster/host.h>
#include "pixels/pipeline.h"

namespace tsraster {
namespace detail {

// The image a load delivers, as a layout, and the steps that bring its rows
// there (channel order, pad byte).
struct RasInput {
  pixels::Layout layout;
  pixels::RowPipeline pipeline;
};
RasInput plan_ras_input(const Image& image, bool pad_as_alpha);

// Rows of `in` (8 bits a sample or fewer) as `format`; `out` gets their
// layout. Refuses Index8 from a layout without a palette or grey levels.
Result<pixels::RowPipeline> plan_format(const pixels::Layout& in, PixelFormat format, pixels::Layout* out);

// How a Layout is saved.
struct RasOutput {
  int32_t depth = 24;
  std::vector<Rgb> colormap;  // empty: none (1-bit: bit 1 is black)
  size_t row_bytes = 0;       // pixel bytes of an output row, no pad
  pixels::RowPipeline pipeline;
  // Palette indices of `index_bits` bits that are narrowed to the depth must
  // each be below `index_limit`; 0 when no row needs the check.
  uint32_t index_bits = 0;
  uint32_t index_limit = 0;
  // Bytes a pixel of an alpha channel that the depth drops (2 or 4, alpha
  // last): each alpha must be 255; 0 when no row needs the check.
  uint32_t alpha_stride = 0;
  // Alpha of each palette index (256 entries) whose pixels the depth makes
  // opaque: each pixel's must be 255; empty when no row needs the check.
  std::vector<uint8_t> index_alpha;
};
Result<RasOutput> plan_ras_output(const pixels::Layout& layout, std::optional<int32_t> depth);

// Why row `y` of `layout` cannot be saved by `plan` unchanged: an index past
// what the depth holds, or alpha that it drops ("depth 8 would lose
// information: pixel (3, 0) ..."); nullopt when every pixel is kept.
std::optional<std::string> lost_pixel(const RasOutput& plan, const pixels::Layout& layout, const uint8_t* row,
                                      uint32_t y);

// The first pixel of a row of `width` packed `bits`-bit indices whose index
// is `limit` or more, with that index; nullopt when there is none.
struct IndexHit {
  uint32_t x = 0;
  uint32_t index = 0;
};
std::optional<IndexHit> first_index_at_least(const uint8_t* row, uint32_t width, uint32_t bits, uint32_t limit);

// The first pixel of a row of `width` pixels of `stride` bytes, alpha last,
// whose alpha is not 255, with that alpha (as IndexHit::index).
std::optional<IndexHit> first_translucent(const uint8_t* row, uint32_t width, uint32_t stride);
// The same for a row of `width` packed `bits`-bit palette indices, each
// index's alpha `alpha[index]`.
std::optional<IndexHit> first_translucent_index(const uint8_t* row, uint32_t width, uint32_t bits,
                                                const std::vector<uint8_t>& alpha);

}  // namespace detail
}  // namespace tsraster

#endif  // TSRASTER_HOST_RAS_PLAN_H
