// SPDX-License-Identifier: MIT
#include "tools/tsras/plan.h"

#include <ctype.h>

#include <algorithm>

namespace tsras_tool {
namespace {

// Turns a request to convert an image into a plan: the output layout, the header values and the
// row steps that lead there, or a refusal. Each output format has one function that classifies the
// input spec, picks kind and depth, adds steps to a RowPipeline and calls prepare on it once the
// steps are in place. The input direction works the same way from a loaded Sun Raster image to the
// neutral spec. No pixel is touched here; callers run the pipeline row by row. The lookup tables
// at the top map user text and file extensions to formats.
struct FormatName {
  const char* name;
  Format format;
};

// Spelled in lower case because format_from_name lowers its key before comparing. Several names
// may share a format.
constexpr FormatName kNames[] = {
    {"ras", Format::SunRaster}, {"sun", Format::SunRaster}, {"png", Format::Png}, {"pbm", Format::Pbm},
    {"pgm", Format::Pgm},       {"ppm", Format::Ppm},       {"pam", Format::Pam}, {"pnm", Format::Pnm},
};

// Extensions without their dot, in lower case like the key format_from_path builds.
constexpr FormatName kExtensions[] = {
    {"ras", Format::SunRaster},  {"sun", Format::SunRaster}, {"rs", Format::SunRaster}, {"im1", Format::SunRaster},
    {"im8", Format::SunRaster},  {"im24", Format::SunRaster}, {"im32", Format::SunRaster}, {"png", Format::Png},
    {"pbm", Format::Pbm},        {"pgm", Format::Pgm},       {"ppm", Format::Ppm},      {"pam", Format::Pam},
    {"pnm", Format::Pnm},
};

std::string lower(std::string text) {
  // The cast to unsigned char matters: tolower on a negative char value is undefined, and bytes
  // above 127 are negative where char is signed.
  for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return text;
}

const Rgba kBlack{0, 0, 0, 255};
const Rgba kWhite{255, 255, 255, 255};

// A 256-entry table of `bytes`-byte entries from a function of the value.
template <class F>
std::vector<uint8_t> make_table(uint32_t bytes, F entry) {
  // There are 256 entries whatever the sample depth, so any byte value finds one. The entry
  // function therefore has to cope with values the image itself cannot hold.
  std::vector<uint8_t> table(256 * bytes);
  for (uint32_t v = 0; v < 256; ++v) entry(v, &table[v * bytes]);
  return table;
}

// Indices to `bytes`-byte values through `table`: unpacked first when packed.
void index_lookup(RowPipeline* pipeline, uint32_t bits, uint32_t bytes, const std::vector<uint8_t>& table) {
  // This path takes just the first 1 << bits table entries: for 4-bit indices, 16 of the 256.
  if (bytes == 1) {
    // One output byte: the unpack map itself is the table.
    std::vector<uint8_t> map(size_t{1} << bits);
    for (size_t i = 0; i < map.size(); ++i) map[i] = table[i];
    pipeline->unpack(bits, map);
    return;
  }
  // Packed indices are spread to one byte each with their value unchanged, since lookup takes
  // whole bytes; 8-bit rows are in that form already.
  if (bits < 8) pipeline->unpack(bits, identity_map(bits));
  pipeline->lookup(bytes, table);
}

// Grey levels of `bits`-bit samples, scaled to 8 bits, through `table`.
void gray_lookup(RowPipeline* pipeline, uint32_t bits, uint32_t bytes, const std::vector<uint8_t>& table) {
  // Unlike index_lookup, the table is entered with the scaled level rather than the raw sample, so
  // one table serves all grey depths up to 8 bits.
  if (bits < 8) pipeline->unpack(bits, scale_map(bits));
  pipeline->lookup(bytes, table);
}

bool is_black(const Rgba& c) { return c == kBlack; }

// Bilevel palette rows to PBM-style bits (1 is black). A 1-bit palette is
// already that, or its inverse; deeper ones go through bytes.
void to_ink_bits(RowPipeline* pipeline, const ImageSpec& in) {
  // One flag per possible index, 1 where the palette entry is black. A 2-bit palette of white,
  // black, white, black gives 0, 1, 0, 1.
  std::vector<uint8_t> map(size_t{1} << in.bits);
  for (size_t i = 0; i < map.size(); ++i) map[i] = is_black(in.entry(i)) ? 1 : 0;
  // Rows already in ink form get no step at all and pass through as they are.
  if (in.bits == 1 && map[0] == 0 && map[1] == 1) return;
  if (in.bits == 1 && map[0] == 1 && map[1] == 0) {
    pipeline->invert_bits();
    return;
  }
  // Also taken by a 1-bit palette whose two entries give the same flag, which neither shortcut
  // above can express.
  pipeline->unpack(in.bits, map);
  pipeline->pack(1);
}

// Yields a phrase with its own verb, so callers put "the image " in front of it and add no "is".
std::string article_describe(const ImageSpec& shape) {
  if (shape.kind == Kind::Palette)
    return "has " + std::to_string(shape.reachable()) + " colours (" + std::to_string(shape.bits) + "-bit palette)";
  if (shape.kind == Kind::GrayAlpha || shape.kind == Kind::Rgba) return "has an alpha channel";
  return "is " + describe(shape);
}

}  // namespace

// Each name returned for a listed format is also in kNames, so format_from_name maps it back to
// the same format. The "?" is reached just for a value outside the enumerators.
const char* format_name(Format format) {
  switch (format) {
    case Format::SunRaster: return "ras";
    case Format::Png: return "png";
    case Format::Pbm: return "pbm";
    case Format::Pgm: return "pgm";
    case Format::Ppm: return "ppm";
    case Format::Pam: return "pam";
    case Format::Pnm: return "pnm";
  }
  return "?";
}

// The dot is included here, while kExtensions leaves it out; without the dot, each of these is
// found there again.
const char* format_extension(Format format) {
  switch (format) {
    case Format::SunRaster: return ".ras";
    case Format::Png: return ".png";
    case Format::Pbm: return ".pbm";
    case Format::Pgm: return ".pgm";
    case Format::Ppm: return ".ppm";
    case Format::Pam: return ".pam";
    case Format::Pnm: return ".pnm";
  }
  return "";
}

// Matches the whole name without regard to case and gives nullopt for an unknown one, leaving the
// message to the caller.
std::optional<Format> format_from_name(const std::string& name) {
  const std::string key = lower(name);
  for (const FormatName& entry : kNames) {
    if (key == entry.name) return entry.format;
  }
  return std::nullopt;
}

std::optional<Format> format_from_path(const std::string& path) {
  const size_t dot = path.rfind('.');
  const size_t slash = path.rfind('/');
  // A dot before the last slash belongs to a directory: "out.d/image" has no extension, while
  // "out.d/image.PNG" gives "png" after lowering.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return std::nullopt;
  const std::string extension = lower(path.substr(dot + 1));
  for (const FormatName& entry : kExtensions) {
    if (extension == entry.name) return entry.format;
  }
  return std::nullopt;
}

// Gives every refusal the same argument error code, so a conversion that cannot be done is told
// apart from read, write and format errors. The PNG writer uses it too.
Status refuse(const std::string& message) { return Status(tsras::kErrArgument, message); }

// ---- PNG ------------------------------------------------------------------------

Result<PngPlan> plan_png(const ImageSpec& given) {
  PngPlan plan;
  const ImageSpec in = gray_if_ramp(given);
  // The output starts as a copy of the input shape, and the branches below change just what PNG
  // needs otherwise.
  plan.out = in;
  if (in.kind == Kind::Palette) {
    // Index 0 is white here, but a 1-bit grey PNG sample of 0 is black. Inverting the bits makes 0
    // into 1, so white stays white and no palette is needed.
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

Result<PnmPlan> plan_pnm(const ImageSpec& given, Format format) {
  const ImageSpec in = gray_if_ramp(given);
  const bool wide = in.bits == 16;
  // The two bilevel forms have to stay apart further down: in 1-bit grey a 1 is white, while in a
  // palette its meaning depends on the entries.
  const bool bilevel = (in.kind == Kind::Gray && in.bits == 1) || is_bilevel_palette(in);
  const bool greyish = in.kind == Kind::Gray || in.kind == Kind::GrayAlpha || is_grey_palette(in);
  // The generic name becomes the narrowest fitting format before anything is planned: bilevel to
  // PBM, other grey to PGM, the rest to PPM. An 8-bit grey image with alpha thus becomes PGM,
  // which carries the grey samples alone.
  if (format == Format::Pnm) format = bilevel ? Format::Pbm : greyish ? Format::Pgm : Format::Ppm;

  PnmPlan plan;
  plan.format = format;
  RowPipeline& p = plan.pipeline;
  // Builds a table straight from the palette: pick writes the output bytes for one colour. All 256
  // values go through in.entry, also those past the end of a short palette.
  const auto palette_table = [&](uint32_t bytes, auto pick) {
    return make_table(bytes, [&](uint32_t v, uint8_t* out) { pick(in.entry(v), out); });
  };

  switch (format) {
    case Format::Pbm:
      plan.depth = 1;
      plan.maxval = 1;
      // PBM counts 1 as black and grey samples count 1 as white, so each bit flips.
      if (in.kind == Kind::Gray && in.bits == 1) p.invert_bits();
      else if (bilevel) to_ink_bits(&p, in);
      else return refuse("PBM holds black and white only; the image " + article_describe(in));
      // Bits are packed and the last byte is filled up: a width of 9 takes (9 + 7) / 8 = 2 bytes.
      plan.row_bytes = (size_t{in.width} + 7) / 8;
      break;

    case Format::Pgm:
      plan.depth = 1;
      plan.maxval = 255;
      if (in.kind == Kind::Gray) {
        // 16-bit samples need no step, since they are big-endian in both layouts.
        if (wide) plan.maxval = 65535;
        else if (in.bits < 8) {
          p.unpack(in.bits, identity_map(in.bits));
          // Low depths keep their raw values and lower maxval instead of being scaled: 2-bit grey
          // is written with values 0 to 3 and maxval 3.
          plan.maxval = (1u << in.bits) - 1;
        }
      } else if (in.kind == Kind::GrayAlpha) {
        if (wide) {
          // Pixels are four bytes, grey high and low, then alpha high and low. The first two are
          // kept.
          p.shuffle(4, 2, {0, 1}, {});
          plan.maxval = 65535;
        } else {
          p.shuffle(2, 1, {0}, {});
        }
      } else if (greyish) {
        // In a grey palette the red component stands for the level, and palette colours have 8
        // bits, which agrees with maxval 255.
        index_lookup(&p, in.bits, 1, palette_table(1, [](Rgba c, uint8_t* out) { out[0] = c.r; }));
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
          // The two bytes of each grey sample are repeated as a pair, so high and low stay in
          // order for red, green and blue.
          if (wide) p.shuffle(2, 6, {0, 1, 0, 1, 0, 1}, {});
          else gray_lookup(&p, in.bits, 3, make_table(3, [](uint32_t v, uint8_t* out) {
                 // The value is already scaled to 0 to 255 by gray_lookup, which is why maxval
                 // stays 255 even for 1-bit input.
                 out[0] = out[1] = out[2] = static_cast<uint8_t>(v);
               }));
          break;
        case Kind::GrayAlpha:
          if (wide) p.shuffle(4, 6, {0, 1, 0, 1, 0, 1}, {});
          else p.shuffle(2, 3, {0, 0, 0}, {});
          break;
        case Kind::Palette:
          index_lookup(&p, in.bits, 3, palette_table(3, [](Rgba c, uint8_t* out) {
                         out[0] = c.r;
                         out[1] = c.g;
                         out[2] = c.b;
                       }));
          break;
      }
      break;

    case Format::Pam:
    default:
      // Formats without a case of their own also land here and are planned as PAM, so the field is
      // set again to match what is written.
      plan.format = Format::Pam;
      plan.maxval = wide ? 65535 : 255;
      // Tested before the kind, because a two-colour palette would otherwise be planned as
      // ordinary grey.
      if (bilevel) {
        plan.depth = 1;
        plan.maxval = 1;
        plan.tuple_type = "BLACKANDWHITE";
        // BLACKANDWHITE counts 1 as white, the opposite of PBM. Grey bits keep their value, and
        // for a palette white alone becomes 1.
        if (in.kind == Kind::Gray) p.unpack(1, identity_map(1));
        else index_lookup(&p, in.bits, 1, palette_table(1, [](Rgba c, uint8_t* out) { out[0] = c == kWhite ? 1 : 0; }));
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
          // The palette is resolved into samples, since PAM has no colormap. Grey and alpha are
          // tested separately so that the smallest tuple is chosen, from one byte per pixel up to
          // four.
          const bool alpha = in.has_alpha();
          if (greyish && !alpha) {
            plan.depth = 1;
            plan.tuple_type = "GRAYSCALE";
            index_lookup(&p, in.bits, 1, palette_table(1, [](Rgba c, uint8_t* out) { out[0] = c.r; }));
          } else if (greyish) {
            plan.depth = 2;
            plan.tuple_type = "GRAYSCALE_ALPHA";
            index_lookup(&p, in.bits, 2, palette_table(2, [](Rgba c, uint8_t* out) {
                           out[0] = c.r;
                           out[1] = c.a;
                         }));
          } else if (!alpha) {
            plan.depth = 3;
            plan.tuple_type = "RGB";
            index_lookup(&p, in.bits, 3, palette_table(3, [](Rgba c, uint8_t* out) {
                           out[0] = c.r;
                           out[1] = c.g;
                           out[2] = c.b;
                         }));
          } else {
            plan.depth = 4;
            plan.tuple_type = "RGB_ALPHA";
            index_lookup(&p, in.bits, 4, palette_table(4, [](Rgba c, uint8_t* out) {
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
  // PBM set its packed size above. Elsewhere samples are whole bytes, two when maxval exceeds 255:
  // 10 pixels of 16-bit RGB take 10 * 3 * 2 = 60 bytes.
  if (plan.format != Format::Pbm) plan.row_bytes = size_t{in.width} * plan.depth * (plan.maxval > 255 ? 2 : 1);
  p.prepare(in.width);
  return plan;
}

// ---- Sun Raster -------------------------------------------------------------------

Result<RasPlan> plan_ras(const ImageSpec& given, const ConvertOptions& options) {
  // Refused before any row buffer is made for a size the header cannot hold.
  for (const auto& [name, size] : {std::pair{"width", given.width}, std::pair{"height", given.height}}) {
    if (size > uint32_t{sunras::kMaxDimension})
      return refuse(std::string(name) + " " + std::to_string(size) + " does not fit a Sun Raster header (0 to 65535)");
  }
  const ImageSpec in = gray_if_ramp(given);
  if (in.bits == 16)
    return refuse("Sun Raster holds 8 bits per sample; the image has 16-bit samples");
  const bool bilevel = (in.kind == Kind::Gray && in.bits == 1) || is_bilevel_palette(in);
  const bool alpha = in.has_alpha();

  int depth = 0;
  // A depth asked for by the user is honoured or refused, and no information is dropped to reach
  // it. A number that is no Sun Raster depth may pass these tests; the default case of the switch
  // below catches it.
  if (options.depth) {
    depth = *options.depth;
    const std::string lossy = "--depth " + std::to_string(depth) + " would lose information: the image ";
    if (depth <= 8) {
      // The count of distinct values the depth can tell apart. At depth 4 that is 16, so 8-bit
      // grey with its 256 levels is refused, while an 8-bit palette with 10 reachable colours
      // fits.
      const size_t room = size_t{1} << depth;
      if (alpha) return refuse(lossy + "has an alpha channel");
      if (in.kind == Kind::Rgb) return refuse(lossy + "is " + describe(in));
      if (in.kind == Kind::Palette && in.reachable() > room) return refuse(lossy + article_describe(in));
      if (in.kind == Kind::Gray && (size_t{1} << in.bits) > room) return refuse(lossy + "is " + describe(in));
    } else if (depth == 24 && alpha) {
      return refuse(lossy + "has an alpha channel (--depth 32 keeps it)");
    }
  } else if (bilevel) {
    depth = 1;
  } else {
    switch (in.kind) {
      // Colormap entries have no alpha, so a palette with alpha is spelled out at 32 bits. A 2-bit
      // palette moves up to 8, there being no depth of 2.
      case Kind::Palette: depth = alpha ? 32 : in.bits == 1 ? 1 : in.bits == 4 ? 4 : 8; break;
      // 1-bit grey was taken by the bilevel branch, so what remains is 2, 4 or 8 bits.
      case Kind::Gray: depth = in.bits == 4 ? 4 : 8; break;
      case Kind::GrayAlpha:
      case Kind::Rgba: depth = 32; break;
      case Kind::Rgb: depth = 24; break;
    }
  }

  RasPlan plan;
  plan.depth = depth;
  RowPipeline& p = plan.pipeline;
  const auto colormap_from_palette = [&]() {
    // Covers the reachable indices, which may be more than the palette lists; in.entry supplies
    // the colour for those too.
    for (size_t i = 0; i < in.reachable() && i < 256; ++i) {
      const Rgba c = in.entry(i);
      plan.colormap.push_back(tsras::Rgb{c.r, c.g, c.b});
    }
    // A 1-bit colormap of one entry is valid, but readers such as netpbm
    // accept only two; the second is never indexed.
    if (depth == 1 && plan.colormap.size() == 1) plan.colormap.push_back(tsras::Rgb{0, 0, 0});
  };
  // Grey is stored as indices into a ramp. For 2-bit grey at depth 8 the pixels stay 0 to 3 and
  // the colormap translates them to 8-bit levels.
  const auto grey_colormap = [&](uint32_t bits) {
    for (uint8_t level : scale_map(bits)) plan.colormap.push_back(tsras::Rgb{level, level, level});
  };
  // Indices or grey values of `bits` bits repacked at `depth` bits.
  const auto repack = [&](uint32_t bits) {
    // Equal depths need no step. Otherwise 4-bit indices bound for depth 8 are just unpacked, and
    // 8-bit ones bound for depth 4 are unpacked and then packed again.
    if (static_cast<int>(bits) == depth) return;
    p.unpack(bits, identity_map(bits));
    if (depth < 8) p.pack(static_cast<uint32_t>(depth));
  };

  switch (depth) {
    case 1:
    case 4:
    case 8:
      // Bilevel input at depth 4 or 8 does not come this way: it gets a colormap like other
      // images.
      if (depth == 1 && bilevel) {
        // No colormap: the loader reads bit 0 as white and bit 1 as black.
        if (in.kind == Kind::Gray) p.invert_bits();
        else to_ink_bits(&p, in);
      } else if (in.kind == Kind::Palette) {
        colormap_from_palette();
        repack(in.bits);
      } else {
        grey_colormap(in.bits);
        repack(in.bits);
      }
      break;
    case 24:
      switch (in.kind) {
        // Pixels are stored blue first, so the outer two bytes change places.
        case Kind::Rgb: p.shuffle(3, 3, {2, 1, 0}, {}); break;
        case Kind::Gray:
          gray_lookup(&p, in.bits, 3, make_table(3, [](uint32_t v, uint8_t* out) {
                        out[0] = out[1] = out[2] = static_cast<uint8_t>(v);
                      }));
          break;
        default:
          // The colours go into the pixels themselves, and the plan's colormap stays empty at this
          // depth and at 32.
          index_lookup(&p, in.bits, 3, make_table(3, [&](uint32_t v, uint8_t* out) {
                         const Rgba c = in.entry(v);
                         out[0] = c.b;
                         out[1] = c.g;
                         out[2] = c.r;
                       }));
          break;
      }
      break;
    case 32:
      // A pad byte, then blue, green, red: the pad carries alpha, or 255.
      switch (in.kind) {
        // For red 10, green 20, blue 30, alpha 40 the output bytes are 40, 30, 20, 10.
        case Kind::Rgba: p.shuffle(4, 4, {3, 2, 1, 0}, {}); break;
        // An index of -1 takes its byte from the fill list, here 255 for opaque.
        case Kind::Rgb: p.shuffle(3, 4, {-1, 2, 1, 0}, {255}); break;
        // Byte 1 of the input is alpha and goes first; the grey byte then serves as all three
        // colours.
        case Kind::GrayAlpha: p.shuffle(2, 4, {1, 0, 0, 0}, {}); break;
        case Kind::Gray:
          gray_lookup(&p, in.bits, 4, make_table(4, [](uint32_t v, uint8_t* out) {
                        out[0] = 255;
                        out[1] = out[2] = out[3] = static_cast<uint8_t>(v);
                      }));
          break;
        case Kind::Palette:
          index_lookup(&p, in.bits, 4, make_table(4, [&](uint32_t v, uint8_t* out) {
                         const Rgba c = in.entry(v);
                         out[0] = c.a;
                         out[1] = c.b;
                         out[2] = c.g;
                         out[3] = c.r;
                       }));
          break;
      }
      break;
    // Reached through the depth option alone, because the automatic choice yields 1, 4, 8, 24 or
    // 32.
    default:
      return refuse("--depth must be 1, 4, 8, 24 or 32");
  }
  // Rounded up to whole bytes: 10 pixels at depth 1 take 17 / 8 = 2 bytes, and 3 pixels at depth
  // 24 take 9.
  plan.row_bytes = (size_t{in.width} * static_cast<size_t>(depth) + 7) / 8;
  p.prepare(in.width);
  return plan;
}

// Describes a loaded image as the neutral spec and sets up the steps that bring its rows into that
// form. Needs just the image description, so it works from the first delivered row or, for an
// image without rows, from the result of the load.
RasInput plan_ras_input(const tsras::Image& image, const ConvertOptions& options) {
  RasInput input;
  ImageSpec& shape = input.shape;
  shape.width = static_cast<uint32_t>(image.width);
  shape.height = static_cast<uint32_t>(image.height);
  const bool rgb = image.color_order == BITMAP_COLOR_ORDER_RGB;
  switch (image.depth) {
    case 24:
      shape.kind = Kind::Rgb;
      // The spec wants red first. Files in RGB order satisfy that already and get no step.
      if (!rgb) input.pipeline.shuffle(3, 3, {2, 1, 0}, {});
      break;
    case 32:
      // A pad byte, then the three colour bytes in the file's order.
      if (options.alpha) {
        shape.kind = Kind::Rgba;
        if (rgb) input.pipeline.shuffle(4, 4, {1, 2, 3, 0}, {});
        else input.pipeline.shuffle(4, 4, {3, 2, 1, 0}, {});
      } else {
        shape.kind = Kind::Rgb;
        if (rgb) input.pipeline.shuffle(4, 3, {1, 2, 3}, {});
        else input.pipeline.shuffle(4, 3, {3, 2, 1}, {});
      }
      break;
    default:
      shape.bits = static_cast<uint32_t>(image.depth);
      if (image.palette.empty()) {
        // Only a 4-bit file without colormap comes without a palette: its
        // pixels read as 16 grey levels.
        shape.kind = Kind::Gray;
        break;
      }
      shape.kind = Kind::Palette;
      for (const tsras::Rgb& c : image.palette) shape.palette.push_back(Rgba{c.red, c.green, c.blue, 255});
      // True when every value of that many bits has an entry. An 8-bit image with 200 entries is
      // not bounded, while a 4-bit one with 16 or more is.
      shape.indices_bounded = shape.palette.size() >= (size_t{1} << shape.bits);
      // Entries past 1 << bits cannot be addressed by any pixel and are cut off.
      if (shape.palette.size() > (size_t{1} << shape.bits)) shape.palette.resize(size_t{1} << shape.bits);
      break;
  }
  input.pipeline.prepare(shape.width);
  return input;
}

}  // namespace tsras_tool
