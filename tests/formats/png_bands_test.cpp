// SPDX-License-Identifier: MIT
// PNG written in bands on several threads, against libpng writing the same
// rows as one stream: the same header chunks, the same rows read back, and
// the same filtered data inside the zlib stream (libpng's filter choice),
// whose check value zlib verifies. Bands are made small here, so that a few
// rows make many bands, rows wider than the 32 KiB window, and bands whose
// window reaches back over several others.
#include <gtest/gtest.h>

#include <png.h>
#include <setjmp.h>
#include <string.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "formats/png_parallel.h"

namespace {

using tsras_tool::Layout;
using tsras_tool::Kind;
using tsras_tool::OutputFile;
using tsras_tool::Rgba;
using tsras_tool::Sink;
using tsras_tool::Status;
using Bytes = std::vector<uint8_t>;

// The file as libpng reads it, rows as stored, and its zlib stream inflated.
struct Decoded {
  // Empty when both libpng and zlib accepted the file, so a test checks this before it trusts the
  // fields below, which may be partly filled after a failure.
  std::string error;
  uint32_t width = 0, height = 0;
  int bit_depth = 0, color_type = 0;
  // Palette is three bytes a colour in red, green, blue order; alpha is the tRNS bytes as libpng
  // returns them. Both stay empty when the file lacks the chunk, so comparing two files also
  // compares the chunks' presence.
  Bytes palette, alpha;
  Bytes rows;
  Bytes filtered;  // the IDAT data inflated: a filter byte before each row
};

// Carries libpng's message across the longjmp, in a plain array because nothing here may need a
// destructor. decode owns it, so it outlives the png struct.
struct PngReadFailure {
  char message[200] = {};
};

// libpng requires that an error handler never return, so this one jumps back to the setjmp in
// read_with_libpng. The text is copied first, cut to 199 characters if longer, because the caller
// reads it after the png struct is destroyed.
void on_read_error(png_structp png, png_const_charp text) {
  auto* failure = static_cast<PngReadFailure*>(png_get_error_ptr(png));
  snprintf(failure->message, sizeof failure->message, "%s", text);
  png_longjmp(png, 1);
}

// libpng's part: no C++ object with a destructor lives across the setjmp.
bool read_with_libpng(FILE* file, Decoded* d, PngReadFailure* failure) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, failure, on_read_error, nullptr);
  png_infop info = png_create_info_struct(png);
  png_bytep* pointers = nullptr;
  // The first pass gives 0 and goes on; an error in a libpng call below comes back here with 1 by
  // way of on_read_error.
  if (setjmp(png_jmpbuf(png))) {
    free(pointers);
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_init_io(png, file);
  png_read_info(png, info);
  d->width = png_get_image_width(png, info);
  d->height = png_get_image_height(png, info);
  d->bit_depth = png_get_bit_depth(png, info);
  d->color_type = png_get_color_type(png, info);
  png_colorp colours = nullptr;
  int count = 0;
  if (png_get_PLTE(png, info, &colours, &count) != 0) {
    for (int i = 0; i < count; ++i) d->palette.insert(d->palette.end(), {colours[i].red, colours[i].green, colours[i].blue});
  }
  png_bytep alpha = nullptr;
  int alpha_count = 0;
  if (png_get_tRNS(png, info, &alpha, &alpha_count, nullptr) != 0) d->alpha.assign(alpha, alpha + alpha_count);
  // No transformation is requested, so rows come out as the file stores them: pixels under 8 bits
  // stay packed and 16-bit samples stay big-endian. That lets the tests compare them directly with
  // the bytes given to the sink.
  const size_t row_bytes = png_get_rowbytes(png, info);
  d->rows.resize(row_bytes * d->height);
  pointers = static_cast<png_bytep*>(malloc(sizeof(png_bytep) * d->height));
  // png_read_image takes one pointer per row; these point into d->rows, which leaves the image as
  // one contiguous block.
  for (uint32_t y = 0; y < d->height; ++y) pointers[y] = d->rows.data() + row_bytes * y;
  png_read_image(png, pointers);
  // Reads on to IEND, so damage in the chunks after the image data fails the decode too.
  png_read_end(png, nullptr);
  free(pointers);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

Bytes read_bytes(const std::string& path);

// Reads the file twice by separate routes: libpng yields the header fields and rows, then a walk
// over the chunks and a plain inflate yield the filtered bytes, which libpng does not hand out.
// The walk runs only once libpng has read the file to its end.
Decoded decode(const std::string& path) {
  Decoded d;
  FILE* file = fopen(path.c_str(), "rb");
  if (file == nullptr) {
    d.error = "cannot open " + path;
    return d;
  }
  PngReadFailure failure;
  const bool read = read_with_libpng(file, &d, &failure);
  fclose(file);
  const Bytes bytes = read_bytes(path);
  if (!read) {
    d.error = std::string("libpng: ") + failure.message;
    return d;
  }
  Bytes stream;
  // Starts after the 8-byte signature. A chunk is 12 bytes (length, type, CRC) plus its data: IHDR
  // at 8 holds 13 bytes, so the next chunk starts at 8 + 12 + 13 = 33.
  for (size_t at = 8; at + 12 <= bytes.size();) {
    const uint32_t length = uint32_t{bytes[at]} << 24 | uint32_t{bytes[at + 1]} << 16 | uint32_t{bytes[at + 2]} << 8 |
                            bytes[at + 3];
    // PNG treats the data of all IDAT chunks as one zlib stream, whatever the chunk borders, so
    // the pieces are joined before inflating.
    if (memcmp(&bytes[at + 4], "IDAT", 4) == 0) stream.insert(stream.end(), &bytes[at + 8], &bytes[at + 8] + length);
    at += 12 + size_t{length};
  }
  // zlib checks the Adler-32 at the end of the stream.
  z_stream z{};
  inflateInit(&z);
  z.next_in = stream.data();
  z.avail_in = static_cast<uInt>(stream.size());
  int status = Z_OK;
  // Runs until inflate reports something other than Z_OK: Z_STREAM_END for a complete stream, or
  // an error. When the input runs out early, inflate can make no progress and returns Z_BUF_ERROR,
  // which also ends the loop.
  while (status == Z_OK) {
    uint8_t out[65536];
    z.next_out = out;
    z.avail_out = sizeof out;
    status = inflate(&z, Z_NO_FLUSH);
    d.filtered.insert(d.filtered.end(), out, out + (sizeof out - z.avail_out));
  }
  inflateEnd(&z);
  if (status != Z_STREAM_END) d.error = std::string("zlib: ") + (z.msg != nullptr ? z.msg : "stream cut short");
  // inflate stops at the end of the first stream. Bands written as separate zlib streams would
  // leave input over and be caught here, even though the first stream ended well.
  if (z.avail_in != 0) d.error = "bytes after the zlib stream";
  return d;
}

// Rows whose best filter differs from row to row: smooth ramps, noise,
// stripes, and flat runs.
Bytes make_rows(size_t row_bytes, uint32_t height, uint32_t seed) {
  Bytes rows(row_bytes * height);
  // A fixed generator, so a given seed makes the same rows on every run. The patterns take its
  // high bits, as the low bits of such a generator repeat after short periods.
  uint32_t noise = seed * 2654435761u + 1;
  for (uint32_t y = 0; y < height; ++y) {
    uint8_t* row = rows.data() + row_bytes * y;
    for (size_t x = 0; x < row_bytes; ++x) {
      noise = noise * 1664525u + 1013904223u;
      // The pattern changes every three rows, and the seed picks the first. With seed 300, rows 0
      // to 2 are ramps, 3 to 5 noise, 6 to 8 stripes and 9 to 11 half flat, then it repeats.
      switch ((y / 3 + seed) % 4) {
        case 0: row[x] = static_cast<uint8_t>(x + y); break;
        case 1: row[x] = static_cast<uint8_t>(noise >> 24); break;
        case 2: row[x] = static_cast<uint8_t>((x / 7) % 2 == 0 ? 200 : 30 + y); break;
        default: row[x] = static_cast<uint8_t>(x < row_bytes / 2 ? 9 : (noise >> 28) + y); break;
      }
    }
  }
  return rows;
}

// Rows of an image that compresses well: ramps across and down.
Bytes smooth_rows(size_t row_bytes, uint32_t height) {
  Bytes rows(row_bytes * height);
  for (uint32_t y = 0; y < height; ++y) {
    for (size_t x = 0; x < row_bytes; ++x) {
      // Assumes 8-bit RGB, three bytes a pixel: red rises across, green rises down and blue stays
      // at 128. In a row of 900 bytes, byte 450 is the red of pixel 150: 150 * 255 / 300 = 127.
      const size_t channel = x % 3;
      rows[row_bytes * y + x] = static_cast<uint8_t>(channel == 0 ? x / 3 * 255 / (row_bytes / 3)
                                                     : channel == 1 ? y * 255u / height : 128);
    }
  }
  return rows;
}

Bytes read_bytes(const std::string& path) {
  Bytes bytes;
  FILE* file = fopen(path.c_str(), "rb");
  if (file == nullptr) return bytes;
  uint8_t buffer[65536];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, file)) > 0;) bytes.insert(bytes.end(), buffer, buffer + n);
  fclose(file);
  return bytes;
}

