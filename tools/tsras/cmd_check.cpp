// SPDX-License-Identifier: MIT
// tsras check.
#include <optional>
#include <string>
#include <vector>

#include "formats/io/input.h"
#include "tools/tsras/cli.h"

namespace tsras_tool {

const char* const kCheckHelp =
    "Usage: tsras check FILE...\n"
    "\n"
    "Reads every row of each file through the filter module and prints\n"
    "'FILE: ok', or one line 'FILE: problem' for each problem found:\n"
    "  not a Sun Raster file         no magic number, or too short for one\n"
    "  header cut short              fewer than 32 header bytes\n"
    "  unsupported depth N           depths other than 1, 4, 8, 24, 32\n"
    "  short colormap                the file ends inside its colormap\n"
    "  truncated pixel data          rows missing at the end (they load as zeros)\n"
    "  byte-run data ends early      an encoded stream that stops before the last row\n"
    "  rows without their pad byte, or the last N bytes missing\n"
    "                                the size of unpadded rows, the length field\n"
    "                                saying padded ones\n"
    "  trailing data                 bytes after the last row\n"
    "Codes no reader knows are read by an assumption, said after the problems\n"
    "in a line 'FILE: note: ...' ('type 4 (TIFF): pixel data read as plain\n"
    "rows'); a file with notes alone is sound, and 'FILE: ok' follows them.\n"
    "\n"
    "Options:\n"
    "  -h, --help   show this help\n"
    "\n"
    "Exit status: 0 when every file is sound, 1 otherwise, 2 usage error.\n";

int run_check(Args& args) {
  std::vector<std::string> files;
  if (!collect_files(args, nullptr, &files)) return usage_error("check", args.error());
  if (files.empty()) return usage_error("check", "no file given");
  std::optional<tsraster::Module> module = open_module();
  if (!module) return kExitFailed;

  int status = kExitOk;
  for (const std::string& file : files) {
    Input input;
    tsraster::Result<std::string> path = path_to_examine(&input, file);
    tsraster::Result<std::vector<tsraster::Problem>> problems =
        path.ok() ? tsraster::check_file(*module, path.value()) : path.status();
    if (!problems.ok()) {
      report(file, input.with_given_name(problems.status()).message());
      status = kExitFailed;
      continue;
    }
    // The module's refusal names the file it read, which for a stream is
    // the copy: the name given is shown instead.
    bool sound = true;
    for (const tsraster::Problem& problem : problems.value()) {
      sound = sound && problem.is_note();
      print(shown(file) + ": " + (problem.is_note() ? "note: " : "") + input.with_given_name(problem_text(problem)) +
            "\n");
    }
    if (sound) print(shown(file) + ": ok\n");
    else status = kExitFailed;
  }
  return status;
}

}  // namespace tsras_tool
