// SPDX-License-Identifier: MIT
// tsras check.
#include <optional>
#include <string>
#include <vector>

#include "formats/io/input.h"
#include "tools/tsras/cli.h"

namespace tsras_tool {

const char* const kCheckHelp =
    "Usage: tsras check [--json] [-q | -v] FILE...\n"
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
    "A file that cannot be read gets a line 'FILE: why' too. After more than\n"
    "one file a last line counts them: 'N ok, M with problems, K unreadable'.\n"
    "\n"
    "Options:\n"
    "  --json        one JSON object per file, one per line: file, ok, and\n"
    "                problems and notes (each a kind, its figures have and\n"
    "                want, and its text) or error (why the file could not be\n"
    "                read); no count\n"
    "  -q, --quiet   errors only: the files with problems or unreadable, no count\n"
    "  -v, --verbose\n"
    "                also say on stderr which module was loaded\n"
    "  -h, --help    show this help\n"
    "\n"
    "Exit status: 0 when every file is sound, 1 otherwise, 2 usage error.\n";

namespace {

std::string problem_json(const tsraster::Problem& problem, const std::string& text) {
  return std::string("{\"kind\":\"") + tsraster::problem_kind_name(problem.kind) +
         "\",\"have\":" + std::to_string(problem.have) + ",\"want\":" + std::to_string(problem.want) +
         ",\"text\":" + json_string(text) + "}";
}

}  // namespace

int run_check(Args& args) {
  bool json = false, quiet = false;  // -q: only the files with problems or unreadable
  std::vector<std::string> files;
  while (!args.done()) {
    if (args.flag({"--json"})) {
      json = true;
      continue;
    }
    if (verbosity_flag(args)) {
      quiet = verbosity() == Verbosity::Quiet;
      continue;
    }
    std::string file;
    if (!args.operand(&file)) break;
    files.push_back(file);
  }
  if (args.failed()) return usage_error("check", args.error());
  if (files.empty()) return usage_error("check", "no file given");
  std::optional<tsraster::Module> module = open_module();
  if (!module) return kExitFailed;

  // Every file named gets its line on stdout, an unreadable one too, so that
  // the report alone accounts for them all.
  size_t sound = 0, damaged = 0, unreadable = 0;
  for (const std::string& file : files) {
    Input input;
    tsraster::Result<std::string> path = path_to_examine(&input, file);
    tsraster::Result<std::vector<tsraster::Problem>> problems =
        path.ok() ? tsraster::check_file(*module, path.value()) : path.status();
    if (!problems.ok()) {
      ++unreadable;
      const std::string error = input.with_given_name(problems.status()).message();
      if (json) print("{" + json_file(file) + ",\"ok\":false,\"error\":" + json_string(error) + "}\n");
      else print(shown(file + ": " + named_once(file, error)) + "\n");
      continue;
    }
    // Notes leave a file sound; they follow its problems, in "notes" in JSON.
    bool ok = true;
    for (const tsraster::Problem& problem : problems.value()) ok = ok && problem.is_note();
    ++(ok ? sound : damaged);
    if (quiet && ok) continue;
    std::string out, notes;
    for (const tsraster::Problem& problem : problems.value()) {
      // The module's refusal names the file it read, which for a stream is
      // the copy: the name given is shown instead.
      const std::string text = input.with_given_name(problem_text(problem));
      std::string& to = problem.is_note() ? notes : out;
      if (json) to += (to.empty() ? "" : ",") + problem_json(problem, text);
      else to += shown(file + ": " + (problem.is_note() ? "note: " : "") + text) + "\n";
    }
    if (json)
      print("{" + json_file(file) + ",\"ok\":" + (ok ? "true" : "false") + ",\"problems\":[" + out + "],\"notes\":[" +
            notes + "]}\n");
    else print(out + notes + (ok ? shown(file) + ": ok\n" : ""));
  }
  // The count is part of the report, on stdout after it, as pngcheck has it;
  // -q keeps to the files that need attention, and JSON to one object a file.
  if (files.size() > 1 && !quiet && !json)
    print(std::to_string(sound) + " ok, " + std::to_string(damaged) + " with problems, " + std::to_string(unreadable) +
          " unreadable\n");
  return damaged == 0 && unreadable == 0 ? kExitOk : kExitFailed;
}

}  // namespace tsras_tool
