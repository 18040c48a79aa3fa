// SPDX-License-Identifier: MIT
// The tool's pixel model is the pixel layer's (namespace tsraster::pixels): one
// description of a row layout that every reader produces and every writer
// accepts (the host library's, <tsraster/host.h>), and the row pipelines
// that convert between layouts. The names stay the tool's own here.
#ifndef TSRASTER_FORMATS_PIXELS_H
#define TSRASTER_FORMATS_PIXELS_H

#include <tsraster/host.h>
#include "pixels/layout.h"
#include "pixels/pipeline.h"

namespace tsras_tool {

using tsraster::pixels::Channel;
using tsraster::pixels::describe;
using tsraster::pixels::describe_content;
using tsraster::pixels::entry_table;
using tsraster::pixels::gray_if_ramp;
using tsraster::pixels::identity_map;
using tsraster::pixels::Layout;
using tsraster::pixels::level_table;
using tsraster::pixels::is_bilevel_palette;
using tsraster::pixels::is_grey_palette;
using tsraster::pixels::Kind;
using tsraster::pixels::make_table;
using tsraster::pixels::Rgba;
using tsraster::pixels::RowPipeline;
using tsraster::pixels::scale_map;

}  // namespace tsras_tool

#endif  // TSRASTER_FORMATS_PIXELS_H
