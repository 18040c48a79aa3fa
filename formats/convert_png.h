// SPDX-License-Identifier: MIT
// Sun Raster to PNG as `tsras convert` does it, for the tool and for other
// hosts of the same code (the Python package's to_png).
#ifndef TSRASTER_FORMATS_CONVERT_PNG_H
#define TSRASTER_FORMATS_CONVERT_PNG_H

#include <string>

#include <tsraster/host.h>
#include "formats/plan.h"

namespace tsras_tool {

// Converts the Sun Raster file `source` into the PNG file `target` (put in
// place only on success, see OutputFile) with options.png_level, threads and
// png_rows; returns what the read found. Messages name `target` as
// given; a failure of the read is the module's own.
Result<tsraster::PixelInfo> ras_to_png(const tsraster::Module& module, const std::string& source, const std::string& target,
                                    const ConvertOptions& options);

}  // namespace tsras_tool

#endif  // TSRASTER_FORMATS_CONVERT_PNG_H
