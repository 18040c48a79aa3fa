// SPDX-License-Identifier: MIT
// The two shapes of image I/O in the tool. Readers of PNG and netpbm are
// pulled row by row (Source); writers of PNG and netpbm are pushed rows
// (Sink). Sun Raster goes through the module, which pushes rows on a load and
// pulls them on a save (ras_io.h). Rows are in the tool's layout (pixels.h).
#ifndef TSRASTER_FORMATS_STREAM_H
#define TSRASTER_FORMATS_STREAM_H

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>

#include "formats/io/atomic_file.h"
#include "formats/io/input.h"
#include "formats/pixels.h"
#include "formats/plan.h"

namespace tsras_tool {

// A row (or an image held whole) of up to this many bytes is allocated on
// the header's word; a longer one only once the input has shown it can fill it.
constexpr size_t kTrustedBytes = size_t{1} << 20;
// Writers convert rows in strips of at most this many pixels, a multiple of 8
// so that every strip of packed samples starts on a byte.
constexpr uint32_t kStripPixels = 1u << 16;

class Source {
 public:
  virtual ~Source() = default;
  const Layout& layout() const { return layout_; }
  // Points *row at the next row (layout().row_bytes() bytes), valid until the
  // next call. Called exactly layout().height times (or not at all for an
  // image of no pixels, whose rows hold nothing).
  virtual Status next_row(const uint8_t** row) = 0;
  // After the last row: what an input cut short lacked, when
  // ConvertOptions::allow_truncated let it through ("truncated pixel data:
  // 37 of 200 rows missing"); empty for a whole input.
  const std::string& damage() const { return damage_; }

 protected:
  Layout layout_;
  std::string damage_;
};

class Sink {
 public:
  virtual ~Sink() = default;
  // Plans the output for `layout`; refuses what the format cannot hold.
  virtual Status begin(const Layout& layout) = 0;
  virtual Status write_row(const uint8_t* row) = 0;
  virtual Status finish() = 0;
};

// PNG and netpbm readers (inputs are recognised by their first bytes).
//
// Their memory follows what the input holds, not what its header claims: a
// row longer than 1 MiB is allocated only once the input has shown it can
// fill it (a regular file's size, the bytes that arrived, or for PNG the
// image data inflated ahead), and row buffers are made on the first
// next_row(), after a writer has accepted the shape. An interlaced PNG is
// held whole, and refused when that would take more than
// options.max_memory. An input cut short fails with "truncated pixel data:
// N of M rows missing", or with options.allow_truncated delivers the rows
// that arrived, zeros after them, and says what was missing in damage().
// A PNG palette index past the PLTE entries is an error, or with
// allow_truncated reads as black and is named in damage().
Result<std::unique_ptr<Source>> open_png(const std::string& path, const ConvertOptions& options = ConvertOptions());
Result<std::unique_ptr<Source>> open_pnm(const std::string& path, const ConvertOptions& options = ConvertOptions());

// Writers into `out`. `format` for netpbm is Pbm, Pgm, Ppm, Pam or Pnm.
std::unique_ptr<Sink> make_png_sink(OutputFile* out, int level);
std::unique_ptr<Sink> make_pnm_sink(OutputFile* out, Format format);

}  // namespace tsras_tool

#endif  // TSRASTER_FORMATS_STREAM_H
