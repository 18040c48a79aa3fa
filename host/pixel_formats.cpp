// SPDX-License-Identifier: MIT
// The pixel formats a caller asks for: their sizes, names and layouts.
#include <tsraster/host.h>

namespace tsraster {

using pixels::Kind;
using pixels::Layout;

// Maps each requested pixel format to its byte size, its name and an 8-bit-per-sample Layout. The
// switches have no default, so a format added to the enum needs a case in each; without one it
// gets what follows the switch.
uint32_t bytes_per_pixel(PixelFormat format) {
  switch (format) {
    case PixelFormat::Gray8: return 1;
    case PixelFormat::GrayAlpha8: return 2;
    case PixelFormat::Rgb8: return 3;
    case PixelFormat::Rgba8: return 4;
    case PixelFormat::Index8: return 1;
  }
  return 1;
}

const char* format_name(PixelFormat format) {
  switch (format) {
    case PixelFormat::Gray8: return "gray8";
    case PixelFormat::GrayAlpha8: return "gray-alpha8";
    case PixelFormat::Rgb8: return "rgb8";
    case PixelFormat::Rgba8: return "rgba8";
    case PixelFormat::Index8: return "index8";
  }
  return "unknown";
}

// plan_format() passes no palette, even for Index8: to_index8() then fills in the palette from the
// stored layout.
Layout format_layout(PixelFormat format, uint32_t width, uint32_t height, std::vector<pixels::Rgba> palette) {
  Layout layout;
  layout.width = width;
  layout.height = height;
  // Index8 too takes a whole byte per pixel, so to_index8() unpacks narrower indices to match.
  layout.bits = 8;
  switch (format) {
    case PixelFormat::Gray8: layout.kind = Kind::Gray; break;
    case PixelFormat::GrayAlpha8: layout.kind = Kind::GrayAlpha; break;
    case PixelFormat::Rgb8: layout.kind = Kind::Rgb; break;
    case PixelFormat::Rgba8: layout.kind = Kind::Rgba; break;
    case PixelFormat::Index8:
      layout.kind = Kind::Palette;
      // Moved, as the by-value parameter is already this function's own; other formats ignore it.
      layout.palette = std::move(palette);
      break;
  }
  return layout;
}

}  // namespace tsraster
