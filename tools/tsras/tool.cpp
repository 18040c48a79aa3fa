// SPDX-License-Identifier: MIT
// tsras: the commands' dispatch, help and version, for the tool's main() and
// for the Python package's `python -m tsraster`.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <png.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "tools/tsras/cli.h"
#include "tools/tsras/module_ident.h"

#ifndef TSRAS_VERSION
#define TSRAS_VERSION "unknown"
#endif

namespace tsras_tool {
namespace {

const char* const kMainHelp =
    "Usage: tsras COMMAND [OPTIONS] FILE...\n"
    "\n"
    "Inspect, check and convert Sun Raster images. Sun Raster files are read\n"
    "and written by the TSRASTER filter module (libtsraster), loaded at run time.\n"
    "\n"
    "Commands:\n"
    "  info     describe Sun Raster files: size, depth, type, colormap, padding,\n"
    "           and what the file holds against what its header needs\n"
    "  check    read every row of Sun Raster files and report each problem\n"
    "  convert  convert between Sun Raster, PNG and netpbm (PBM, PGM, PPM, PAM)\n"
    "  help     show the help of a command: tsras help convert\n"
    "\n"
    "Options:\n"
    "  -h, --help     show this help; with a command, that command's help\n"
    "  -V, --version  show the versions of the tool, the module it loads,\n"
    "                 libpng and zlib\n"
    "\n"
    "Every command takes -q (--quiet), errors only, and -v (--verbose), which\n"
    "also says on stderr what was decided (the module loaded; for convert each\n"
    "file's layouts and threads). Of the two, the last given counts.\n"
    "\n"
    "Environment:\n"
    "  TSRAS_MODULE   the filter module to load (a file, or a directory holding\n"
    "                 libtsraster.so); by default the one beside libtsrashost\n"
    "\n"
    "A FILE named '-' is standard input (or standard output, for convert's\n"
    "OUTPUT).\n"
    "\n"
    "Exit status: 0 success, 1 a file failed, 2 usage error.\n"
    "Errors are written to stderr as 'tsras: FILE: message'; warnings as\n"
    "'tsras: FILE: warning: message'.\n";

// What was printed must reach standard output: a report or help text that
// could not be written is a failure.
int flushed(int status) {
  errno = 0;
  if (fflush(stdout) != 0 || ferror(stdout)) {
    const int error = errno;
    report(std::string("cannot write to standard output") + (error != 0 ? std::string(": ") + strerror(error) : ""));
    return kExitFailed;
  }
  return status;
}

int show(const char* help) {
  fputs(help, stdout);
  return flushed(kExitOk);
}

struct Command {
  const char* name;
  int (*run)(Args&);
  const char* help;
};
const Command kCommands[] = {
    {"info", run_info, kInfoHelp}, {"check", run_check, kCheckHelp}, {"convert", run_convert, kConvertHelp}};

const Command* find_command(const std::string& name) {
  for (const Command& c : kCommands) {
    if (name == c.name) return &c;
  }
  return nullptr;
}

// The tool's version, where the module it would load is and which version
// that module says it is, and the libpng and zlib in use. A module that
// cannot be loaded is reported, not an error: this is how one finds out why.
int show_version() {
  printf("tsras %s\n", TSRAS_VERSION);
  tsraster::Result<tsraster::Module> module = tsraster::Module::open();
  if (!module.ok()) {
    printf("module: not loaded: %s\n", module.status().message().c_str());
  } else {
    const std::string path = module.value().path();
    const std::string version = module_version(path);
    printf("module: %s (version %s)\n", path.c_str(), version.empty() ? "unknown" : version.c_str());
  }
  printf("libpng %s, zlib %s\n", png_get_libpng_ver(nullptr), zlibVersion());
  return flushed(kExitOk);
}

// tsras help [COMMAND]
int run_help(const std::vector<std::string>& rest) {
  if (rest.empty()) return show(kMainHelp);
  const Command* c = find_command(rest[0]);
  if (c == nullptr) return usage_error("", "no command '" + rest[0] + "'");
  return show(c->help);
}

// -h or --help among a command's arguments, before any "--".
bool asks_for_help(const std::vector<std::string>& rest) {
  for (const std::string& arg : rest) {
    if (arg == "--") break;
    if (arg == "-h" || arg == "--help") return true;
  }
  return false;
}

}  // namespace

int run_tool(std::vector<std::string> args) {
  if (args.empty()) {
    fputs(kMainHelp, stderr);
    return kExitUsage;
  }
  const std::string command = args[0];
  std::vector<std::string> rest(args.begin() + 1, args.end());
  // "tsras --help convert" is "tsras help convert", as "tsras convert --help".
  if (command == "help" || command == "-h" || command == "--help") return run_help(rest);
  if (command == "-V" || command == "--version") return show_version();
  const Command* c = find_command(command);
  if (c == nullptr) return usage_error("", "no command '" + command + "'");
  if (asks_for_help(rest)) return show(c->help);
  Args parsed(command, std::move(rest));
  return flushed(c->run(parsed));
}

}  // namespace tsras_tool
