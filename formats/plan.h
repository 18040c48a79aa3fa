// SPDX-License-Identifier: MIT
// Conversion options, and the plans that map an input image onto
// what PNG and netpbm can hold: the output layout, and the row steps that
// produce it. A plan refuses (with a message) what it cannot write without
// losing information.
#ifndef TSRASTER_FORMATS_PLAN_H
#define TSRASTER_FORMATS_PLAN_H

#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

#include <tsraster/host.h>
#include "formats/formats.h"
#include "formats/io/output_path.h"
#include "formats/pixels.h"

namespace tsras_tool {

using tsraster::Result;
using tsraster::Status;

class MemoryBudget;

struct ConvertOptions {
  std::optional<int> depth;  // Sun Raster output depth; default follows the input
  // 32-bit Sun Raster input: its pad byte as alpha, dropped, or as the file's
  // pad bytes say (tsraster::PadByte)
  tsraster::PadByte pad_byte = tsraster::PadByte::Auto;
  // Any input's alpha dropped on purpose (--no-alpha): a PNG or PAM alpha
  // channel, a palette's transparency, as the pad byte above.
  bool drop_alpha = false;
  int png_level = 6;         // zlib level of PNG output, 0 to 9
  bool byte_run = false;     // Sun Raster output: byte-run encoded (type 2)
  // Input cut short (rows missing, a colormap or packet cut): convert what is
  // there, missing rows as zeros, and say what was missing as a warning,
  // instead of failing.
  bool allow_truncated = false;
  // With allow_truncated: the most bytes of zero rows filled in for the rows
  // an input lacks, in the reader's layout; 0: tsraster::fill_limit()'s
  // default. Past it the read fails before filling any (tsraster::check_fill).
  // An interlaced PNG, held whole, is bounded by max_memory instead.
  uint64_t max_output = 0;
  // Most bytes an input that must be held whole (interlaced PNG) may take.
  uint64_t max_memory = uint64_t{1} << 30;
  // When set, the budget such inputs share with the other conversions of a
  // batch (its total is max_memory's): an input waits until enough of it is
  // free. Null: the input has max_memory to itself.
  MemoryBudget* memory = nullptr;
  // PNG output is compressed in bands by this many threads (0: one a core);
  // the bytes are the same for any count (png_parallel.h).
  unsigned threads = 0;
  // PNG output through libpng row by row instead, as one zlib stream on the
  // calling thread (--threads 1).
  bool png_rows = false;
  // Byte-run Sun Raster output is encoded on at most this many threads
  // besides the calling one (tsraster::Module::write_rows); -1: the host
  // library's choice (one fewer than the CPUs the process may use, at most 4).
  int encode_threads = -1;
  // A Sun Raster input's structure, when the conversion measured it before
  // reading: the host library's read takes it instead of measuring again.
  const tsraster::FileMeasure* measure = nullptr;
  // What the output does with a regular file already there.
  Existing existing = Existing::ReplaceWritable;
};

// Refusal of a conversion that would lose information.
Status refuse(const std::string& message);

struct PngPlan {
  Layout out;
  RowPipeline pipeline;
};
Result<PngPlan> plan_png(const Layout& layout);

struct PnmPlan {
  Format format = Format::Ppm;  // Pbm, Pgm, Ppm or Pam
  uint32_t channels = 3;        // samples per pixel (PAM's DEPTH)
  uint32_t maxval = 255;
  std::string tuple_type;       // PAM only
  size_t row_bytes = 0;
  RowPipeline pipeline;
};
// `format` is Pbm, Pgm, Ppm, Pam or Pnm (which picks PBM, PGM or PPM).
Result<PnmPlan> plan_pnm(const Layout& layout, Format format);

// Sun Raster output is planned by the host library (tsraster::plan_write and
// Module::write_rows), input by Module::read_rows: see ras_io.h.

}  // namespace tsras_tool

#endif  // TSRASTER_FORMATS_PLAN_H
