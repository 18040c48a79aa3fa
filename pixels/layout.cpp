// SPDX-License-Identifier: MIT
// Facts and words about pixel layouts.
#include "pixels/layout.h"

namespace tsraster {
namespace pixels {

// Describes layouts in words, tests their palettes and builds 256-entry byte tables for lookup
// steps. Pixel rows are not read here, and the layout passed in is left unchanged. The bilevel and
// grey tests cover reachable() entries, while gray_if_ramp() compares the full palette.
std::string describe(const Layout& layout) {
  const std::string bits = std::to_string(layout.bits) + "-bit ";
  switch (layout.kind) {
    case Kind::Palette: return bits + "palette of " + std::to_string(layout.palette.size()) + " colours";
    case Kind::Gray: return layout.bits == 1 ? "black and white" : bits + "grey";
    case Kind::GrayAlpha: return bits + "grey with alpha";
    case Kind::Rgb: return bits + "RGB";
    case Kind::Rgba: return bits + "RGBA";
  }
  return "image";
}

Layout gray_if_ramp(const Layout& layout) {
  // Exactly 2^bits entries are required, 16 at 4 bits, which also keeps palette[i] in range in the
  // loop below.
  if (layout.kind != Kind::Palette || layout.palette.size() != (size_t{1} << layout.bits)) return layout;
  const uint32_t top = (1u << layout.bits) - 1;
  for (uint32_t i = 0; i <= top; ++i) {
    // At 2 bits top is 3 and the levels are 0, 85, 170 and 255.
    const uint8_t level = static_cast<uint8_t>(i * 255 / top);
    if (!(layout.palette[i] == Rgba{level, level, level, 255})) return layout;
  }
  Layout gray = layout;
  gray.kind = Kind::Gray;
  gray.palette.clear();
  gray.indices_bounded = true;
  return gray;
}

bool is_bilevel_palette(const Layout& layout) {
  if (layout.kind != Kind::Palette) return false;
  for (size_t i = 0; i < layout.reachable(); ++i) {
    const Rgba c = layout.entry(i);
    if (!(c == Rgba{0, 0, 0, 255}) && !(c == Rgba{255, 255, 255, 255})) return false;
  }
  return true;
}

bool is_grey_palette(const Layout& layout) {
  if (layout.kind != Kind::Palette) return false;
  for (size_t i = 0; i < layout.reachable(); ++i) {
    const Rgba c = layout.entry(i);
    // Alpha is not compared, so translucent greys pass here, though is_bilevel_palette() demands
    // alpha 255.
    if (c.r != c.g || c.g != c.b) return false;
  }
  return true;
}

std::string describe_content(const Layout& layout) {
  if (layout.kind == Kind::Palette)
    return "has " + std::to_string(layout.reachable()) + " colours (" + std::to_string(layout.bits) + "-bit palette)";
  if (layout.kind == Kind::GrayAlpha || layout.kind == Kind::Rgba) return "has an alpha channel";
  return "is " + describe(layout);
}

std::vector<uint8_t> entry_table(const Layout& layout, const std::vector<Channel>& channels) {
  std::vector<uint8_t> table;
  table.reserve(256 * channels.size());
  // Runs over all byte values whatever the palette's size, so a lookup by any index byte stays
  // inside the table.
  for (uint32_t v = 0; v < 256; ++v) {
    const Rgba c = layout.entry(v);
    for (Channel channel : channels) table.push_back(c.*channel);
  }
  return table;
}

std::vector<uint8_t> level_table(uint32_t bytes, uint32_t opaque_at) {
  std::vector<uint8_t> table;
  table.reserve(256 * size_t{bytes});
  for (uint32_t v = 0; v < 256; ++v) {
    // With bytes 4 and opaque_at 3, level 7 becomes 7, 7, 7, 255; the default opaque_at matches no
    // byte.
    for (uint32_t i = 0; i < bytes; ++i) table.push_back(i == opaque_at ? 255 : static_cast<uint8_t>(v));
  }
  return table;
}

}  // namespace pixels
}  // namespace tsraster
