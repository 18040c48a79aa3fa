// SPDX-License-Identifier: MIT
// The conversion planner and its row pipelines: plan_png, plan_pnm, and the
// host library's Sun Raster reading and writing, driven through the tool's writers
// (the PNG and netpbm sinks, write_ras through the module) over every
// --depth, --alpha and output format, and read back through the tool's
// readers.
//
// Input bytes:
//   0    the source, modulo 22: 0-14 an image in the tool's layout (palette of
//        1, 2, 4, 8 bits; grey of 1, 2, 4, 8, 16; grey+alpha 8, 16; RGB 8, 16;
//        RGBA 8, 16); 15-21 a Sun Raster load as the module delivers it
//        (1 bit with a two-colour palette, 1 bit black and white, 4 bits
//        grey without colormap, 4 and 8 bits with colormap, 24, 32), read
//        in its stored layout by the host library; bit 7: 24/32-bit pixels
//        in R, G, B order (type 3)
//   1    the output format, modulo 7: ras, png, pbm, pgm, ppm, pam, pnm
//   2    --depth, modulo 7: none, 1, 4, 8, 24, 32, 2 (refused)
//   3    bit 0: --alpha (else --no-alpha); bit 1: byte-run output; bit 2:
//        palette indices may pass the palette (unbounded); bits 4-7: PNG
//        level (modulo 10)
//   4-5  width: the low 8 bits; with the top four bits set, one of 65535,
//        65536, 65537, 65549 (rows in strips, sizes Sun Raster refuses)
//   6    height: modulo 17, or 1 for the wide widths
//   7    palette entries: 1 + the value (capped at 2^bits)
//   8-   palette entries (R, G, B, A), then pixel bytes, cycled
// Checks: the host library delivers the colours the Sun Raster pixels stand
// for; a conversion that succeeds reads back through the tool's readers with
// the same pixels (alpha too, except into PBM, PGM and PPM, which drop it),
// at the --depth asked for, byte-run encoded when asked; PNG refuses only an
// empty image, PPM and PAM nothing, Sun Raster without --depth only 16-bit
// samples and sizes past 65535.
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <iterator>

#include <tsraster/filter.h>
#include "fuzz/fuzz_support.h"
#include "fuzz/tool_fuzz.h"
#include "tests/support/raster_builder.h"
#include "formats/ras_io.h"

using tsras_tool::ConvertOptions;
using tsras_tool::Format;
using tsras_tool::Layout;
using tsras_tool::Kind;
using tsras_tool::Rgba;

