// SPDX-License-Identifier: MIT
// tsras: inspect, check and convert Sun Raster images through the filter
// module.
#include <signal.h>

#include <string>
#include <vector>

#include "formats/io/atomic_file.h"
#include "formats/io/temp_files.h"
#include "tools/tsras/cli.h"

int main(int argc, char** argv) {
  using namespace tsras_tool;
  // Past the file size limit (ulimit -f) a write raises SIGXFSZ, whose default
  // kills the process without a word. Ignored, the write fails with EFBIG:
  // that file is reported as a failed write and a batch goes on.
  signal(SIGXFSZ, SIG_IGN);
  capture_umask();
  install_cleanup_handlers();
  return run_tool(std::vector<std::string>(argv + 1, argv + argc));
}
