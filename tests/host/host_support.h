// SPDX-License-Identifier: MIT
// What the host library's tests share: the module as built and scratch
// directories (ras_header and exists come from tests/support).
#ifndef TSRASTER_TESTS_HOST_HOST_SUPPORT_H
#define TSRASTER_TESTS_HOST_HOST_SUPPORT_H

#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

#include <tsraster/host.h>
#include "tests/support/raster_builder.h"
#include "tests/support/samples.h"
#include "tests/support/temp_dir.h"

namespace tstest {

using Bytes = tsras_samples::Bytes;
using ScratchDir = tstest::TempDir;

// The module beside the host library; aborts the test program without it.
tsraster::Module module_or_die();

// A layout of `kind` at `bits` a sample, with `colors` palette entries of
// distinct colours.
inline tsraster::pixels::Layout layout_of(tsraster::pixels::Kind kind, uint32_t bits, uint32_t width, uint32_t height,
                                          size_t colors = 0) {
  tsraster::pixels::Layout s;
  s.kind = kind;
  s.bits = bits;
  s.width = width;
  s.height = height;
  for (size_t i = 0; i < colors; ++i)
    s.palette.push_back(tsraster::pixels::Rgba{static_cast<uint8_t>(10 + i), static_cast<uint8_t>(200 - i),
                                               static_cast<uint8_t>(i * 3), 255});
  return s;
}

// Write options at depth `d` (none: the default), plain or byte-run.
inline tsraster::WriteOptions depth(std::optional<int32_t> d, bool byte_run = false) {
  tsraster::WriteOptions options;
  options.depth = d;
  options.byte_run = byte_run;
  return options;
}

}  // namespace tstest

#endif  // TSRASTER_TESTS_HOST_HOST_SUPPORT_H
