// SPDX-License-Identifier: MIT
// What the tsras commands share: exit statuses, messages, option parsing,
// and the words for what a damaged Sun Raster file lacks. Defined in cli.cpp.
#ifndef TSRASTER_TOOLS_TSRAS_CLI_H
#define TSRASTER_TOOLS_TSRAS_CLI_H

#include <stdint.h>

#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <tsraster/host.h>
#include "formats/io/input.h"

namespace tsras_tool {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// ---- Messages ---------------------------------------------------------------------

// What the commands say besides their report: -q errors only, -v also what
// was decided (the module loaded; for convert each file's layouts and
// threads). Set once, before any thread starts.
enum class Verbosity { Quiet, Normal, Verbose };
void set_verbosity(Verbosity verbosity);
Verbosity verbosity();
// Takes -q/--quiet or -v/--verbose, the last of them counting.
bool verbosity_flag(class Args& args);

// `message` about `file` with the file named once, for a line that names it
// first: without a leading "'FILE': " or "'FILE' ", and "VERB 'FILE': why"
// as "VERB: why" ("cannot open: No such file or directory").
std::string named_once(const std::string& file, const std::string& message);

// "tsras: FILE: message" on stderr, one whole line at a time (threads share
// it), escaped as shown() escapes, so a file name cannot break the line,
// drive the terminal or pass for another. The message names the file once
// (named_once).
void report(const std::string& file, const std::string& message);
// "tsras: message" on stderr.
void report(const std::string& message);
// "tsras: FILE: warning: message" on stderr, but with -q.
void warn(const std::string& file, const std::string& message);
// "tsras: FILE: message" on stderr with -v only.
void note(const std::string& file, const std::string& message);
// A usage error of `command`: the message, a pointer to --help, exit status 2.
int usage_error(const std::string& command, const std::string& message);

// Writes `text` to stdout whole.
void print(const std::string& text);

// `text` fit for one line of a terminal, every name told apart: backslash as
// \\; tab, newline and carriage return as \t \n \r; other control characters
// (C0, DEL, and C1 encoded as UTF-8) and bytes that are not part of valid
// UTF-8 as \xNN; format controls and line separators, which are not seen but
// reorder or break what is (U+200B to U+200F, U+202A to U+202E, U+2066 to
// U+2069, U+FEFF, U+2028, U+2029, the rest of category Cf), as \uNNNN (or
// \UNNNNNNNN past U+FFFF). Everything else, printable UTF-8 included, is kept.
std::string shown(const std::string& text);

// `text` as a JSON string, quotes included, always valid UTF-8: valid UTF-8
// is kept as it is but for control characters (\n, \t, ... or \u00NN, C1
// controls too) and the format controls and line separators shown() escapes
// (\uNNNN, a surrogate pair past U+FFFF); each byte that is not part of
// valid UTF-8 becomes \u00NN of its value (0x80 to 0xFF), so that string
// alone does not tell such a name from a valid one (json_file() adds its
// bytes).
std::string json_string(const std::string& text);

// `"file":NAME` for a JSON object, and for a name that is not valid UTF-8
// `,"file_base64":BYTES` too, its bytes in base64, so that a script can open
// the file by the name it was given.
std::string json_file(const std::string& file);

// ---- Option values ----------------------------------------------------------------

// A decimal count in [low, high].
bool parse_count(const std::string& text, long low, long high, long* value);
// A size in bytes: digits with an optional K, M or G (powers of 1024, either
// case), at least 1 and below 2^63.
bool parse_size(const std::string& text, uint64_t* value);

// ---- Arguments --------------------------------------------------------------------

// Command-line arguments of one command, taken in order.
class Args {
 public:
  Args(std::string command, std::vector<std::string> args) : command_(std::move(command)), args_(std::move(args)) {}
  // The next argument is the flag `name` (or one of its spellings); consumes it.
  bool flag(std::initializer_list<const char*> names);
  // The next argument is the option `name` with a value ("--to png",
  // "--to=png", "-j4"); consumes it. An option without its value is an error.
  bool option(std::initializer_list<const char*> names, std::string* value);
  bool done() const { return at_ >= args_.size(); }
  // The next argument, as a non-option; "--" ends the options. "-" alone is
  // an operand (standard input or output).
  bool operand(std::string* value);
  // The argument the parser stopped at, or the last one.
  const std::string& current() const;
  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  std::string command_;
  std::vector<std::string> args_;
  size_t at_ = 0;
  bool options_ended_ = false;
  std::string error_;
};

// The module, loaded once per command; reports a failure itself, and with
// -v says which it loaded.
std::optional<tsraster::Module> open_module();

// The module loaded by the first caller that needs it, on any thread: a
// command that reads and writes no Sun Raster file needs none.
class ModuleOnDemand {
 public:
  // The module, or null with *failure saying why it could not be loaded
  // (the same for every call).
  const tsraster::Module* get(Status* failure);

 private:
  std::once_flag once_;
  std::optional<tsraster::Module> module_;
  Status failure_;
};

// The FILE operands of info, --json where `json` is given, and -q and -v.
bool collect_files(Args& args, bool* json, std::vector<std::string>* files);
// `file` as a name measure_file() and the module can open: a pipe or
// standard input is copied whole first. Fails with a message naming `file`.
tsraster::Result<std::string> path_to_examine(Input* input, const std::string& file);

// The tool on its arguments (argv[1] on): a command, help or --version; its
// exit status. main() sets up signals and the umask first.
int run_tool(std::vector<std::string> args);

int run_info(Args& args);
int run_check(Args& args);
int run_convert(Args& args);

extern const char* const kInfoHelp;
extern const char* const kCheckHelp;
extern const char* const kConvertHelp;

}  // namespace tsras_tool

#endif  // TSRASTER_TOOLS_TSRAS_CLI_H
