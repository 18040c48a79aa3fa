// SPDX-License-Identifier: MIT
// Sun Raster to PNG as `tsras convert` does it, for the tool and for other
// hosts of the same code (the Python package's to_png).
#ifndef TSRASTER_FORMATS_CONVERT_PNG_H
#define TSRASTER_FORMATS_CONVERT_PNG_H

#include <functional>
#include <string>

#include <tsraster/host.h>
#include "formats/plan.h"

namespace tsras_tool {

// Called before each row is written; a failure stops the conversion and is
// what it returns (a host polls for an interruption this way).
using BetweenRows = std::function<Status()>;

// Converts the Sun Raster file `source` into the PNG file `target` (put in
// place only on success, see OutputFile) with options.png_level, threads and
// png_rows; returns what the read found. Messages name `target` as
// given; a failure of the read is the module's own. `between_rows`, when
// given, may stop the conversion, which then leaves no output.
Result<tsraster::PixelInfo> ras_to_png(const tsraster::Module& module, const std::string& source, const std::string& target,
                                    const ConvertOptions& options, const BetweenRows& between_rows = nullptr);

}  // namespace tsras_tool

#endif  // TSRASTER_FORMATS_CONVERT_PNG_H