// Drives a sink through the order it needs: begin, each row from the top, finish, then commit on
// the file. The first failure skips all later steps and is the status returned.
Status write_png(Sink* sink, OutputFile* out, const Layout& layout, const Bytes& rows) {
  Status status = sink->begin(layout);
  const size_t row_bytes = layout.row_bytes();
  for (uint32_t y = 0; status.ok() && y < layout.height; ++y) status = sink->write_row(rows.data() + row_bytes * y);
  if (status.ok()) status = sink->finish();
  if (status.ok()) status = out->commit();
  return status;
}

// With threads 0 the file comes from the single-stream libpng sink, the reference for the tests,
// and band_bytes is ignored.
Status write_file(const std::string& path, const Layout& layout, const Bytes& rows, int level, unsigned threads,
                  size_t band_bytes) {
  // Declared before the sink, which is given a pointer to it, so that the sink is destroyed first.
  OutputFile out;
  Status status = out.open(path);
  if (!status.ok()) return status;
  std::unique_ptr<Sink> sink = threads == 0 ? tsras_tool::make_png_sink(&out, level)
                                            : tsras_tool::make_parallel_png_sink(&out, level, threads, band_bytes);
  return write_png(sink.get(), &out, layout, rows);
}

Layout layout_of(Kind kind, uint32_t bits, uint32_t width, uint32_t height, std::vector<Rgba> palette = {}) {
  Layout layout;
  layout.kind = kind;
  layout.bits = bits;
  layout.width = width;
  layout.height = height;
  layout.palette = std::move(palette);
  // Promises that no index lies past the palette. The callers keep this by passing full palettes,
  // 256 colours at 8 bits and 16 at 4 bits, so even noise is a valid index. It must test
  // layout.palette, since the parameter has been moved from.
  layout.indices_bounded = !layout.palette.empty();
  return layout;
}

