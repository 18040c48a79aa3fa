// SPDX-License-Identifier: MIT
// Support for the end-to-end tests: the child runner, scratch directories,
// and small independent readers of the files the tool writes (a Sun Raster
// header's words are ras_header of tests/support/raster_builder.h).
#ifndef TSRASTER_TESTS_TOOL_SUPPORT_TOOL_SUPPORT_H
#define TSRASTER_TESTS_TOOL_SUPPORT_TOOL_SUPPORT_H

#include <stdint.h>

#include <string>
#include <vector>

#include "tests/support/child_runner.h"
#include "tests/support/raster_builder.h"
#include "tests/support/temp_dir.h"

namespace tstest {

// A fresh directory under $TMPDIR, removed with everything in it at the end
// of its scope.
using ScratchDir = TempDir;

// A decoded PNG, read with libpng's simplified API, as 8-bit RGBA.
struct Pixels {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> rgba;
  std::string error;  // empty when read
};
Pixels read_png_rgba(const std::string& path);

// The stored layout of a PNG, from its IHDR and PLTE chunks.
struct PngLayout {
  int bit_depth = 0, color_type = -1;
  uint32_t palette_entries = 0;
};
PngLayout read_png_layout(const std::string& path);

// A raw netpbm file (P4 to P7), as stored.
struct Pnm {
  char type = 0;
  uint32_t width = 0, height = 0, depth = 0, maxval = 0;
  std::string tuple_type;
  std::vector<uint8_t> raster;
  std::string error;
};
Pnm read_pnm(const std::string& path);

}  // namespace tstest

#endif  // TSRASTER_TESTS_TOOL_SUPPORT_TOOL_SUPPORT_H
