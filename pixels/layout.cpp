// SPDX-License-Identifier: MIT
// Facts and words about pixel layouts.
#include "pixels/layout.h"

namespace tsras {
namespace pixels {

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
  if (layout.kind != Kind::Palette || layout.palette.size() != (size_t{1} << layout.bits)) return layout;
  const uint32_t top = (1u << layout.bits) - 1;
  for (uint32_t i = 0; i <= top; ++i) {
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

}  // namespace pixels
}  // namespace tsras
