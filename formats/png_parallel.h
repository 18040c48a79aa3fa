// SPDX-License-Identifier: MIT
// PNG output compressed on several threads. Rows are gathered into bands;
// each band is filtered (libpng's filter choice) and deflated by a worker as
// a raw deflate segment primed with the 32 KiB of filtered data before it
// and ended on a byte boundary (a sync flush; the last band finishes the
// stream). The segments, in order, make one zlib stream whose Adler-32 is
// combined from the bands'. Only a few bands are in flight at once, so
// memory does not grow with the image. The first band is a quarter of the
// others; when it compresses well, they grow (each band costs a deflate
// block), and small ones share IDAT chunks.
//
// The bytes depend on the image and the zlib level, not on the number of
// threads; with one, the bands are compressed on the calling thread. An
// image that fits one band is written by libpng row by row (make_png_sink),
// as it is without bands.
#ifndef TSRASTER_FORMATS_PNG_PARALLEL_H
#define TSRASTER_FORMATS_PNG_PARALLEL_H

#include <stddef.h>

#include <memory>

#include "formats/stream.h"

namespace tsras_tool {

// Filtered bytes a band holds (whole rows, at least one).
constexpr size_t kPngBandBytes = 128 * 1024;

// `threads` 0: one a core; at most 64 are used.
std::unique_ptr<Sink> make_parallel_png_sink(OutputFile* out, int level, unsigned threads,
                                             size_t band_bytes = kPngBandBytes);
// The PNG sink that `options` ask for: libpng's rows (png_rows) or bands.
std::unique_ptr<Sink> make_png_output(OutputFile* out, const ConvertOptions& options);

// The threads a conversion gets when `jobs` run at once on `cores` cores.
unsigned png_threads_per_job(unsigned cores, size_t jobs);

}  // namespace tsras_tool

#endif  // TSRASTER_FORMATS_PNG_PARALLEL_H
