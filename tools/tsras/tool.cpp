// SPDX-License-Identifier: MIT
// tsras: the commands' dispatch, help and version, for the tool's main() and
// for the Python package's `python -m tsraster`.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "tools/tsras/cli.h"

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
    "  -h, --help     show this help (or a command's, after the command)\n"
    "  --version      show the version\n"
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
  if (command == "-h" || command == "--help") return show(kMainHelp);
  if (command == "--version") {
    printf("tsras %s\n", TSRAS_VERSION);
    return flushed(kExitOk);
  }
  if (command == "help") return run_help(rest);
  const Command* c = find_command(command);
  if (c == nullptr) return usage_error("", "no command '" + command + "'");
  if (asks_for_help(rest)) return show(c->help);
  Args parsed(command, std::move(rest));
  return flushed(c->run(parsed));
}

}  // namespace tsras_tool
