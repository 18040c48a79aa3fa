// SPDX-License-Identifier: MIT
#include "formats/plan.h"

#include <algorithm>

namespace tsras_tool {
namespace {

const Rgba kBlack{0, 0, 0, 255};
const Rgba kWhite{255, 255, 255, 255};

}  // namespace

Status refuse(const std::string& message) { return Status(tsras::kErrArgument, message); }

// ---- PNG ------------------------------------------------------------------------

Result<PngPlan> plan_png(const Layout& layout) {
  PngPlan plan;
  const Layout in = gray_if_ramp(layout);
  plan.out = in;
  if (in.kind == Kind::Palette) {
    if (in.bits == 1 && in.entry(0) == kWhite && in.entry(1) == kBlack) {
      // White-on-black ink bits (PBM, 1-bit Sun Raster): a grey PNG, inverted.
      plan.out.kind = Kind::Gray;
      plan.out.palette.clear();
      plan.pipeline.invert_bits();
    } else if (in.palette.size() < in.reachable()) {
      // Indices may pass the palette: give them their black entries.
      plan.out.palette.resize(in.reachable(), kBlack);
    }
    plan.out.indices_bounded = true;
  }
  plan.pipeline.prepare(in.width);
  return plan;
}

// ---- netpbm ---------------------------------------------------------------------

Result<PnmPlan> plan_pnm(const Layout& layout, Format format) {
  const Layout in = gray_if_ramp(layout);
  const bool wide = in.bits == 16;
  const bool bilevel = (in.kind == Kind::Gray && in.bits == 1) || is_bilevel_palette(in);
  const bool greyish = in.kind == Kind::Gray || in.kind == Kind::GrayAlpha || is_grey_palette(in);
  if (format == Format::Pnm) format = bilevel ? Format::Pbm : greyish ? Format::Pgm : Format::Ppm;

  PnmPlan plan;
  plan.format = format;
  RowPipeline& p = plan.pipeline;
  const auto palette_table = [&](uint32_t bytes, auto pick) {
    return make_table(bytes, [&](uint32_t v, uint8_t* out) { pick(in.entry(v), out); });
  };

  switch (format) {
    case Format::Pbm:
      plan.depth = 1;
      plan.maxval = 1;
      if (bilevel) p.ink_bits(in);
      else return refuse("PBM holds black and white only; the image " + describe_content(in));
      plan.row_bytes = (size_t{in.width} + 7) / 8;
      break;

    case Format::Pgm:
      plan.depth = 1;
      plan.maxval = 255;
      if (in.kind == Kind::Gray) {
        if (wide) plan.maxval = 65535;
        else if (in.bits < 8) {
          p.unpack(in.bits, identity_map(in.bits));
          plan.maxval = (1u << in.bits) - 1;
        }
      } else if (in.kind == Kind::GrayAlpha) {
        if (wide) {
          p.shuffle(4, 2, {0, 1}, {});
          plan.maxval = 65535;
        } else {
          p.shuffle(2, 1, {0}, {});
        }
      } else if (greyish) {
        p.lookup_indices(in.bits, 1, palette_table(1, [](Rgba c, uint8_t* out) { out[0] = c.r; }));
      } else {
        return refuse("PGM holds grey only; the image is " + describe(in));
      }
      break;

    case Format::Ppm:
      plan.depth = 3;
      plan.maxval = wide ? 65535 : 255;
      switch (in.kind) {
        case Kind::Rgb: break;
        case Kind::Rgba:
          if (wide) p.shuffle(8, 6, {0, 1, 2, 3, 4, 5}, {});
          else p.shuffle(4, 3, {0, 1, 2}, {});
          break;
        case Kind::Gray:
          if (wide) p.shuffle(2, 6, {0, 1, 0, 1, 0, 1}, {});
          else p.lookup_levels(in.bits, 3, make_table(3, [](uint32_t v, uint8_t* out) {
                 out[0] = out[1] = out[2] = static_cast<uint8_t>(v);
               }));
          break;
        case Kind::GrayAlpha:
          if (wide) p.shuffle(4, 6, {0, 1, 0, 1, 0, 1}, {});
          else p.shuffle(2, 3, {0, 0, 0}, {});
          break;
        case Kind::Palette:
          p.lookup_indices(in.bits, 3, palette_table(3, [](Rgba c, uint8_t* out) {
                         out[0] = c.r;
                         out[1] = c.g;
                         out[2] = c.b;
                       }));
          break;
      }
      break;

    case Format::Pam:
    default:
      plan.format = Format::Pam;
      plan.maxval = wide ? 65535 : 255;
      if (bilevel) {
        plan.depth = 1;
        plan.maxval = 1;
        plan.tuple_type = "BLACKANDWHITE";
        if (in.kind == Kind::Gray) p.unpack(1, identity_map(1));
        else p.lookup_indices(in.bits, 1, palette_table(1, [](Rgba c, uint8_t* out) { out[0] = c == kWhite ? 1 : 0; }));
        break;
      }
      switch (in.kind) {
        case Kind::Gray:
          plan.depth = 1;
          plan.tuple_type = "GRAYSCALE";
          if (in.bits < 8) {
            p.unpack(in.bits, identity_map(in.bits));
            plan.maxval = (1u << in.bits) - 1;
          }
          break;
        case Kind::GrayAlpha:
          plan.depth = 2;
          plan.tuple_type = "GRAYSCALE_ALPHA";
          break;
        case Kind::Rgb:
          plan.depth = 3;
          plan.tuple_type = "RGB";
          break;
        case Kind::Rgba:
          plan.depth = 4;
          plan.tuple_type = "RGB_ALPHA";
          break;
        case Kind::Palette: {
          const bool alpha = in.has_alpha();
          if (greyish && !alpha) {
            plan.depth = 1;
            plan.tuple_type = "GRAYSCALE";
            p.lookup_indices(in.bits, 1, palette_table(1, [](Rgba c, uint8_t* out) { out[0] = c.r; }));
          } else if (greyish) {
            plan.depth = 2;
            plan.tuple_type = "GRAYSCALE_ALPHA";
            p.lookup_indices(in.bits, 2, palette_table(2, [](Rgba c, uint8_t* out) {
                           out[0] = c.r;
                           out[1] = c.a;
                         }));
          } else if (!alpha) {
            plan.depth = 3;
            plan.tuple_type = "RGB";
            p.lookup_indices(in.bits, 3, palette_table(3, [](Rgba c, uint8_t* out) {
                           out[0] = c.r;
                           out[1] = c.g;
                           out[2] = c.b;
                         }));
          } else {
            plan.depth = 4;
            plan.tuple_type = "RGB_ALPHA";
            p.lookup_indices(in.bits, 4, palette_table(4, [](Rgba c, uint8_t* out) {
                           out[0] = c.r;
                           out[1] = c.g;
                           out[2] = c.b;
                           out[3] = c.a;
                         }));
          }
          break;
        }
      }
      break;
  }
  if (plan.format != Format::Pbm) plan.row_bytes = size_t{in.width} * plan.depth * (plan.maxval > 255 ? 2 : 1);
  p.prepare(in.width);
  return plan;
}

}  // namespace tsras_tool
