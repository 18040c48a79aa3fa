// SPDX-License-Identifier: MIT
#include "formats/plan.h"

#include <algorithm>

namespace tsras_tool {
namespace {

const Rgba kBlack{0, 0, 0, 255};
const Rgba kWhite{255, 255, 255, 255};

}  // namespace

Status refuse(const std::string& message) { return Status(tsraster::kErrArgument, message); }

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

namespace {

// What a netpbm plan is chosen by.
struct PnmInput {
  Layout in;     // the image, grey when its palette is the grey ramp
  bool wide;     // 16-bit samples
  bool bilevel;  // black and white only
  bool greyish;  // grey levels, or a palette of greys only
};

PnmInput pnm_input(const Layout& layout) {
  PnmInput s;
  s.in = gray_if_ramp(layout);
  s.wide = s.in.bits == 16;
  s.bilevel = (s.in.kind == Kind::Gray && s.in.bits == 1) || is_bilevel_palette(s.in);
  s.greyish = s.in.kind == Kind::Gray || s.in.kind == Kind::GrayAlpha || is_grey_palette(s.in);
  return s;
}

// PBM, PGM or PPM, whichever holds the image.
Format smallest_pnm(const PnmInput& s) { return s.bilevel ? Format::Pbm : s.greyish ? Format::Pgm : Format::Ppm; }

// Grey levels of fewer than 8 bits, one a byte, with their top level as maxval.
void unpack_short_levels(const Layout& in, PnmPlan* plan) {
  if (in.bits >= 8) return;
  plan->pipeline.unpack(in.bits, identity_map(in.bits));
  plan->maxval = (1u << in.bits) - 1;
}

Status plan_pbm(const PnmInput& s, PnmPlan* plan) {
  if (!s.bilevel) return refuse("PBM holds black and white only; the image " + describe_content(s.in));
  plan->channels = 1;
  plan->maxval = 1;
  plan->pipeline.ink_bits(s.in);
  return Status();
}

Status plan_pgm(const PnmInput& s, PnmPlan* plan) {
  const Layout& in = s.in;
  RowPipeline& p = plan->pipeline;
  plan->channels = 1;
  plan->maxval = s.wide ? 65535 : 255;
  if (in.kind == Kind::Gray) {
    unpack_short_levels(in, plan);
  } else if (in.kind == Kind::GrayAlpha) {
    if (s.wide) p.shuffle(4, 2, {0, 1}, {});
    else p.shuffle(2, 1, {0}, {});
  } else if (s.greyish) {
    p.lookup_indices(in.bits, 1, entry_table(in, {&Rgba::r}));
  } else {
    return refuse("PGM holds grey only; the image is " + describe(in));
  }
  return Status();
}

void plan_ppm(const PnmInput& s, PnmPlan* plan) {
  const Layout& in = s.in;
  RowPipeline& p = plan->pipeline;
  plan->channels = 3;
  plan->maxval = s.wide ? 65535 : 255;
  switch (in.kind) {
    case Kind::Rgb: break;
    case Kind::Rgba:
      if (s.wide) p.shuffle(8, 6, {0, 1, 2, 3, 4, 5}, {});
      else p.shuffle(4, 3, {0, 1, 2}, {});
      break;
    case Kind::Gray:
      if (s.wide) p.shuffle(2, 6, {0, 1, 0, 1, 0, 1}, {});
      else p.lookup_levels(in.bits, 3, level_table(3));
      break;
    case Kind::GrayAlpha:
      if (s.wide) p.shuffle(4, 6, {0, 1, 0, 1, 0, 1}, {});
      else p.shuffle(2, 3, {0, 0, 0}, {});
      break;
    case Kind::Palette: p.lookup_indices(in.bits, 3, entry_table(in, {&Rgba::r, &Rgba::g, &Rgba::b})); break;
  }
}

// A PAM tuple of each depth, 1 to 4: its type, and the palette channels that
// make it.
struct PamTuple {
  const char* type;
  std::vector<Channel> channels;
};
const PamTuple kPamTuples[] = {
    {"", {}},
    {"GRAYSCALE", {&Rgba::r}},
    {"GRAYSCALE_ALPHA", {&Rgba::r, &Rgba::a}},
    {"RGB", {&Rgba::r, &Rgba::g, &Rgba::b}},
    {"RGB_ALPHA", {&Rgba::r, &Rgba::g, &Rgba::b, &Rgba::a}},
};

// Black and white as PAM's BLACKANDWHITE: 1 is white.
void plan_pam_bilevel(const Layout& in, PnmPlan* plan) {
  plan->channels = 1;
  plan->maxval = 1;
  plan->tuple_type = "BLACKANDWHITE";
  if (in.kind == Kind::Gray) {
    plan->pipeline.unpack(1, identity_map(1));
  } else {
    plan->pipeline.lookup_indices(in.bits, 1, make_table(1, [&](uint32_t v, uint8_t* out) {
                                    out[0] = in.entry(v) == kWhite ? 1 : 0;
                                  }));
  }
}

void plan_pam(const PnmInput& s, PnmPlan* plan) {
  const Layout& in = s.in;
  plan->format = Format::Pam;
  plan->maxval = s.wide ? 65535 : 255;
  if (s.bilevel) {
    plan_pam_bilevel(in, plan);
    return;
  }
  // A palette's tuples are grey or RGB, with alpha where an entry has some.
  const bool palette = in.kind == Kind::Palette;
  plan->channels = palette ? (s.greyish ? 1 : 3) + (in.has_alpha() ? 1 : 0) : in.channels();
  const PamTuple& tuple = kPamTuples[plan->channels];
  plan->tuple_type = tuple.type;
  if (in.kind == Kind::Gray) unpack_short_levels(in, plan);
  if (palette) plan->pipeline.lookup_indices(in.bits, plan->channels, entry_table(in, tuple.channels));
}

size_t pnm_row_bytes(const PnmPlan& plan, uint32_t width) {
  if (plan.format == Format::Pbm) return (size_t{width} + 7) / 8;
  return size_t{width} * plan.channels * (plan.maxval > 255 ? 2 : 1);
}

}  // namespace

Result<PnmPlan> plan_pnm(const Layout& layout, Format format) {
  const PnmInput s = pnm_input(layout);
  PnmPlan plan;
  plan.format = format == Format::Pnm ? smallest_pnm(s) : format;
  Status planned;
  switch (plan.format) {
    case Format::Pbm: planned = plan_pbm(s, &plan); break;
    case Format::Pgm: planned = plan_pgm(s, &plan); break;
    case Format::Ppm: plan_ppm(s, &plan); break;
    default: plan_pam(s, &plan); break;  // Pam
  }
  if (!planned.ok()) return planned;
  plan.row_bytes = pnm_row_bytes(plan, s.in.width);
  plan.pipeline.prepare(s.in.width);
  return plan;
}

}  // namespace tsras_tool
