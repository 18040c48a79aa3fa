// SPDX-License-Identifier: MIT
// What the tsras commands share: exit statuses, messages, option parsing.
#ifndef TSRASTER_TOOLS_TSRAS_CLI_H
#define TSRASTER_TOOLS_TSRAS_CLI_H

#include <optional>
#include <string>
#include <vector>

#include <tsraster/host.h>

namespace tsras_tool {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// "tsras: FILE: message" on stderr, one whole line at a time (threads share it).
void report(const std::string& file, const std::string& message);
// "tsras: message" on stderr.
void report(const std::string& message);
// A usage error of `command`: the message, a pointer to --help, exit status 2.
int usage_error(const std::string& command, const std::string& message);

// Writes `text` to stdout whole.
void print(const std::string& text);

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
  // The next argument, as a non-option; "--" ends the options.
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

// The module, loaded once per command; reports a failure itself.
std::optional<tsras::Module> open_module();

int run_info(Args& args);
int run_check(Args& args);
int run_convert(Args& args);

extern const char* const kInfoHelp;
extern const char* const kCheckHelp;
extern const char* const kConvertHelp;

}  // namespace tsras_tool

#endif  // TSRASTER_TOOLS_TSRAS_CLI_H
