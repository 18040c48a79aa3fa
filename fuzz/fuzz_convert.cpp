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
//   3    bit 0: --alpha; bit 1: byte-run output; bit 2: palette indices may
//        pass the palette (unbounded); bits 4-7: PNG level (modulo 10)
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
  tsras::Status next_row(const uint8_t** row) override {
    FUZZ_CHECK(next_ < rows_.size(), "a row asked for past the last");
    *row = rows_[next_++].data();
    return tsras::Status();
  }

 private:
  const std::vector<Bytes>& rows_;
  size_t next_ = 0;
};

// What a Sun Raster load hands its sink, as colours.
class CaptureSink final : public tsras_tool::Sink {
 public:
  explicit CaptureSink(tsfuzz::Decoded* out) : out_(out) {}
  tsras::Status begin(const Layout& layout) override {
    out_->layout = layout;
    out_->pixels.clear();
    out_->pixels.reserve(size_t{layout.width} * layout.height);
    return tsras::Status();
  }
  tsras::Status write_row(const uint8_t* row) override {
    tsfuzz::touch(row, out_->layout.row_bytes());
    for (uint32_t x = 0; x < out_->layout.width; ++x) out_->pixels.push_back(tsfuzz::colour_at(out_->layout, row, x));
    return tsras::Status();
  }
  tsras::Status finish() override { return tsras::Status(); }

 private:
  tsfuzz::Decoded* out_;
};

