// SPDX-License-Identifier: MIT
#include "host/ras_plan.h"
#include "pixels/layout.h"

#include <algorithm>

namespace tsraster {
namespace detail {
namespace {

using pixels::entry_table;
using pixels::Kind;
using pixels::Layout;
using pixels::level_table;
using pixels::make_table;
using pixels::Rgba;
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

namespace {

// Grey as PixelFormat::Gray8 and RowPipeline::luma compute it.
uint8_t luma(const Rgba& c) { return pixels::luma(c.r, c.g, c.b); }

// Palette entries as their grey level, then their alpha if `alpha`.
std::vector<uint8_t> luma_table(const Layout& in, bool alpha) {
  return make_table(alpha ? 2 : 1, [&](uint32_t v, uint8_t* to) {
    const Rgba c = in.entry(v);
    to[0] = luma(c);
    if (alpha) to[1] = c.a;
  });
}

Status to_index8(const Layout& in, Layout* out, RowPipeline& p) {
  if (in.kind == Kind::Palette) {
    out->palette = in.palette;
    out->indices_bounded = in.indices_bounded;
  } else if (in.kind == Kind::Gray) {
    // Grey levels index the grey ramp of their depth.
    for (uint8_t level : pixels::scale_map(in.bits)) out->palette.push_back(Rgba{level, level, level, 255});
  } else {
    return refuse("palette indices asked for, but the image " + pixels::describe_content(in) + " and has no palette");
  }
  if (in.bits < 8) p.unpack(in.bits, pixels::identity_map(in.bits));
  return Status();
}

void to_gray8(const Layout& in, RowPipeline& p) {
  switch (in.kind) {
    case Kind::Palette: p.lookup_indices(in.bits, 1, luma_table(in, false)); break;
    case Kind::Gray:
      if (in.bits < 8) p.unpack(in.bits, pixels::scale_map(in.bits));
      break;
    case Kind::GrayAlpha: p.shuffle(2, 1, {0}, {}); break;
    case Kind::Rgb: p.luma(3, false); break;
    case Kind::Rgba: p.luma(4, false); break;
  }
}

void to_gray_alpha8(const Layout& in, RowPipeline& p) {
  switch (in.kind) {
    case Kind::Palette: p.lookup_indices(in.bits, 2, luma_table(in, true)); break;
    case Kind::Gray: p.lookup_levels(in.bits, 2, level_table(2, 1)); break;
    case Kind::GrayAlpha: break;
    case Kind::Rgb:
      p.luma(3, false);
      p.shuffle(1, 2, {0, -1}, {0, 255});
      break;
    case Kind::Rgba: p.luma(4, true); break;
  }
}

void to_rgb8(const Layout& in, RowPipeline& p) {
  switch (in.kind) {
    case Kind::Palette: p.lookup_indices(in.bits, 3, entry_table(in, {&Rgba::r, &Rgba::g, &Rgba::b})); break;
    case Kind::Gray: p.lookup_levels(in.bits, 3, level_table(3)); break;
    case Kind::GrayAlpha: p.shuffle(2, 3, {0, 0, 0}, {}); break;
    case Kind::Rgb: break;
    case Kind::Rgba: p.shuffle(4, 3, {0, 1, 2}, {}); break;
  }
}

void to_rgba8(const Layout& in, RowPipeline& p) {
  switch (in.kind) {
    case Kind::Palette:
      p.lookup_indices(in.bits, 4, entry_table(in, {&Rgba::r, &Rgba::g, &Rgba::b, &Rgba::a}));
      break;
    case Kind::Gray: p.lookup_levels(in.bits, 4, level_table(4, 3)); break;
    case Kind::GrayAlpha: p.shuffle(2, 4, {0, 0, 0, 1}, {}); break;
    case Kind::Rgb: p.shuffle(3, 4, {0, 1, 2, -1}, {0, 0, 0, 255}); break;
    case Kind::Rgba: break;
  }
}

}  // namespace

Result<RowPipeline> plan_format(const Layout& in, PixelFormat format, Layout* out) {
  if (in.bits > 8) return refuse(pixels::describe(in) + " rows are not converted; 8 bits a sample or fewer are");
  *out = format_layout(format, in.width, in.height);
  RowPipeline p;
  switch (format) {
    case PixelFormat::Index8: {
      Status planned = to_index8(in, out, p);
      if (!planned.ok()) return planned;
      break;
    }
    case PixelFormat::Gray8: to_gray8(in, p); break;
    case PixelFormat::GrayAlpha8: to_gray_alpha8(in, p); break;
    case PixelFormat::Rgb8: to_rgb8(in, p); break;
    case PixelFormat::Rgba8: to_rgba8(in, p); break;
  }
  p.prepare(in.width);
  return p;
}

// ---- Saves ------------------------------------------------------------------

namespace {

bool is_bilevel(const Layout& in) { return (in.kind == Kind::Gray && in.bits == 1) || pixels::is_bilevel_palette(in); }

// Refuses an asked-for depth (one of 1, 4, 8, 24 and 32: check_write_options)
// that would change a pixel of `in`.
Status check_depth(const Layout& in, int32_t depth) {
  const std::string lossy = "depth " + std::to_string(depth) + " would lose information: the image ";
  const bool alpha = in.has_alpha();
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
  return Status();
}

// The smallest depth that keeps every pixel; 4 bits only when asked for:
// common readers refuse 4-bit files.
int32_t default_depth(const Layout& in) {
  if (is_bilevel(in)) return 1;
  switch (in.kind) {
    case Kind::Palette: return in.has_alpha() ? 32 : in.reachable() <= 2 ? 1 : 8;
    case Kind::Gray: return 8;
    case Kind::GrayAlpha:
    case Kind::Rgba: return 32;
    case Kind::Rgb: return 24;
  }
  return 24;
}

// Depth 1, 4 or 8: palette indices or grey levels, through a colormap.
void plan_colormapped(const Layout& in, RasOutput* plan) {
  const int32_t depth = plan->depth;
  const size_t room = size_t{1} << depth;
  RowPipeline& p = plan->pipeline;
  if (depth == 1 && is_bilevel(in)) {
    // No colormap: the loader reads bit 0 as white and bit 1 as black.
    p.ink_bits(in);
    return;
  }
  if (in.kind == Kind::Palette) {
    for (size_t i = 0; i < in.reachable() && i < 256 && i < room; ++i) {
      const Rgba c = in.entry(i);
      plan->colormap.push_back(Rgb{c.r, c.g, c.b});
    }
    // A 1-bit colormap of one entry is valid, but readers such as netpbm
    // accept only two; the second is never indexed.
    if (depth == 1 && plan->colormap.size() == 1) plan->colormap.push_back(Rgb{0, 0, 0});
    // Narrowed indices would lose their top bits: each is checked.
    if (static_cast<int32_t>(in.bits) > depth) {
      plan->index_bits = in.bits;
      plan->index_limit = static_cast<uint32_t>(room);
    }
  } else {
    for (uint8_t level : pixels::scale_map(in.bits)) plan->colormap.push_back(Rgb{level, level, level});
  }
  // Indices or grey values repacked at the depth.
  if (static_cast<int32_t>(in.bits) == depth) return;
  p.unpack(in.bits, pixels::identity_map(in.bits));
  if (depth < 8) p.pack(static_cast<uint32_t>(depth));
}

// Depth 24: blue, green, red.
void plan_bgr(const Layout& in, RowPipeline& p) {
  switch (in.kind) {
    case Kind::Rgb: p.shuffle(3, 3, {2, 1, 0}, {}); break;
    case Kind::Gray: p.lookup_levels(in.bits, 3, level_table(3)); break;
    default: p.lookup_indices(in.bits, 3, entry_table(in, {&Rgba::b, &Rgba::g, &Rgba::r})); break;
  }
}

// Depth 32: a pad byte, then blue, green, red: the pad carries alpha, or 255.
void plan_pad_bgr(const Layout& in, RowPipeline& p) {
  switch (in.kind) {
    case Kind::Rgba: p.shuffle(4, 4, {3, 2, 1, 0}, {}); break;
    case Kind::Rgb: p.shuffle(3, 4, {-1, 2, 1, 0}, {255}); break;
    case Kind::GrayAlpha: p.shuffle(2, 4, {1, 0, 0, 0}, {}); break;
    case Kind::Gray: p.lookup_levels(in.bits, 4, level_table(4, 0)); break;
    case Kind::Palette: p.lookup_indices(in.bits, 4, entry_table(in, {&Rgba::a, &Rgba::b, &Rgba::g, &Rgba::r})); break;
  }
}

}  // namespace

Result<RasOutput> plan_ras_output(const Layout& layout, std::optional<int32_t> asked) {
  Layout in = pixels::gray_if_ramp(layout);
  if (in.bits == 16) return refuse("Sun Raster holds 8 bits per sample; the image has 16-bit samples");
  // Alpha at a depth without it is checked below, in the pixels.
  if (asked && !(in.has_alpha() && *asked != 32)) {
    Status fits = check_depth(in, *asked);
    if (!fits.ok()) return fits;
  }
  RasOutput plan;
  plan.depth = asked ? *asked : default_depth(in);
  if (plan.depth != 32 && (in.kind == Kind::Rgba || in.kind == Kind::GrayAlpha)) {
    // A depth without alpha keeps every pixel when all are opaque: the alpha
    // is dropped, and each is checked as its row is written.
    Layout opaque = in;
    opaque.kind = in.kind == Kind::Rgba ? Kind::Rgb : Kind::Gray;
    if (!check_depth(opaque, plan.depth).ok()) return check_depth(in, plan.depth);
    plan.alpha_stride = in.channels();
    if (in.kind == Kind::Rgba) plan.pipeline.shuffle(4, 3, {0, 1, 2}, {});
    else plan.pipeline.shuffle(2, 1, {0}, {});
    in = opaque;
  } else if (plan.depth != 32 && in.kind == Kind::Palette && in.has_alpha()) {
    // Likewise the translucent entries of a palette: the pixels that use one
    // are refused as their rows are written.
    Layout opaque = in;
    for (Rgba& entry : opaque.palette) entry.a = 255;
    if (!check_depth(opaque, plan.depth).ok()) return check_depth(in, plan.depth);
    plan.index_alpha = make_table(1, [&](uint32_t v, uint8_t* to) { to[0] = in.entry(v).a; });
    in = opaque;
  }
  switch (plan.depth) {
    case 1:
    case 4:
    case 8: plan_colormapped(in, &plan); break;
    case 24: plan_bgr(in, plan.pipeline); break;
    default: plan_pad_bgr(in, plan.pipeline); break;  // 32
  }
  plan.row_bytes = static_cast<size_t>(sunras::row_bytes(plan.depth, in.width));
  plan.pipeline.prepare(in.width);
  return plan;
}

std::optional<std::string> lost_pixel(const RasOutput& plan, const Layout& layout, const uint8_t* row, uint32_t y) {
  const auto at = [&](const IndexHit& hit) {
    return "depth " + std::to_string(plan.depth) + " would lose information: pixel (" + std::to_string(hit.x) + ", " +
           std::to_string(y) + ") ";
  };
  if (plan.index_limit != 0) {
    const std::optional<IndexHit> hit = first_index_at_least(row, layout.width, plan.index_bits, plan.index_limit);
    if (hit)
      return at(*hit) + "is index " + std::to_string(hit->index) + ", past the " + std::to_string(plan.index_limit) +
             " a " + std::to_string(plan.depth) + "-bit pixel holds";
  }
  if (plan.alpha_stride != 0 || !plan.index_alpha.empty()) {
    const std::optional<IndexHit> hit = plan.alpha_stride != 0
                                            ? first_translucent(row, layout.width, plan.alpha_stride)
                                            : first_translucent_index(row, layout.width, layout.bits, plan.index_alpha);
    if (hit) return at(*hit) + "has alpha " + std::to_string(hit->index) + " (depth 32 keeps it)";
  }
  return std::nullopt;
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

std::optional<IndexHit> first_translucent(const uint8_t* row, uint32_t width, uint32_t stride) {
  for (uint32_t x = 0; x < width; ++x) {
    const uint8_t alpha = row[size_t{x} * stride + stride - 1];
    if (alpha != 255) return IndexHit{x, alpha};
  }
  return std::nullopt;
}

std::optional<IndexHit> first_translucent_index(const uint8_t* row, uint32_t width, uint32_t bits,
                                                const std::vector<uint8_t>& alpha) {
  const uint32_t per = 8 / bits;
  const uint32_t mask = (1u << bits) - 1;
  for (uint32_t x = 0; x < width; ++x) {
    const uint32_t index = bits == 8 ? row[x] : (row[x / per] >> (8 - bits * (x % per + 1))) & mask;
    if (alpha[index] != 255) return IndexHit{x, alpha[index]};
  }
  return std::nullopt;
}

}  // namespace detail
}  // namespace tsraster
