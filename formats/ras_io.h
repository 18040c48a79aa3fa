// SPDX-License-Identifier: MIT
// Sun Raster through the filter module (host library): a load pushes rows
// into a Sink, a save pulls them from a Source.
#ifndef TSRASTER_FORMATS_RAS_IO_H
#define TSRASTER_FORMATS_RAS_IO_H

#include <memory>
#include <string>

#include <tsraster/host.h>
#include "formats/stream.h"

namespace tsras_tool {

// Loads `path` and hands every row, in the tool's layout, to `sink`; `found`,
// when given, gets what the read found.
Status read_ras(const tsraster::Module& module, const std::string& path, const ConvertOptions& options, Sink* sink,
                tsraster::PixelInfo* found = nullptr);

// Saves the rows of `source` to `path` with the module's saver.
Status write_ras(const tsraster::Module& module, const std::string& path, Source* source, const ConvertOptions& options);

// `path` as a Source, for a save that pulls its rows from a load: a thread
// runs the load, and rows pass through a ring of a few rows, so memory stays
// constant. Returns once the image is described (first row, or end of load).
Result<std::unique_ptr<Source>> open_ras_stream(const tsraster::Module& module, const std::string& path,
                                                const ConvertOptions& options);

}  // namespace tsras_tool

#endif  // TSRASTER_FORMATS_RAS_IO_H