namespace {

using Bytes = std::vector<uint8_t>;

struct ToolShape {
  Kind kind;
  uint32_t bits;
};
constexpr ToolShape kToolShapes[15] = {
    {Kind::Palette, 1}, {Kind::Palette, 2}, {Kind::Palette, 4}, {Kind::Palette, 8}, {Kind::Gray, 1},
    {Kind::Gray, 2},    {Kind::Gray, 4},    {Kind::Gray, 8},    {Kind::Gray, 16},   {Kind::GrayAlpha, 8},
    {Kind::GrayAlpha, 16}, {Kind::Rgb, 8}, {Kind::Rgb, 16},    {Kind::Rgba, 8},    {Kind::Rgba, 16},
};
struct RasShape {
  int32_t depth;
  int palette;  // 0: none, 1: from the input, 2: white and black
};
constexpr RasShape kRasShapes[7] = {{1, 1}, {1, 2}, {4, 0}, {4, 1}, {8, 1}, {24, 0}, {32, 0}};
constexpr Format kFormats[7] = {Format::SunRaster, Format::Png, Format::Pbm, Format::Pgm,
                                Format::Ppm,       Format::Pam, Format::Pnm};
constexpr int kDepths[7] = {0, 1, 4, 8, 24, 32, 2};
constexpr uint32_t kWideWidths[4] = {65535, 65536, 65537, 65549};

// Pixel bytes from the input, cycled (a fixed pattern when there are none).
class Pool {
 public:
  Pool(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t next() {
    const uint8_t byte = size_ == 0 ? uint8_t(at_ * 131 + 7) : uint8_t(data_[at_ % size_] ^ (at_ / size_));
    ++at_;
    return byte;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

void put_sample(uint8_t* row, size_t index, uint32_t bits, uint32_t value) {
  if (bits == 16) {
    row[2 * index] = uint8_t(value >> 8);
    row[2 * index + 1] = uint8_t(value);
  } else if (bits == 8) {
    row[index] = uint8_t(value);
  } else {
    const size_t bit = index * bits;
    const uint32_t shift = 8 - bits - uint32_t(bit % 8);
    row[bit / 8] = uint8_t((row[bit / 8] & ~(((1u << bits) - 1) << shift)) | (value << shift));
  }
}

// Rows held in memory, as a Source.
class MemorySource final : public tsras_tool::Source {
 public:
  MemorySource(const Layout& layout, const std::vector<Bytes>& rows) : rows_(rows) { layout_ = layout; }
  tsraster::Status next_row(const uint8_t** row) override {
    FUZZ_CHECK(next_ < rows_.size(), "a row asked for past the last");
    *row = rows_[next_++].data();
    return tsraster::Status();
  }

 private:
  const std::vector<Bytes>& rows_;
  size_t next_ = 0;
};

// What a Sun Raster load hands its sink, as colours.
class CaptureSink final : public tsras_tool::Sink {
 public:
  explicit CaptureSink(tsfuzz::Decoded* out) : out_(out) {}
  tsraster::Status begin(const Layout& layout) override {
    out_->layout = layout;
    out_->pixels.clear();
    out_->pixels.reserve(size_t{layout.width} * layout.height);
    return tsraster::Status();
  }
  tsraster::Status write_row(const uint8_t* row) override {
    tsfuzz::touch(row, out_->layout.row_bytes());
    for (uint32_t x = 0; x < out_->layout.width; ++x) out_->pixels.push_back(tsfuzz::colour_at(out_->layout, row, x));
    return tsraster::Status();
  }
  tsraster::Status finish() override { return tsraster::Status(); }

 private:
  tsfuzz::Decoded* out_;
};

const tsraster::Module& module() {
  static const tsraster::Module loaded = [] {
#ifdef TS_MODULE_PATH
    if (getenv("TSRAS_MODULE") == nullptr) setenv("TSRAS_MODULE", TS_MODULE_PATH, 0);
#endif
    tsraster::Result<tsraster::Module> m = tsraster::Module::open();
    if (!m.ok()) {
      fprintf(stderr, "fuzz_convert: %s\n", m.status().message().c_str());
      abort();
    }
    return m.value();
  }();
  return loaded;
}

Bytes read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

tsfuzz::Colour opaque(uint8_t r, uint8_t g, uint8_t b, uint8_t a = 255) {
  return tsfuzz::Colour{uint16_t(r * 257), uint16_t(g * 257), uint16_t(b * 257), uint16_t(a * 257)};
}

// The option bytes 0-7, decoded.
struct Choices {
  uint8_t source_byte = 0;
  Format format = Format::SunRaster;
  uint8_t flags = 0;
  uint32_t palette_field = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  ConvertOptions options;
};

Choices read_choices(tsfuzz::Options* bytes) {
  Choices c;
  c.source_byte = bytes->u8();
  c.format = kFormats[bytes->u8() % 7];
  const int depth_option = kDepths[bytes->u8() % 7];
  c.flags = bytes->u8();
  const uint16_t width_field = bytes->u16();
  const uint8_t height_field = bytes->u8();
  c.palette_field = bytes->u8();
  const bool wide = (width_field & 0xF000) == 0xF000;
  c.width = wide ? kWideWidths[(width_field & 0xFFF) % 4] : width_field & 0xFF;
  c.height = wide ? 1 : height_field % 17;
  if (depth_option != 0) c.options.depth = depth_option;
  c.options.pad_byte = c.flags & 1 ? tsraster::PadByte::Alpha : tsraster::PadByte::Drop;
  c.options.byte_run = c.flags & 2;
  c.options.png_level = (c.flags >> 4) % 10;
  return c;
}

// The bytes past the options: palette entries taken one by one (0 past the
// end), then what is left as the pixel pool.
class Rest {
 public:
  explicit Rest(const tsfuzz::Options& bytes) : at_(bytes.rest()), left_(bytes.rest_size()) {}
  uint8_t take() { return left_ > 0 ? (--left_, *at_++) : uint8_t{0}; }
  Pool pool() const { return Pool(at_, left_); }

 private:
  const uint8_t* at_;
  size_t left_;
};

// The image handed to the conversion, and the colours it stands for.
struct SourceImage {
  Layout in;
  std::vector<Bytes> rows;
  tsfuzz::Decoded want;
};

// An image in the tool's layout, made from the input.
void make_tool_image(const Choices& c, unsigned selector, Rest* rest, SourceImage* image) {
  Layout& in = image->in;
  in.width = c.width;
  in.height = c.height;
  in.kind = kToolShapes[selector].kind;
  in.bits = kToolShapes[selector].bits;
  if (in.kind == Kind::Palette) {
    const size_t count = std::min<size_t>(c.palette_field + 1, size_t{1} << in.bits);
    for (size_t i = 0; i < count; ++i) {
      const uint8_t r = rest->take(), g = rest->take(), b = rest->take(), a = rest->take();
      in.palette.push_back(Rgba{r, g, b, a});
    }
    in.indices_bounded = !(c.flags & 4);
  }
  Pool pool = rest->pool();
  const uint32_t channels = in.channels();
  for (uint32_t y = 0; y < c.height; ++y) {
    Bytes row(in.row_bytes() + 8);
    // Bits past the last pixel of a packed row are whatever they are.
    if (!row.empty() && in.row_bytes() > 0) row[in.row_bytes() - 1] = pool.next();
    for (size_t i = 0; i < size_t{c.width} * channels; ++i) {
      uint32_t value = pool.next();
      if (in.bits == 16) value = value << 8 | pool.next();
      else value &= (1u << in.bits) - 1;
      // A bounded palette's indices are inside it, as the readers promise.
      if (in.kind == Kind::Palette && in.indices_bounded) value %= uint32_t(in.palette.size());
      put_sample(row.data(), i, in.bits, value);
    }
    image->rows.push_back(std::move(row));
  }
  image->want.layout = in;
  for (const Bytes& row : image->rows)
    for (uint32_t x = 0; x < c.width; ++x) image->want.pixels.push_back(tsfuzz::colour_at(in, row.data(), x));
}

// A Sun Raster file's palette: none, two entries of the input's or more, or
// white and black.
std::vector<tsraster::Rgb> ras_palette(const Choices& c, const RasShape& ras, Rest* rest) {
  std::vector<tsraster::Rgb> palette;
  if (ras.palette == 2) {
    palette = {tsraster::Rgb{255, 255, 255}, tsraster::Rgb{0, 0, 0}};
  } else if (ras.palette == 1) {
    const size_t count = std::min<size_t>(c.palette_field + 1, 256);
    for (size_t i = 0; i < count; ++i) {
      const uint8_t r = rest->take(), g = rest->take(), b = rest->take();
      palette.push_back(tsraster::Rgb{r, g, b});
    }
  }
  return palette;
}

// The file: rows padded to an even length; a colormap only for a palette
// of the input's (1-bit black and white and 4-bit grey come without).
// Written to `path`; returns its rows as stored.
std::vector<Bytes> write_ras_file(const Choices& c, const RasShape& ras, bool rgb,
                                  const std::vector<tsraster::Rgb>& palette, Pool pool, const std::string& path) {
  const size_t row_bytes = (size_t{c.width} * uint32_t(ras.depth) + 7) / 8;
  const size_t stored = row_bytes + row_bytes % 2;
  tstest::RasterBuilder file;
  file.size(c.width, c.height, uint32_t(ras.depth));
  file.with_type(rgb ? sunras::RT_FORMAT_RGB : sunras::RT_STANDARD);
  if (ras.palette == 1) {
    std::vector<std::array<uint8_t, 3>> entries;
    for (const tsraster::Rgb& colour : palette) entries.push_back({colour.red, colour.green, colour.blue});
    file.with_map(sunras::RMT_EQUAL_RGB, tstest::colormap_planes(entries));
  }
  std::vector<Bytes> file_rows;
  for (uint32_t y = 0; y < c.height; ++y) {
    Bytes file_row(stored);
    for (uint8_t& byte : file_row) byte = pool.next();
    file.data.insert(file.data.end(), file_row.begin(), file_row.end());
    file_rows.push_back(std::move(file_row));
  }
  const Bytes ras_bytes = file.bytes();
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(ras_bytes.data()), std::streamsize(ras_bytes.size()));
  return file_rows;
}

// The colour of pixel x of a stored row.
tsfuzz::Colour ras_colour(const RasShape& ras, bool rgb, bool alpha, const std::vector<tsraster::Rgb>& palette,
                          const uint8_t* p, uint32_t x) {
  if (ras.depth <= 8) {
    const size_t bit = size_t{x} * uint32_t(ras.depth);
    const uint32_t index = (uint32_t{p[bit / 8]} >> (8 - ras.depth - bit % 8)) & ((1u << ras.depth) - 1);
    if (palette.empty()) {
      const uint8_t level = uint8_t(index * 17);
      return opaque(level, level, level);
    }
    if (index < palette.size()) {
      const tsraster::Rgb colour = palette[index];
      return opaque(colour.red, colour.green, colour.blue);
    }
    return opaque(0, 0, 0);
  }
  const uint8_t* px = p + size_t{x} * uint32_t(ras.depth / 8) + (ras.depth == 32 ? 1 : 0);
  const uint8_t pad = ras.depth == 32 ? px[-1] : 255;
  const uint8_t a = alpha && ras.depth == 32 ? pad : 255;
  return rgb ? opaque(px[0], px[1], px[2], a) : opaque(px[2], px[1], px[0], a);
}

// A load as the module delivers it, and the colours its pixels stand for;
// false for a width a Sun Raster header cannot hold.
bool make_ras_image(const Choices& c, unsigned selector, Rest* rest, SourceImage* image) {
  const RasShape ras = kRasShapes[selector - 15];
  // A Sun Raster header holds 16 bits of width: the wide widths past it
  // are the tool-layout sources' case.
  if (c.width > uint32_t{sunras::kMaxDimension}) return false;
  const bool rgb = (c.source_byte & 0x80) != 0;
  const std::vector<tsraster::Rgb> palette = ras_palette(c, ras, rest);
  const std::string ras_path = tsfuzz::scratch_dir() + "/convert-in.ras";
  const std::vector<Bytes> file_rows = write_ras_file(c, ras, rgb, palette, rest->pool(), ras_path);

  // The rows as the host library delivers them in their stored layout.
  tsraster::ReadOptions read;
  read.pad_byte = c.options.pad_byte;
  bool described = false;
  const tsraster::Result<tsraster::PixelInfo> loaded = module().read_rows(
      ras_path, read, [&](const tsraster::PixelInfo& info, const uint8_t* row, uint32_t) -> tsraster::Status {
        if (!described) image->in = info.layout;
        described = true;
        Bytes copy(row, row + info.layout.row_bytes());
        copy.resize(info.layout.row_bytes() + 8);
        image->rows.push_back(std::move(copy));
        return tsraster::Status();
      });
  FUZZ_CHECK(loaded.ok(), "read_rows: " + loaded.status().message());
  image->in = loaded->layout;
  image->want.layout = image->in;
  for (uint32_t y = 0; y < c.height; ++y)
    for (uint32_t x = 0; x < c.width; ++x)
      image->want.pixels.push_back(ras_colour(ras, rgb, c.options.pad_byte == tsraster::PadByte::Alpha, palette, file_rows[y].data(), x));
  tsfuzz::Decoded delivered;
  delivered.layout = image->in;
  for (const Bytes& row : image->rows)
    for (uint32_t x = 0; x < c.width; ++x) delivered.pixels.push_back(tsfuzz::colour_at(image->in, row.data(), x));
  const std::string diff = tsfuzz::difference(image->want, delivered, false);
  FUZZ_CHECK(diff.empty(), "read_rows: " + diff);
  return true;
}

// Writes the image into `path` as the format asks, committed.
tsraster::Status convert(const Choices& c, const SourceImage& image, const std::string& path) {
  MemorySource source(image.in, image.rows);
  tsras_tool::OutputFile out;
  tsraster::Status status = out.open(path);
  FUZZ_CHECK(status.ok(), status.message());
  if (c.format == Format::SunRaster) {
    status = tsras_tool::write_ras(module(), out.path(), &source, c.options);
  } else {
    std::unique_ptr<tsras_tool::Sink> sink = c.format == Format::Png
                                                 ? tsras_tool::make_png_sink(&out, c.options.png_level)
                                                 : tsras_tool::make_pnm_sink(&out, c.format);
    status = sink->begin(image.in);
    for (uint32_t y = 0; status.ok() && y < c.height && image.in.row_bytes() > 0; ++y) {
      const uint8_t* row = nullptr;
      status = source.next_row(&row);
      if (status.ok()) status = sink->write_row(row);
    }
    if (status.ok()) status = sink->finish();
  }
  if (status.ok()) status = out.commit();
  return status;
}

// A refusal is one the format may make, with a message.
void check_refusal(const Choices& c, const Layout& in, const tsraster::Status& status) {
  const bool empty = c.width == 0 || c.height == 0;
  const std::string& m = status.message();
  FUZZ_CHECK(!m.empty(), "a refusal without a message");
  switch (c.format) {
    case Format::Png: FUZZ_CHECK(empty || c.width > 1000000, "PNG refused: " + m); break;
    case Format::Ppm:
    case Format::Pam:
    case Format::Pnm: FUZZ_CHECK(false, std::string(tsras_tool::format_name(c.format)) + " refused: " + m); break;
    case Format::SunRaster:
      if (!c.options.depth)
        FUZZ_CHECK(in.bits == 16 || c.width > 65535 || c.height > 65535, "Sun Raster refused: " + m);
      break;
    default: break;
  }
}

// Reads the output back through the tool's readers, a Sun Raster file's
// depth and type checked first; sets `drop_alpha` for the formats without it.
tsfuzz::Decoded read_back(const Choices& c, const std::string& path, bool* drop_alpha) {
  tsfuzz::Decoded have;
  tsraster::Status status;
  *drop_alpha = false;
  if (c.format == Format::SunRaster) {
    const Bytes written = read_all(path);
    FUZZ_CHECK(written.size() >= 32, "a Sun Raster file without its header");
    const uint32_t depth = uint32_t{written[14]} << 8 | written[15];
    const uint32_t type = uint32_t{written[22]} << 8 | written[23];
    if (c.options.depth) FUZZ_CHECK(depth == uint32_t(*c.options.depth), tsfuzz::have_want(depth, *c.options.depth));
    FUZZ_CHECK(type == (c.options.byte_run ? 2u : 1u), tsfuzz::have_want(type, c.options.byte_run ? 2 : 1));
    ConvertOptions back;
    back.pad_byte = tsraster::PadByte::Alpha;
    CaptureSink capture(&have);
    status = tsras_tool::read_ras(module(), path, back, &capture);
  } else {
    auto reader = c.format == Format::Png ? tsras_tool::open_png(path) : tsras_tool::open_pnm(path);
    FUZZ_CHECK(reader.ok(), reader.status().message());
    status = tsfuzz::decode(reader.value().get(), &have);
    *drop_alpha = c.format == Format::Pbm || c.format == Format::Pgm || c.format == Format::Ppm ||
                  c.format == Format::Pnm;
  }
  FUZZ_CHECK(status.ok(), status.message());
  return have;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tsfuzz::Options bytes(data, size);
  const Choices c = read_choices(&bytes);

  SourceImage image;
  image.want.pixels.reserve(size_t{c.width} * c.height);
  Rest rest(bytes);
  const unsigned selector = (c.source_byte & 0x7F) % 22;
  if (selector < 15) make_tool_image(c, selector, &rest, &image);
  else if (!make_ras_image(c, selector, &rest, &image)) return 0;

  const std::string path = tsfuzz::scratch_dir() + "/convert-out." + tsras_tool::format_name(c.format);
  const tsraster::Status status = convert(c, image, path);
  if (!status.ok()) {
    check_refusal(c, image.in, status);
    return 0;
  }

  bool drop_alpha = false;
  const tsfuzz::Decoded have = read_back(c, path, &drop_alpha);
  if (c.width == 0 || c.height == 0) {
    FUZZ_CHECK(have.layout.width == c.width && have.layout.height == c.height, "an empty image's size");
    return 0;
  }
  const std::string diff = tsfuzz::difference(image.want, have, drop_alpha);
  FUZZ_CHECK(diff.empty(), std::string(tsras_tool::format_name(c.format)) + ": " + diff);
  return 0;
}