// When translucent, every fifth entry takes its index as alpha (entry 5 has alpha 5) and the rest
// are opaque, 255. The colour products wrap at 256.
std::vector<Rgba> colours(size_t count, bool translucent) {
  std::vector<Rgba> out;
  for (size_t i = 0; i < count; ++i) {
    out.push_back(Rgba{static_cast<uint8_t>(i * 37), static_cast<uint8_t>(255 - i), static_cast<uint8_t>(i * 11),
                       static_cast<uint8_t>(translucent && i % 5 == 0 ? i : 255)});
  }
  return out;
}

struct BandCase {
  const char* name;
  Layout layout;
  size_t band_bytes;
  int level;
  bool smooth = false;  // rows that compress well: the bands after the first grow
};

// For each case libpng's file is the reference. The banded file must match it in header, rows and
// filtered bytes, but not byte for byte, as the deflate data may be split differently. Files from
// 1, 2 and 5 threads must be identical to each other.
TEST(PngBands, SameRowsAndFiltersAsLibpngForAnyThreadCount) {
  const BandCase cases[] = {
      {"RGB, window over many bands", layout_of(Kind::Rgb, 8, 300, 120), 2000, 6},
      {"RGB, odd width, bands of one row", layout_of(Kind::Rgb, 8, 37, 90), 10, 6},
      {"RGB rows wider than the window", layout_of(Kind::Rgb, 8, 12000, 9), 40000, 6},
      {"grey", layout_of(Kind::Gray, 8, 1000, 80), 4096, 6},
      {"grey with alpha", layout_of(Kind::GrayAlpha, 8, 333, 60), 3000, 6},
      {"RGBA", layout_of(Kind::Rgba, 8, 250, 70), 5000, 6},
      {"16-bit RGBA: eight bytes a pixel", layout_of(Kind::Rgba, 16, 100, 90), 3000, 6},
      {"16-bit grey", layout_of(Kind::Gray, 16, 500, 50), 2500, 6},
      {"8-bit palette with transparency: no filters", layout_of(Kind::Palette, 8, 700, 80, colours(256, true)), 3000, 6},
      {"4-bit palette", layout_of(Kind::Palette, 4, 901, 70, colours(16, false)), 1000, 6},
      {"1-bit grey, width not a multiple of 8", layout_of(Kind::Gray, 1, 1001, 300), 600, 6},
      {"zlib level 0: stored blocks", layout_of(Kind::Rgb, 8, 300, 60), 5000, 0},
      {"zlib level 1", layout_of(Kind::Rgb, 8, 300, 60), 5000, 1},
      {"zlib level 9", layout_of(Kind::Gray, 8, 1000, 60), 5000, 9},
      {"RGB ramps: bands grow", layout_of(Kind::Rgb, 8, 300, 400), 2000, 6, true},
      {"RGB ramps at level 1: bands grow", layout_of(Kind::Rgb, 8, 300, 400), 2000, 1, true},
  };
  tstest::TempDir dir;
  for (const BandCase& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes rows = c.smooth ? smooth_rows(c.layout.row_bytes(), c.layout.height)
                          : make_rows(c.layout.row_bytes(), c.layout.height, c.layout.width);
    // The bits after the last pixel of a packed row are zero, as libpng leaves them.
    const size_t used_bits = size_t{c.layout.width} * c.layout.bits % 8;
    // Clears the padding, which the generators filled, because the rows read back are compared
    // whole. At 1 bit and width 1001 one bit is used: 0xFF00 >> 1 ends in 0x80, which keeps only
    // the top bit. At 4 bits and width 901 the mask is 0xF0.
    for (uint32_t y = 0; used_bits != 0 && y < c.layout.height; ++y)
      rows[c.layout.row_bytes() * (y + 1) - 1] &= static_cast<uint8_t>(0xFF00u >> used_bits);
    ASSERT_TRUE(write_file(dir / "one.png", c.layout, rows, c.level, 0, 0).ok());
    const Decoded one = decode(dir / "one.png");
    ASSERT_EQ(one.error, "");
    // Checks the reference itself before anything is measured against it.
    ASSERT_EQ(one.rows, rows);
    Bytes first;
    for (unsigned threads : {1u, 2u, 5u}) {
      SCOPED_TRACE("threads " + std::to_string(threads));
      const Status written = write_file(dir / "bands.png", c.layout, rows, c.level, threads, c.band_bytes);
      ASSERT_TRUE(written.ok()) << written.message();
      const Decoded bands = decode(dir / "bands.png");
      ASSERT_EQ(bands.error, "");
      EXPECT_EQ(bands.width, one.width);
      EXPECT_EQ(bands.height, one.height);
      EXPECT_EQ(bands.bit_depth, one.bit_depth);
      EXPECT_EQ(bands.color_type, one.color_type);
      EXPECT_EQ(bands.palette, one.palette);
      EXPECT_EQ(bands.alpha, one.alpha);
      EXPECT_TRUE(bands.rows == rows) << "the rows read back differ";
      EXPECT_TRUE(bands.filtered == one.filtered) << "the filtered rows differ from libpng's";
      const Bytes bytes = read_bytes(dir / "bands.png");
      // The one-thread file becomes the standard for the larger counts.
      if (first.empty()) first = bytes;
      EXPECT_TRUE(bytes == first) << "the bytes depend on the thread count";
    }
  }
}

