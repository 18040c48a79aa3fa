// SPDX-License-Identifier: MIT
#include "host/ras_plan.h"
#include "pixels/layout.h"

#include <algorithm>

namespace tsras {
namespace detail {
namespace {

using pixels::Layout;
using pixels::Kind;
using pixels::make_table;
using pixels::RowPipeline;

Status refuse(const std::string& message) { return Status(kErrArgument, message); }

// Entries a palette defines for its pixels: indices past them read as black.
size_t defined_entries(const Layout& layout) { return std::min(layout.palette.size(), size_t{1} << layout.bits); }

}  // namespace

// ---- Loads ------------------------------------------------------------------

RasInput plan_ras_input(const Image& image, bool pad_as_alpha) {
  RasInput input;
  Layout& layout = input.layout;
  layout.width = static_cast<uint32_t>(image.width);
  layout.height = static_cast<uint32_t>(image.height);
  const bool rgb = image.color_order == BITMAP_COLOR_ORDER_RGB;
  switch (image.depth) {
    case 24:
      layout.kind = Kind::Rgb;
      if (!rgb) input.pipeline.shuffle(3, 3, {2, 1, 0}, {});
      break;
    case 32:
      // A pad byte, then the three colour bytes in the file's order.
      if (pad_as_alpha) {
        layout.kind = Kind::Rgba;
        if (rgb) input.pipeline.shuffle(4, 4, {1, 2, 3, 0}, {});
        else input.pipeline.shuffle(4, 4, {3, 2, 1, 0}, {});
      } else {
        layout.kind = Kind::Rgb;
        if (rgb) input.pipeline.shuffle(4, 3, {1, 2, 3}, {});
        else input.pipeline.shuffle(4, 3, {3, 2, 1}, {});
      }
      break;
    default:
      layout.bits = static_cast<uint32_t>(image.depth);
      if (image.palette.empty()) {
        // Only a 4-bit file without colormap comes without a palette: its
        // pixels read as 16 grey levels.
        layout.kind = Kind::Gray;
        break;
      }
      layout.kind = Kind::Palette;
      for (const Rgb& c : image.palette) layout.palette.push_back(pixels::Rgba{c.red, c.green, c.blue, 255});
      layout.indices_bounded = layout.palette.size() >= (size_t{1} << layout.bits);
      if (layout.palette.size() > (size_t{1} << layout.bits)) layout.palette.resize(size_t{1} << layout.bits);
      break;
  }
  input.pipeline.prepare(layout.width);
  return input;
}

Result<RowPipeline> plan_format(const Layout& in, PixelFormat format, Layout* out) {
  if (in.bits > 8) return refuse(pixels::describe(in) + " rows are not converted; 8 bits a sample or fewer are");
  *out = format_spec(format, in.width, in.height);
  RowPipeline p;
  const auto palette_table = [&](uint32_t bytes, auto pick) {
    return make_table(bytes, [&](uint32_t v, uint8_t* to) { pick(in.entry(v), to); });
  };
  const auto luma = [](const pixels::Rgba& c) {
    return static_cast<uint8_t>((19595u * c.r + 38470u * c.g + 7471u * c.b + 0x8000u) >> 16);
  };
  switch (format) {
    case PixelFormat::Index8:
      if (in.kind == Kind::Palette) {
        out->palette = in.palette;
        out->indices_bounded = in.indices_bounded;
      } else if (in.kind == Kind::Gray) {
        // Grey levels index the grey ramp of their depth.
        for (uint8_t level : pixels::scale_map(in.bits)) out->palette.push_back(pixels::Rgba{level, level, level, 255});
      } else {
        return refuse("palette indices asked for, but the image " + pixels::describe_content(in) +
                      " and has no palette");
      }
      if (in.bits < 8) p.unpack(in.bits, pixels::identity_map(in.bits));
      break;
    case PixelFormat::Gray8:
      switch (in.kind) {
        case Kind::Palette: p.lookup_indices(in.bits, 1, palette_table(1, [&](pixels::Rgba c, uint8_t* to) { to[0] = luma(c); })); break;
        case Kind::Gray:
          if (in.bits < 8) p.unpack(in.bits, pixels::scale_map(in.bits));
          break;
        case Kind::GrayAlpha: p.shuffle(2, 1, {0}, {}); break;
        case Kind::Rgb: p.luma(3, false); break;
        case Kind::Rgba: p.luma(4, false); break;
      }
      break;
    case PixelFormat::GrayAlpha8:
      switch (in.kind) {
        case Kind::Palette:
          p.lookup_indices(in.bits, 2, palette_table(2, [&](pixels::Rgba c, uint8_t* to) {
                             to[0] = luma(c);
                             to[1] = c.a;
                           }));
          break;
        case Kind::Gray:
          p.lookup_levels(in.bits, 2, make_table(2, [](uint32_t v, uint8_t* to) {
                            to[0] = static_cast<uint8_t>(v);
                            to[1] = 255;
                          }));
          break;
        case Kind::GrayAlpha: break;
        case Kind::Rgb:
          p.luma(3, false);
          p.shuffle(1, 2, {0, -1}, {0, 255});
          break;
        case Kind::Rgba: p.luma(4, true); break;
      }
      break;
    case PixelFormat::Rgb8:
      switch (in.kind) {
        case Kind::Palette:
          p.lookup_indices(in.bits, 3, palette_table(3, [](pixels::Rgba c, uint8_t* to) {
                             to[0] = c.r;
                             to[1] = c.g;
                             to[2] = c.b;
                           }));
          break;
        case Kind::Gray:
          p.lookup_levels(in.bits, 3, make_table(3, [](uint32_t v, uint8_t* to) {
                            to[0] = to[1] = to[2] = static_cast<uint8_t>(v);
                          }));
          break;
        case Kind::GrayAlpha: p.shuffle(2, 3, {0, 0, 0}, {}); break;
        case Kind::Rgb: break;
        case Kind::Rgba: p.shuffle(4, 3, {0, 1, 2}, {}); break;
      }
      break;
    case PixelFormat::Rgba8:
      switch (in.kind) {
        case Kind::Palette:
          p.lookup_indices(in.bits, 4, palette_table(4, [](pixels::Rgba c, uint8_t* to) {
                             to[0] = c.r;
                             to[1] = c.g;
                             to[2] = c.b;
                             to[3] = c.a;
                           }));
          break;
        case Kind::Gray:
          p.lookup_levels(in.bits, 4, make_table(4, [](uint32_t v, uint8_t* to) {
                            to[0] = to[1] = to[2] = static_cast<uint8_t>(v);
                            to[3] = 255;
                          }));
          break;
        case Kind::GrayAlpha: p.shuffle(2, 4, {0, 0, 0, 1}, {}); break;
        case Kind::Rgb: p.shuffle(3, 4, {0, 1, 2, -1}, {0, 0, 0, 255}); break;
        case Kind::Rgba: break;
      }
      break;
  }
  p.prepare(in.width);
  return p;
}

// ---- Saves ------------------------------------------------------------------

Result<RasOutput> plan_ras_output(const Layout& layout, std::optional<int32_t> asked) {
  const Layout in = pixels::gray_if_ramp(layout);
  if (in.bits == 16) return refuse("Sun Raster holds 8 bits per sample; the image has 16-bit samples");
  const bool bilevel = (in.kind == Kind::Gray && in.bits == 1) || pixels::is_bilevel_palette(in);
  const bool alpha = in.has_alpha();

  int32_t depth = 0;
  if (asked) {
    depth = *asked;
    if (!sunras::supported_depth(depth)) return refuse("depth " + std::to_string(depth) + " is not 1, 4, 8, 24 or 32");
    const std::string lossy = "depth " + std::to_string(depth) + " would lose information: the image ";
    if (depth <= 8) {
      const size_t room = size_t{1} << depth;
      if (alpha) return refuse(lossy + "has an alpha channel");
      if (in.kind == Kind::Rgb) return refuse(lossy + "is " + describe(in));
      // The colours the palette defines must fit; indices past them read as
      // black either way, and every index is checked as its row is written.
      if (in.kind == Kind::Palette && defined_entries(in) > room)
        return refuse(lossy + "has " + std::to_string(defined_entries(in)) + " colours (" + std::to_string(in.bits) +
                      "-bit palette)");
      if (in.kind == Kind::Gray && (size_t{1} << in.bits) > room) return refuse(lossy + "is " + describe(in));
    } else if (depth == 24 && alpha) {
      return refuse(lossy + "has an alpha channel (depth 32 keeps it)");
    }
  } else if (bilevel) {
    depth = 1;
  } else {
    // 4 bits only when asked for: common readers refuse 4-bit files.
    switch (in.kind) {
      case Kind::Palette: depth = alpha ? 32 : in.reachable() <= 2 ? 1 : 8; break;
      case Kind::Gray: depth = 8; break;
      case Kind::GrayAlpha:
      case Kind::Rgba: depth = 32; break;
      case Kind::Rgb: depth = 24; break;
    }
  }

  RasOutput plan;
  plan.depth = depth;
  RowPipeline& p = plan.pipeline;
  const size_t room = depth <= 8 ? size_t{1} << depth : 0;
  const auto colormap_from_palette = [&]() {
    for (size_t i = 0; i < in.reachable() && i < 256 && i < room; ++i) {
      const pixels::Rgba c = in.entry(i);
      plan.colormap.push_back(Rgb{c.r, c.g, c.b});
    }
    // A 1-bit colormap of one entry is valid, but readers such as netpbm
    // accept only two; the second is never indexed.
    if (depth == 1 && plan.colormap.size() == 1) plan.colormap.push_back(Rgb{0, 0, 0});
  };
  const auto grey_colormap = [&](uint32_t bits) {
    for (uint8_t level : pixels::scale_map(bits)) plan.colormap.push_back(Rgb{level, level, level});
  };
  // Indices or grey values of `bits` bits repacked at `depth` bits.
  const auto repack = [&](uint32_t bits) {
    if (static_cast<int32_t>(bits) == depth) return;
    p.unpack(bits, pixels::identity_map(bits));
    if (depth < 8) p.pack(static_cast<uint32_t>(depth));
  };

  switch (depth) {
    case 1:
    case 4:
    case 8:
      if (depth == 1 && bilevel) {
        // No colormap: the loader reads bit 0 as white and bit 1 as black.
        p.ink_bits(in);
      } else if (in.kind == Kind::Palette) {
        colormap_from_palette();
        repack(in.bits);
        // Narrowed indices would lose their top bits: each is checked.
        if (static_cast<int32_t>(in.bits) > depth) {
          plan.index_bits = in.bits;
          plan.index_limit = static_cast<uint32_t>(room);
        }
      } else {
        grey_colormap(in.bits);
        repack(in.bits);
      }
      break;
    case 24:
      switch (in.kind) {
        case Kind::Rgb: p.shuffle(3, 3, {2, 1, 0}, {}); break;
        case Kind::Gray:
          p.lookup_levels(in.bits, 3, make_table(3, [](uint32_t v, uint8_t* out) {
                            out[0] = out[1] = out[2] = static_cast<uint8_t>(v);
                          }));
          break;
        default:
          p.lookup_indices(in.bits, 3, make_table(3, [&](uint32_t v, uint8_t* out) {
                             const pixels::Rgba c = in.entry(v);
                             out[0] = c.b;
                             out[1] = c.g;
                             out[2] = c.r;
                           }));
          break;
      }
      break;
    default:
      // 32: a pad byte, then blue, green, red: the pad carries alpha, or 255.
      switch (in.kind) {
        case Kind::Rgba: p.shuffle(4, 4, {3, 2, 1, 0}, {}); break;
        case Kind::Rgb: p.shuffle(3, 4, {-1, 2, 1, 0}, {255}); break;
        case Kind::GrayAlpha: p.shuffle(2, 4, {1, 0, 0, 0}, {}); break;
        case Kind::Gray:
          p.lookup_levels(in.bits, 4, make_table(4, [](uint32_t v, uint8_t* out) {
                            out[0] = 255;
                            out[1] = out[2] = out[3] = static_cast<uint8_t>(v);
                          }));
          break;
        case Kind::Palette:
          p.lookup_indices(in.bits, 4, make_table(4, [&](uint32_t v, uint8_t* out) {
                             const pixels::Rgba c = in.entry(v);
                             out[0] = c.a;
                             out[1] = c.b;
                             out[2] = c.g;
                             out[3] = c.r;
                           }));
          break;
      }
      break;
  }
  plan.row_bytes = static_cast<size_t>(sunras::row_bytes(depth, in.width));
  p.prepare(in.width);
  return plan;
}

std::optional<IndexHit> first_index_at_least(const uint8_t* row, uint32_t width, uint32_t bits, uint32_t limit) {
  if (bits == 8) {
    for (uint32_t x = 0; x < width; ++x) {
      if (row[x] >= limit) return IndexHit{x, row[x]};
    }
    return std::nullopt;
  }
  const uint32_t per = 8 / bits;
  const uint32_t mask = (1u << bits) - 1;
  for (uint32_t x = 0; x < width; ++x) {
    const uint32_t index = (row[x / per] >> (8 - bits * (x % per + 1))) & mask;
    if (index >= limit) return IndexHit{x, index};
  }
  return std::nullopt;
}

}  // namespace detail
}  // namespace tsras
