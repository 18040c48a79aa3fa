// SPDX-License-Identifier: MIT
// What a row layout holds, in words and as facts the planners ask about. The
// layout type itself is <tsraster/host.h>'s (tsraster::pixels::Layout): the
// host's readers produce it and its writers accept it.
#ifndef TSRASTER_PIXELS_LAYOUT_H
#define TSRASTER_PIXELS_LAYOUT_H

#include <stdint.h>

#include <string>
#include <vector>

#include <tsraster/host.h>

namespace tsraster {
namespace pixels {

// "8-bit palette of 17 colours", "16-bit RGB", "black and white".
std::string describe(const Layout& layout);

// What a layout holds, for refusals: "has 17 colours (8-bit palette)", "has an
// alpha channel", "is 8-bit RGB".
std::string describe_content(const Layout& layout);

// Gray from a palette that is exactly the grey ramp of its depth (entry i is
// i * 255 / (2^bits - 1), all 2^bits entries, opaque): the same pixels read
// as grey levels, with no step needed. Other layouts come back unchanged.
Layout gray_if_ramp(const Layout& layout);

// Every reachable entry is opaque black or white.
bool is_bilevel_palette(const Layout& layout);
// Every reachable entry has r == g == b.
bool is_grey_palette(const Layout& layout);

// ---- Lookup tables (256 entries) for the steps of row pipelines ----

// A channel of a palette entry.
using Channel = uint8_t Rgba::*;
// Entry i of `layout`'s palette as `channels`, in that order (indices past
// the palette read as opaque black): 256 * channels.size() bytes.
std::vector<uint8_t> entry_table(const Layout& layout, const std::vector<Channel>& channels);
// Grey level v repeated in each of `bytes` bytes, but for byte `opaque_at`
// (if below `bytes`), which is 255: an alpha channel, or Sun Raster's pad.
std::vector<uint8_t> level_table(uint32_t bytes, uint32_t opaque_at = UINT32_MAX);

}  // namespace pixels
}  // namespace tsraster

#endif  // TSRASTER_PIXELS_LAYOUT_H
