// SPDX-License-Identifier: MIT
// Support for the end-to-end tests: running tsras as a child process (with
// its exit status, output and peak memory), scratch directories, and small
// independent readers of the files the tool writes.
#ifndef TSRASTER_TESTS_TOOL_SUPPORT_TOOL_SUPPORT_H
#define TSRASTER_TESTS_TOOL_SUPPORT_TOOL_SUPPORT_H

#include <stdint.h>

#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tools/samples/samples.h"

namespace tool_test {

using tsras_samples::Bytes;

// The programs under test, as built.
const char* tsras_path();

struct Outcome {
  int status = -1;       // exit status; 128 + n when killed by signal n
  std::string out, err;
  long max_rss_kib = 0;  // measured(): the program's own peak resident set
};
// Runs `program` with `args` in `directory` (empty: the current one).
Outcome run(const std::string& program, const std::vector<std::string>& args, const std::string& directory = "");
// Runs tsras.
Outcome tsras(const std::vector<std::string>& args, const std::string& directory = "");
// Runs tsras as an unprivileged user (uid and gid 65534) when this process
// is root, as itself otherwise: for tests of what permissions refuse, which
// root would pass by. The files it needs must be open to others.
Outcome tsras_unprivileged(const std::vector<std::string>& args);
// Runs tsras through rss_launcher, which measures its peak memory alone
// (a child started from this process would count this process's too).
Outcome tsras_measured(const std::vector<std::string>& args);

// A fresh directory under $TMPDIR, removed with everything in it at the end
// of its scope.
using ScratchDir = tstest::TempDir;

bool exists(const std::string& path);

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
  Bytes raster;
  std::string error;
};
Pnm read_pnm(const std::string& path);

// The eight header words of a Sun Raster file; empty when shorter.
std::vector<uint32_t> ras_header(const Bytes& file);

}  // namespace tool_test

#endif  // TSRASTER_TESTS_TOOL_SUPPORT_TOOL_SUPPORT_H
