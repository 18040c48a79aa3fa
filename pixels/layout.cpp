// SPDX-License-Identifier: MIT
// Facts and words about pixel layouts.
#include "pixels/layout.h"

namespace tsras {
namespace pixels {

std::string describe(const ImageSpec& shape) {
  const std::string bits = std::to_string(shape.bits) + "-bit ";
  switch (shape.kind) {
    case Kind::Palette: return bits + "palette of " + std::to_string(shape.palette.size()) + " colours";
    case Kind::Gray: return shape.bits == 1 ? "black and white" : bits + "grey";
    case Kind::GrayAlpha: return bits + "grey with alpha";
    case Kind::Rgb: return bits + "RGB";
    case Kind::Rgba: return bits + "RGBA";
  }
  return "image";
}

ImageSpec gray_if_ramp(const ImageSpec& shape) {
  if (shape.kind != Kind::Palette || shape.palette.size() != (size_t{1} << shape.bits)) return shape;
  const uint32_t top = (1u << shape.bits) - 1;
  for (uint32_t i = 0; i <= top; ++i) {
    const uint8_t level = static_cast<uint8_t>(i * 255 / top);
    if (!(shape.palette[i] == Rgba{level, level, level, 255})) return shape;
  }
  ImageSpec gray = shape;
  gray.kind = Kind::Gray;
  gray.palette.clear();
  gray.indices_bounded = true;
  return gray;
}

bool is_bilevel_palette(const ImageSpec& shape) {
  if (shape.kind != Kind::Palette) return false;
  for (size_t i = 0; i < shape.reachable(); ++i) {
    const Rgba c = shape.entry(i);
    if (!(c == Rgba{0, 0, 0, 255}) && !(c == Rgba{255, 255, 255, 255})) return false;
  }
  return true;
}

bool is_grey_palette(const ImageSpec& shape) {
  if (shape.kind != Kind::Palette) return false;
  for (size_t i = 0; i < shape.reachable(); ++i) {
    const Rgba c = shape.entry(i);
    if (c.r != c.g || c.g != c.b) return false;
  }
  return true;
}

std::string describe_content(const ImageSpec& shape) {
  if (shape.kind == Kind::Palette)
    return "has " + std::to_string(shape.reachable()) + " colours (" + std::to_string(shape.bits) + "-bit palette)";
  if (shape.kind == Kind::GrayAlpha || shape.kind == Kind::Rgba) return "has an alpha channel";
  return "is " + describe(shape);
}

}  // namespace pixels
}  // namespace tsras
