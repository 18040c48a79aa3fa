// SPDX-License-Identifier: MIT
// Sources over sources: an image's rows changed on their way to a writer
// that cannot take them as they are, each change one the user asked for or
// one the output format forces (and the tool says so).
#ifndef TSRASTER_FORMATS_ADAPT_H
#define TSRASTER_FORMATS_ADAPT_H

#include <stddef.h>

#include <memory>
#include <optional>
#include <vector>

#include "formats/stream.h"

namespace tsras_tool {

// 16-bit samples as 8-bit ones, each v as (v * 255 + 32767) / 65535, the
// rounding of netpbm's pamdepth 255. Other layouts come back unchanged.
std::unique_ptr<Source> narrow_samples(std::unique_ptr<Source> source);

// The image without alpha: an alpha channel dropped, a palette's entries
// made opaque. Other layouts come back unchanged.
std::unique_ptr<Source> drop_alpha(std::unique_ptr<Source> source);

// Whether count_colours and index_colours take `layout`: 8-bit RGB or RGBA.
bool is_truecolour8(const Layout& layout);

// The distinct colours of every row of `source` (is_truecolour8), in
// ascending order of R, G, B, A; nullopt as soon as there are more than
// `limit`. Reads the rows to the end, or to the colour past the limit.
Result<std::optional<std::vector<Rgba>>> count_colours(Source* source, size_t limit);

// The rows of `source` (is_truecolour8) as 8-bit indices into `palette`,
// which holds every colour they have (count_colours of the same image).
std::unique_ptr<Source> index_colours(std::unique_ptr<Source> source, std::vector<Rgba> palette);

}  // namespace tsras_tool

#endif  // TSRASTER_FORMATS_ADAPT_H
