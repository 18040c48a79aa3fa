// SPDX-License-Identifier: MIT
// The tool's pixel model is the pixel layer's (namespace tsras::pixels): one
// description of a row layout that every reader produces and every writer
// accepts (the host library's, <tsraster/host.h>), and the row pipelines
// that convert between layouts. The names stay the tool's own here.
#ifndef TSRASTER_FORMATS_PIXELS_H
#define TSRASTER_FORMATS_PIXELS_H

#include <tsraster/host.h>
#include "pixels/layout.h"
#include "pixels/pipeline.h"

namespace tsras_tool {

using tsras::pixels::Channel;
using tsras::pixels::describe;
using tsras::pixels::describe_content;
using tsras::pixels::entry_table;
using tsras::pixels::gray_if_ramp;
using tsras::pixels::identity_map;
using tsras::pixels::Layout;
using tsras::pixels::level_table;
using tsras::pixels::is_bilevel_palette;
using tsras::pixels::is_grey_palette;
using tsras::pixels::Kind;
using tsras::pixels::make_table;
using tsras::pixels::Rgba;
using tsras::pixels::RowPipeline;
using tsras::pixels::scale_map;

}  // namespace tsras_tool

#endif  // TSRASTER_FORMATS_PIXELS_H