const tsras::Module& module() {
  static const tsras::Module loaded = [] {
#ifdef TS_MODULE_PATH
    if (getenv("TSRAS_MODULE") == nullptr) setenv("TSRAS_MODULE", TS_MODULE_PATH, 0);
#endif
    tsras::Result<tsras::Module> m = tsras::Module::open();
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tsfuzz::Options bytes(data, size);
  const uint8_t source_byte = bytes.u8();
  const Format format = kFormats[bytes.u8() % 7];
  const int depth_option = kDepths[bytes.u8() % 7];
  const uint8_t flags = bytes.u8();
  const uint16_t width_field = bytes.u16();
  const uint8_t height_field = bytes.u8();
  const uint32_t palette_field = bytes.u8();
  const bool wide = (width_field & 0xF000) == 0xF000;
  const uint32_t width = wide ? kWideWidths[(width_field & 0xFFF) % 4] : width_field & 0xFF;
  const uint32_t height = wide ? 1 : height_field % 17;

  ConvertOptions options;
  if (depth_option != 0) options.depth = depth_option;
  options.alpha = flags & 1;
  options.rle = flags & 2;
  options.png_level = (flags >> 4) % 10;

  // ---- The source image --------------------------------------------------------
  const unsigned selector = (source_byte & 0x7F) % 22;
  Layout layout;
  std::vector<Bytes> rows;
  tsfuzz::Decoded want;
  want.pixels.reserve(size_t{width} * height);
  const uint8_t* rest = bytes.rest();
  size_t left = bytes.rest_size();
  const auto take = [&]() -> uint8_t { return left > 0 ? (--left, *rest++) : uint8_t{0}; };

  if (selector < 15) {
    layout.width = width;
    layout.height = height;
    layout.kind = kToolShapes[selector].kind;
    layout.bits = kToolShapes[selector].bits;
    if (layout.kind == Kind::Palette) {
      const size_t count = std::min<size_t>(palette_field + 1, size_t{1} << layout.bits);
      for (size_t i = 0; i < count; ++i) {
        const uint8_t r = take(), g = take(), b = take(), a = take();
        layout.palette.push_back(Rgba{r, g, b, a});
      }
      layout.indices_bounded = !(flags & 4);
    }
    Pool pool(rest, left);
    const uint32_t channels = layout.channels();
    for (uint32_t y = 0; y < height; ++y) {
      Bytes row(layout.row_bytes() + 8);
      // Bits past the last pixel of a packed row are whatever they are.
      if (!row.empty() && layout.row_bytes() > 0) row[layout.row_bytes() - 1] = pool.next();
      for (size_t i = 0; i < size_t{width} * channels; ++i) {
        uint32_t value = pool.next();
        if (layout.bits == 16) value = value << 8 | pool.next();
        else value &= (1u << layout.bits) - 1;
        // A bounded palette's indices are inside it, as the readers promise.
        if (layout.kind == Kind::Palette && layout.indices_bounded) value %= uint32_t(layout.palette.size());
        put_sample(row.data(), i, layout.bits, value);
      }
      rows.push_back(std::move(row));
    }
    want.layout = layout;
    for (const Bytes& row : rows)
      for (uint32_t x = 0; x < width; ++x) want.pixels.push_back(tsfuzz::colour_at(layout, row.data(), x));
  } else {
    // A load as the module delivers it, and the colours its pixels stand for.
    const RasShape ras = kRasShapes[selector - 15];
    // A Sun Raster header holds 16 bits of width: the wide widths past it
    // are the tool-layout sources' case.
    if (width > uint32_t{sunras::kMaxDimension}) return 0;
    const bool rgb = (source_byte & 0x80) != 0;
    std::vector<tsras::Rgb> palette;
    if (ras.palette == 2) {
      palette = {tsras::Rgb{255, 255, 255}, tsras::Rgb{0, 0, 0}};
    } else if (ras.palette == 1) {
      const size_t count = std::min<size_t>(palette_field + 1, 256);
      for (size_t i = 0; i < count; ++i) {
        const uint8_t r = take(), g = take(), b = take();
        palette.push_back(tsras::Rgb{r, g, b});
      }
    }
    // The file: rows padded to an even length; a colormap only for a palette
    // of the input's (1-bit black and white and 4-bit grey come without).
    const size_t row_bytes = (size_t{width} * uint32_t(ras.depth) + 7) / 8;
    const size_t stored = row_bytes + row_bytes % 2;
    tstest::RasterBuilder file;
    file.size(width, height, uint32_t(ras.depth));
    file.with_type(rgb ? sunras::RT_FORMAT_RGB : sunras::RT_STANDARD);
    if (ras.palette == 1) {
      std::vector<std::array<uint8_t, 3>> entries;
      for (const tsras::Rgb& c : palette) entries.push_back({c.red, c.green, c.blue});
      file.with_map(sunras::RMT_EQUAL_RGB, tstest::colormap_planes(entries));
    }
    Pool pool(rest, left);
    std::vector<Bytes> file_rows;
    for (uint32_t y = 0; y < height; ++y) {
      Bytes file_row(stored);
      for (uint8_t& byte : file_row) byte = pool.next();
      file.data.insert(file.data.end(), file_row.begin(), file_row.end());
      file_rows.push_back(std::move(file_row));
    }
    const std::string ras_path = tsfuzz::scratch_dir() + "/convert-in.ras";
    const Bytes ras_bytes = file.bytes();
    std::ofstream(ras_path, std::ios::binary)
        .write(reinterpret_cast<const char*>(ras_bytes.data()), std::streamsize(ras_bytes.size()));

    // The rows as the host library delivers them in their stored layout.
    tsras::ReadOptions read;
    read.pad_as_alpha = options.alpha;
    bool described = false;
    const tsras::Result<tsras::PixelInfo> loaded = module().read_rows(
        ras_path, read, [&](const tsras::PixelInfo& info, const uint8_t* row, uint32_t) -> tsras::Status {
          if (!described) layout = info.layout;
          described = true;
          Bytes copy(row, row + info.layout.row_bytes());
          copy.resize(info.layout.row_bytes() + 8);
          rows.push_back(std::move(copy));
          return tsras::Status();
        });
    FUZZ_CHECK(loaded.ok(), "read_rows: " + loaded.status().message());
    layout = loaded->layout;
    want.layout = layout;
    for (uint32_t y = 0; y < height; ++y) {
      const uint8_t* p = file_rows[y].data();
      for (uint32_t x = 0; x < width; ++x) {
        if (ras.depth <= 8) {
          const size_t bit = size_t{x} * uint32_t(ras.depth);
          const uint32_t index = (uint32_t{p[bit / 8]} >> (8 - ras.depth - bit % 8)) & ((1u << ras.depth) - 1);
          if (palette.empty()) {
            const uint8_t level = uint8_t(index * 17);
            want.pixels.push_back(opaque(level, level, level));
          } else if (index < palette.size()) {
            const tsras::Rgb c = palette[index];
            want.pixels.push_back(opaque(c.red, c.green, c.blue));
          } else {
            want.pixels.push_back(opaque(0, 0, 0));
          }
        } else {
          const uint8_t* px = p + size_t{x} * uint32_t(ras.depth / 8) + (ras.depth == 32 ? 1 : 0);
          const uint8_t pad = ras.depth == 32 ? px[-1] : 255;
          const uint8_t a = options.alpha && ras.depth == 32 ? pad : 255;
          want.pixels.push_back(rgb ? opaque(px[0], px[1], px[2], a) : opaque(px[2], px[1], px[0], a));
        }
      }
    }
    tsfuzz::Decoded delivered;
    delivered.layout = layout;
    for (const Bytes& row : rows)
      for (uint32_t x = 0; x < width; ++x) delivered.pixels.push_back(tsfuzz::colour_at(layout, row.data(), x));
    const std::string diff = tsfuzz::difference(want, delivered, false);
    FUZZ_CHECK(diff.empty(), "read_rows: " + diff);
  }

  // ---- The conversion ----------------------------------------------------------
  const std::string path = tsfuzz::scratch_dir() + "/convert-out." + tsras_tool::format_name(format);
  tsras::Status status;
  MemorySource source(layout, rows);
  tsras_tool::OutputFile out;
  status = out.open(path);
  FUZZ_CHECK(status.ok(), status.message());
  if (format == Format::SunRaster) {
    status = tsras_tool::write_ras(module(), out.path(), &source, options);
  } else {
    std::unique_ptr<tsras_tool::Sink> sink =
        format == Format::Png ? tsras_tool::make_png_sink(&out, options.png_level) : tsras_tool::make_pnm_sink(&out, format);
    status = sink->begin(layout);
    for (uint32_t y = 0; status.ok() && y < height && layout.row_bytes() > 0; ++y) {
      const uint8_t* row = nullptr;
      status = source.next_row(&row);
      if (status.ok()) status = sink->write_row(row);
    }
    if (status.ok()) status = sink->finish();
  }
  if (status.ok()) status = out.commit();

  const bool empty = width == 0 || height == 0;
  if (!status.ok()) {
    const std::string& m = status.message();
    FUZZ_CHECK(!m.empty(), "a refusal without a message");
    switch (format) {
      case Format::Png: FUZZ_CHECK(empty || width > 1000000, "PNG refused: " + m); break;
      case Format::Ppm:
      case Format::Pam:
      case Format::Pnm: FUZZ_CHECK(false, std::string(tsras_tool::format_name(format)) + " refused: " + m); break;
      case Format::SunRaster:
        if (!options.depth) FUZZ_CHECK(layout.bits == 16 || width > 65535 || height > 65535, "Sun Raster refused: " + m);
        break;
      default: break;
    }
    return 0;
  }

  // ---- Read back ---------------------------------------------------------------
  tsfuzz::Decoded have;
  bool drop_alpha = false;
  if (format == Format::SunRaster) {
    const Bytes written = read_all(path);
    FUZZ_CHECK(written.size() >= 32, "a Sun Raster file without its header");
    const uint32_t depth = uint32_t{written[14]} << 8 | written[15];
    const uint32_t type = uint32_t{written[22]} << 8 | written[23];
    if (options.depth) FUZZ_CHECK(depth == uint32_t(*options.depth), tsfuzz::have_want(depth, *options.depth));
    FUZZ_CHECK(type == (options.rle ? 2u : 1u), tsfuzz::have_want(type, options.rle ? 2 : 1));
    ConvertOptions back;
    back.alpha = true;
    CaptureSink capture(&have);
    status = tsras_tool::read_ras(module(), path, back, &capture);
  } else {
    auto reader = format == Format::Png ? tsras_tool::open_png(path) : tsras_tool::open_pnm(path);
    FUZZ_CHECK(reader.ok(), reader.status().message());
    status = tsfuzz::decode(reader.value().get(), &have);
    drop_alpha = format == Format::Pbm || format == Format::Pgm || format == Format::Ppm || format == Format::Pnm;
  }
  FUZZ_CHECK(status.ok(), status.message());
  if (empty) {
    FUZZ_CHECK(have.layout.width == width && have.layout.height == height, "an empty image's size");
    return 0;
  }
  const std::string diff = tsfuzz::difference(want, have, drop_alpha);
  FUZZ_CHECK(diff.empty(), std::string(tsras_tool::format_name(format)) + ": " + diff);
  return 0;
}
