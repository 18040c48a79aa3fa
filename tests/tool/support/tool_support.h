// SPDX-License-Identifier: MIT
// Support for the end-to-end tests: running tsras as a child process (with
// its exit status, output and peak memory), scratch directories, and small
// independent readers of the files the tool writes.
#ifndef TSRASTER_TESTS_TOOL_SUPPORT_TOOL_SUPPORT_H
#define TSRASTER_TESTS_TOOL_SUPPORT_TOOL_SUPPORT_H

#include <stdint.h>
#include <sys/types.h>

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
// How to start tsras for tests of its files and streams.
struct Launch {
  std::vector<std::string> args;
  std::string directory;       // where it runs; empty: here
  // Standard input: these bytes through a pipe (which cannot seek), fed by a
  // thread of this process; /dev/null when `pipe_input` is false.
  bool pipe_input = false;
  Bytes input;
  // RLIMIT_FSIZE in bytes, with SIGXFSZ ignored so a write past it fails
  // with EFBIG; 0: no limit.
  long file_size_limit = 0;
  // Run as uid and gid 65534 (when this process is root): for tests of what
  // permissions refuse, which root would pass by. The child that cannot
  // become that user says why on its stderr and exits 126.
  bool unprivileged = false;
};
Outcome run_tsras(const Launch& launch);

// A tsras started and left running, for tests that stop it midway. Its
// output and errors go to files, its standard input is /dev/null. The
// destructor kills it if it still runs.
class Running {
 public:
  explicit Running(const std::vector<std::string>& args);
  ~Running();
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
  pid_t pid() const { return pid_; }
  // Whether the process has one of its descriptors open on a file under
  // `directory` other than `except`.
  bool holds_file_in(const std::string& directory, const std::string& except) const;
  bool exited();  // without waiting
  // SIGKILL, then the exit status (128 + 9).
  int kill_now();

 private:
  pid_t pid_ = -1;
  int status_ = -1;
};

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