// Bands cost a deflate block and a chunk each; an image that compresses to
// little has few of them, so the file stays as small as libpng's one stream.
TEST(PngBands, CompressibleImageAsSmallAsOneStream) {
  tstest::TempDir dir;
  const Layout layout = layout_of(Kind::Rgb, 8, 2048, 2048);
  const Bytes rows = smooth_rows(layout.row_bytes(), layout.height);
  ASSERT_TRUE(write_file(dir / "one.png", layout, rows, 6, 0, 0).ok());
  const double one = static_cast<double>(read_bytes(dir / "one.png").size());
  Bytes first;
  for (unsigned threads : {2u, 7u}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    ASSERT_TRUE(write_file(dir / "bands.png", layout, rows, 6, threads, tsras_tool::kPngBandBytes).ok());
    const Decoded bands = decode(dir / "bands.png");
    ASSERT_EQ(bands.error, "");
    EXPECT_TRUE(bands.rows == rows) << "the rows read back differ";
    const Bytes bytes = read_bytes(dir / "bands.png");
    // Allows 1% over libpng's size for an image of about 12.6 MB of raw rows.
    EXPECT_LT(static_cast<double>(bytes.size()), one * 1.01) << "libpng's stream: " << one << " bytes";
    if (first.empty()) first = bytes;
    EXPECT_TRUE(bytes == first) << "the bytes depend on the thread count";
  }
}

