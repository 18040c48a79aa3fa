// SPDX-License-Identifier: MIT
#include "tools/tsras/cli.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>

#include <tsraster/sunras.h>
#include "host/file_text.h"

namespace tsras_tool {
namespace {

// Shared by report() and print(), so whole writes from different threads do not mix, even when
// stdout and stderr are the same terminal.
std::mutex g_output_mutex;
Verbosity g_verbosity = Verbosity::Normal;

// The length of the valid UTF-8 sequence at text[at], or 0 when the byte
// there does not begin one (overlong forms, surrogates and code points above
// U+10FFFF are not valid); *code_point is its value.
size_t utf8_length(const std::string& text, size_t at, uint32_t* code_point) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  *code_point = lead;
  if (lead < 0x80) return 1;
  size_t length = 0;
  uint32_t low = 0;  // the smallest code point of that length
  uint32_t code = 0;
  // C0 and C1 could only begin overlong forms, 80 to BF are continuation bytes, and F5 upward
  // would pass U+10FFFF, so none of them is accepted as a lead.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, low = 0x80, code = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, low = 0x800, code = lead & 0x0Fu;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, low = 0x10000, code = lead & 0x07u;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid; this test also keeps the loop below
  // inside the string.
  if (at + length > text.size()) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 80 AE goes 0x2, 0x80, 0x202E.
    code = code << 6 | (byte(at + i) & 0x3Fu);
  }
  // The lead byte alone does not rule out everything: E0 80 80 decodes to 0, below 0x800, and ED
  // A0 80 to the surrogate D800.
  if (code < low || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  *code_point = code;
  return length;
}

// Characters that are not seen but change what is seen: the format
// controls (general category Cf: soft hyphen, zero-width spaces and
// joiners, the bidirectional marks, embeddings, overrides and isolates, the
// byte order mark, tag characters, ...) and the line and paragraph
// separators U+2028 and U+2029 (Zl, Zp), which some terminals and editors
// take for a line end. Unicode 15.1.
bool format_control(uint32_t code) {
  static constexpr uint32_t kRanges[][2] = {
      {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
      {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},   {0x2028, 0x202E},
      {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
      {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
      {0xE0020, 0xE007F},
  };
  for (const auto& range : kRanges) {
    // The ranges must stay sorted and apart, because the search stops at the first one that begins
    // above the code.
    if (code < range[0]) return false;
    if (code <= range[1]) return true;
  }
  return false;
}

// Whether `text` is valid UTF-8 throughout.
bool valid_utf8(const std::string& text) {
  uint32_t code = 0;
  for (size_t at = 0, length = 0; at < text.size(); at += length) {
    // The loop's step uses this length, so a zero must return before it, or the loop would never
    // advance.
    length = utf8_length(text, at, &code);
    if (length == 0) return false;
  }
  return true;
}

std::string hex_escape(const char* form, unsigned value) {
  // The longest form in use, \U with eight digits, needs 11 bytes with its terminator. `form` must
  // take exactly one unsigned value.
  char escape[16];
  snprintf(escape, sizeof escape, form, value);
  return escape;
}

}  // namespace

// ---- Messages ---------------------------------------------------------------------

std::string shown(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[at]);
    uint32_t code = 0;
    const size_t length = utf8_length(text, at, &code);
    if (length == 0) {
      out += hex_escape("\\x%02x", c);
      // Only the one bad byte is passed over, so a valid character right after it is still
      // recognised: E2 followed by 'A' comes out as \xe2A.
      ++at;
      continue;
    }
    if (length == 1) {
      // Doubling the backslash keeps a name that contains the four characters \x1b apart from one
      // that contains the control byte.
      if (c == '\\') out += "\\\\";
      else if (c == '\t') out += "\\t";
      else if (c == '\n') out += "\\n";
      else if (c == '\r') out += "\\r";
      else if (c < 0x20 || c == 0x7F) out += hex_escape("\\x%02x", c);
      else out += static_cast<char>(c);
    } else if (code < 0xA0) {
      // U+0080 to U+009F: C1 controls, which some terminals obey.
      out += hex_escape("\\x%02x", c) + hex_escape("\\x%02x", static_cast<unsigned char>(text[at + 1]));
    } else if (format_control(code)) {
      // The fixed widths, four or eight digits, keep a hex digit that follows in the text from
      // being read as part of the escape.
      out += hex_escape(code > 0xFFFF ? "\\U%08x" : "\\u%04x", code);
    } else {
      out.append(text, at, length);
    }
    at += length;
  }
  return out;
}

std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (size_t at = 0; at < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[at]);
    uint32_t code = 0;
    const size_t length = utf8_length(text, at, &code);
    if (length == 0) {
      out += hex_escape("\\u%04x", c);
      ++at;
      continue;
    }
    // Advanced before the branches, since the multi-byte one leaves by continue; the append below
    // therefore starts at at - length.
    at += length;
    if (length > 1) {
      if (code >= 0xA0 && !format_control(code)) {
        out.append(text, at - length, length);
      } else if (code > 0xFFFF) {
        // JSON spells a code point past U+FFFF as its UTF-16 surrogate pair.
        out += hex_escape("\\u%04x", 0xD800 + ((code - 0x10000) >> 10));
        out += hex_escape("\\u%04x", 0xDC00 + ((code - 0x10000) & 0x3FF));
      } else {
        out += hex_escape("\\u%04x", code);
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7F) out += hex_escape("\\u%04x", c);
        else out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string json_file(const std::string& file) {
  std::string out = "\"file\":" + json_string(file);
  if (valid_utf8(file)) return out;
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string encoded;
  for (size_t at = 0; at < file.size(); at += 3) {
    const size_t left = file.size() - at;
    // Bytes past the end of the name count as zero in the last group.
    const auto byte = [&](size_t i) { return i < left ? uint32_t{static_cast<unsigned char>(file[at + i])} : 0u; };
    const uint32_t group = byte(0) << 16 | byte(1) << 8 | byte(2);
    // n bytes left fill n + 1 digits and the rest is '='. A last single byte FF makes the group
    // 0xFF0000, digits 63 and 48, so "/w==".
    for (size_t i = 0; i < 4; ++i) encoded += i <= left ? kDigits[group >> (18 - 6 * i) & 0x3F] : '=';
  }
  return out + ",\"file_base64\":\"" + encoded + "\"";
}

void set_verbosity(Verbosity verbosity) { g_verbosity = verbosity; }

Verbosity verbosity() { return g_verbosity; }

// True means an argument was consumed and the setting already changed, so a parsing loop just goes
// on to the next argument.
bool verbosity_flag(Args& args) {
  if (args.flag({"-q", "--quiet"})) {
    set_verbosity(Verbosity::Quiet);
    return true;
  }
  if (args.flag({"-v", "--verbose"})) {
    set_verbosity(Verbosity::Verbose);
    return true;
  }
  return false;
}

std::string named_once(const std::string& file, const std::string& message) {
  const std::string name = tsraster::detail::quoted(file);
  // compare() stops at the end of a shorter message, which then simply does not match.
  if (message.compare(0, name.size() + 1, name + " ") == 0) return message.substr(name.size() + 1);
  std::string out = tsraster::detail::unnamed(file, message);
  const size_t at = out.find(" " + name + ":");
  // Removes the space and the name but leaves the colon, so the verb runs straight into the
  // reason.
  if (at != std::string::npos) out.erase(at, name.size() + 1);
  return out;
}

void report(const std::string& file, const std::string& message) { report(file + ": " + named_once(file, message)); }

void report(const std::string& message) {
  // The newline is added after shown(), which would otherwise turn it into a visible \n. Escaping
  // the joined text covers file name and message alike, so callers pass both unescaped.
  const std::string line = "tsras: " + shown(message) + "\n";
  std::lock_guard<std::mutex> lock(g_output_mutex);
  fwrite(line.data(), 1, line.size(), stderr);
  fflush(stderr);
}

void warn(const std::string& file, const std::string& message) {
  if (g_verbosity != Verbosity::Quiet) report(file, "warning: " + message);
}

void note(const std::string& file, const std::string& message) {
  if (g_verbosity == Verbosity::Verbose) report(file, message);
}

void print(const std::string& text) {
  std::lock_guard<std::mutex> lock(g_output_mutex);
  // Nothing is escaped or added here: callers pass text that has been through shown() or
  // json_string() and bring their own newline.
  fwrite(text.data(), 1, text.size(), stdout);
}

int usage_error(const std::string& command, const std::string& message) {
  const std::string where = command.empty() ? std::string() : command + ": ";
  // With a command the hint reads 'tsras check --help', without one 'tsras --help'.
  report(where + message + " (see 'tsras " + (command.empty() ? "" : command + " ") + "--help')");
  return kExitUsage;
}

std::optional<tsraster::Module> open_module() {
  tsraster::Result<tsraster::Module> module = tsraster::Module::open();
  if (!module.ok()) {
    report(module.status().message());
    return std::nullopt;
  }
  note("module", module.value().path());
  return std::move(module.value());
}

const tsraster::Module* ModuleOnDemand::get(Status* failure) {
  // Callers that arrive during the first load wait for it. Afterwards module_ and failure_ are
  // only read, so they need no lock, and a failed load is not repeated.
  std::call_once(once_, [this] {
    tsraster::Result<tsraster::Module> module = tsraster::Module::open();
    if (!module.ok()) {
      failure_ = module.status();
      return;
    }
    module_ = std::move(module.value());
    note("module", module_->path());
  });
  // *failure is written only when there is no module. Unlike open_module(), this leaves reporting
  // the failure to the caller.
  if (!module_) *failure = failure_;
  return module_ ? &*module_ : nullptr;
}

// ---- Option values ----------------------------------------------------------------

bool parse_count(const std::string& text, long low, long high, long* value) {
  char* end = nullptr;
  // strtol() sets errno on overflow but does not clear it on success, so an old value would look
  // like a failure.
  errno = 0;
  const long v = strtol(text.c_str(), &end, 10);
  // Empty text needs its own test, because `end` then points at the terminator just as after a
  // complete number. Both bounds are allowed, and *value is untouched on failure.
  if (text.empty() || *end != '\0' || errno != 0 || v < low || v > high) return false;
  *value = v;
  return true;
}

bool parse_size(const std::string& text, uint64_t* value) {
  size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  // Eighteen digits stay below 2^60, so strtoull() below cannot overflow.
  if (digits == 0 || digits > 18) return false;
  int shift = 0;
  // Exactly one character may follow the digits, so "16K" passes and "16KB" does not.
  if (digits + 1 == text.size()) {
    switch (text[digits]) {
      case 'k': case 'K': shift = 10; break;
      case 'm': case 'M': shift = 20; break;
      case 'g': case 'G': shift = 30; break;
      default: return false;
    }
  } else if (digits != text.size()) {
    return false;
  }
  const uint64_t number = strtoull(text.substr(0, digits).c_str(), nullptr, 10);
  // The limit is checked before shifting, so no bits are lost: with G the largest number is 2^33 -
  // 1, and its result stays below 2^63.
  if (number == 0 || number > (uint64_t{1} << (63 - shift)) - 1) return false;
  *value = number << shift;
  return true;
}

// ---- Args -------------------------------------------------------------------------

bool Args::flag(std::initializer_list<const char*> names) {
  if (done() || options_ended_) return false;
  for (const char* name : names) {
    // Only the whole argument matches; "--json=1" is left for operand() to refuse.
    if (args_[at_] == name) {
      ++at_;
      return true;
    }
  }
  return false;
}

bool Args::option(std::initializer_list<const char*> names, std::string* value) {
  if (done() || options_ended_) return false;
  const std::string& arg = args_[at_];
  for (const char* name : names) {
    const size_t length = strlen(name);
    if (arg.compare(0, length, name) != 0) continue;
    if (arg.size() == length) {
      if (at_ + 1 >= args_.size()) {
        // No match returns false as well; failed() tells the two apart.
        error_ = "option '" + arg + "' needs a value";
        return false;
      }
      *value = args_[at_ + 1];
      // The following argument is taken as the value whatever it looks like, even with a leading
      // dash.
      at_ += 2;
      return true;
    }
    // "--to=png", or "-j4" for one-letter options.
    const bool long_form = length > 2;
    // A longer word such as "--tool" must not match "--to", so a long name needs '=' here.
    // One-letter options take the rest of the argument as it is.
    if (long_form && arg[length] != '=') continue;
    *value = arg.substr(long_form ? length + 1 : length);
    ++at_;
    return true;
  }
  return false;
}

bool Args::operand(std::string* value) {
  if (done()) return false;
  // Only the first "--" is consumed as the marker; a later one is an ordinary operand.
  if (!options_ended_ && args_[at_] == "--") {
    options_ended_ = true;
    ++at_;
    // A final "--" ends the arguments without an error.
    if (done()) return false;
  }
  const std::string& arg = args_[at_];
  if (!options_ended_ && arg.size() > 1 && arg[0] == '-') {
    error_ = "unknown option '" + arg + "'";
    return false;
  }
  *value = arg;
  ++at_;
  return true;
}

const std::string& Args::current() const {
  // The function returns a reference, so the empty answer needs an object that outlives the call.
  static const std::string none;
  if (args_.empty()) return none;
  return args_[at_ < args_.size() ? at_ : args_.size() - 1];
}

bool collect_files(Args& args, bool* json, std::vector<std::string>* files) {
  while (!args.done()) {
    // A null `json` means the command has no such flag, and "--json" then ends up in operand() as
    // an unknown option.
    if (json != nullptr && args.flag({"--json"})) {
      *json = true;
      continue;
    }
    if (verbosity_flag(args)) continue;
    std::string file;
    // False from operand() can mean a trailing "--", which is success, or an unknown option, which
    // is not.
    if (!args.operand(&file)) return !args.failed();
    files->push_back(file);
  }
  return true;
}

tsraster::Result<std::string> path_to_examine(Input* input, const std::string& file) {
  Status opened = input->open(file);
  // The failed Status becomes the failed Result, so callers have a single value to test.
  if (!opened.ok()) return opened;
  return input->seekable_path();
}

}  // namespace tsras_tool