// An image of one band gains nothing from threads: libpng writes it.
TEST(PngBands, ImageOfOneBandIsLibpngsOwn) {
  tstest::TempDir dir;
  const Layout layout = layout_of(Kind::Rgb, 8, 200, 50);
  const Bytes rows = make_rows(layout.row_bytes(), layout.height, 3);
  ASSERT_TRUE(write_file(dir / "one.png", layout, rows, 6, 0, 0).ok());
  // A row is 200 * 3 bytes plus its filter byte, 601, so 50 rows fill exactly one band. Four
  // threads are asked for, yet the file must equal libpng's byte for byte.
  ASSERT_TRUE(write_file(dir / "bands.png", layout, rows, 6, 4, 50 * 601).ok());
  EXPECT_TRUE(read_bytes(dir / "bands.png") == read_bytes(dir / "one.png"));
}

// A failed write stops the conversion with the write's error while bands are
// in flight; no rows given after it, and an image left short, fail too.
TEST(PngBands, FailuresStopTheBands) {
  const Layout layout = layout_of(Kind::Rgb, 8, 1500, 400);
  Bytes rows(layout.row_bytes() * layout.height);
  uint32_t noise = 7;
  // Noise hardly compresses, so 400 rows of 4500 bytes give about 1.8 MB of output, far more than
  // the 4096-byte bands asked for below.
  for (uint8_t& b : rows) b = static_cast<uint8_t>((noise = noise * 1664525u + 1013904223u) >> 24);
  {
    SCOPED_TRACE("a device that is full");
    OutputFile out;
    // On Linux /dev/full opens normally and fails each write with ENOSPC. The error may surface in
    // a row, in finish or in commit; write_png returns whichever comes first.
    ASSERT_TRUE(out.open("/dev/full").ok());
    std::unique_ptr<Sink> sink = tsras_tool::make_parallel_png_sink(&out, 1, 4, 4096);
    const Status status = write_png(sink.get(), &out, layout, rows);
    EXPECT_FALSE(status.ok());
    EXPECT_NE(status.message().find("No space left"), std::string::npos) << status.message();
  }
  {
    SCOPED_TRACE("rows missing at the end");
    tstest::TempDir dir;
    OutputFile out;
    ASSERT_TRUE(out.open(dir / "short.png").ok());
    std::unique_ptr<Sink> sink = tsras_tool::make_parallel_png_sink(&out, 6, 3, 4096);
    ASSERT_TRUE(sink->begin(layout).ok());
    // Gives 399 of the 400 rows. Each must be accepted, since only finish can tell that the image
    // is short.
    for (uint32_t y = 0; y + 1 < layout.height; ++y) ASSERT_TRUE(sink->write_row(rows.data() + layout.row_bytes() * y).ok());
    EXPECT_FALSE(sink->finish().ok());
  }
  {
    SCOPED_TRACE("given up halfway: the workers are stopped");
    tstest::TempDir dir;
    OutputFile out;
    ASSERT_TRUE(out.open(dir / "half.png").ok());
    std::unique_ptr<Sink> sink = tsras_tool::make_parallel_png_sink(&out, 6, 3, 4096);
    ASSERT_TRUE(sink->begin(layout).ok());
    // After 200 rows the scope ends without finish. The sink is destroyed first, then the output,
    // then the directory; the test passes if that teardown returns with bands possibly still in
    // work.
    for (uint32_t y = 0; y < layout.height / 2; ++y) ASSERT_TRUE(sink->write_row(rows.data() + layout.row_bytes() * y).ok());
  }
}

}  // namespace
