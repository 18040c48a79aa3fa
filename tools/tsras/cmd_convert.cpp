// SPDX-License-Identifier: MIT
// tsras convert: one file, or many into a directory, in parallel.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include <tsraster/sunras.h>
#include "tools/tsras/cli.h"
#include "tools/tsras/ras_io.h"

namespace tsras_tool {

const char* const kConvertHelp =
    "Usage: tsras convert [OPTIONS] INPUT OUTPUT\n"
    "       tsras convert --to FORMAT -o DIR [OPTIONS] FILE...\n"
    "\n"
    "Converts between Sun Raster (.ras .sun .rs .im1 .im8 .im24 .im32), PNG (.png)\n"
    "and netpbm (.pbm .pgm .ppm .pam .pnm). The input format is recognised from\n"
    "the file's first bytes; the output format from OUTPUT's extension or --to.\n"
    "netpbm input may be plain (P1-P3) or raw (P4-P7); output is raw.\n"
    "Sun Raster is read and written by the filter module.\n"
    "\n"
    "Options:\n"
    "  --to FORMAT   output format: ras (or sun), png, pbm, pgm, ppm, pam, or pnm\n"
    "                (PBM, PGM or PPM, whichever holds the image)\n"
    "  --depth N     Sun Raster output depth: 1, 4, 8, 24 or 32. Refused where\n"
    "                it would lose information. Default: follows the input\n"
    "  --alpha       32-bit Sun Raster input: keep the pad byte as alpha\n"
    "                (default: drop it)\n"
    "  --compression N\n"
    "                zlib level of PNG output, 0 (fastest) to 9 (smallest);\n"
    "                default 6\n"
    "  -o, --output-dir DIR\n"
    "                convert every FILE into DIR, named after it with the\n"
    "                extension of --to (which is then required)\n"
    "  -j, --jobs N  convert up to N files at once (default: number of cores)\n"
    "  -h, --help    show this help\n"
    "\n"
    "Pixel conventions:\n"
    "  - 24-bit Sun Raster pixels are B,G,R for every type but RT_FORMAT_RGB (3),\n"
    "    whose pixels are R,G,B. A 32-bit pixel is a pad byte followed by those\n"
    "    three; the pad is dropped unless --alpha keeps it as alpha. Written\n"
    "    files are type 1 (B,G,R); a 32-bit pixel written from an image without\n"
    "    alpha gets 255 in its pad byte, and alpha when the image has it.\n"
    "  - 1-bit Sun Raster without colormap: bit 1 is black, as in PBM. A black\n"
    "    and white image is written that way; a 1-bit image of two other\n"
    "    colours keeps its colormap.\n"
    "  - Palette images stay palette where the output can hold them (PNG at\n"
    "    1, 2, 4, 8 bits). Into netpbm: black and white becomes PBM, all-grey\n"
    "    PGM, anything else PPM (PAM keeps alpha). A palette that is the full\n"
    "    grey ramp of its depth is written as grey.\n"
    "  - Default Sun Raster depth: black and white 1; palette of 1 or 4 bits\n"
    "    keeps its depth, other palettes 8 (all with colormap); grey 4 bits 4,\n"
    "    other grey 8 (with a grey colormap); RGB 24; RGBA, grey with alpha and\n"
    "    palettes with transparency 32 (alpha in the pad byte). 16-bit samples\n"
    "    are refused: Sun Raster holds 8 bits per sample.\n"
    "  - netpbm maxval 255 and 65535 are kept; grey maxval 1, 3, 15 read as 1, 2,\n"
    "    4-bit grey; other maxvals are scaled to 8 or 16 bits. PBM, PGM and PPM\n"
    "    output has no alpha: it is dropped (PAM keeps it).\n"
    "  - Sun Raster colormap indices past the colormap read as black.\n"
    "\n"
    "Output is written to a temporary file beside OUTPUT and renamed over it only\n"
    "when the conversion succeeds: a failed conversion leaves no partial file and\n"
    "keeps an existing OUTPUT. The input is never overwritten. Rows stream through\n"
    "constant memory, except for interlaced PNG input, which is read whole.\n"
    "\n"
    "Batch mode converts each FILE independently: a failing file is reported and\n"
    "the others go on. A progress line is shown when stderr is a terminal.\n"
    "\n"
    "Exit status: 0 when every file converted, 1 when one failed, 2 usage error.\n";

namespace {

enum class InputKind { SunRaster, Png, Pnm, Unknown };

// Recognises the input by its first bytes.
Result<InputKind> sniff(const std::string& path) {
  InputFile in;
  Status opened = in.open(path);
  if (!opened.ok()) return opened;
  uint8_t magic[4] = {};
  const size_t got = fread(magic, 1, sizeof magic, in.get());
  if (got >= 4 && memcmp(magic, sunras::kMagicBytes, sizeof sunras::kMagicBytes) == 0) return InputKind::SunRaster;
  if (got >= 4 && magic[0] == 0x89 && magic[1] == 'P' && magic[2] == 'N' && magic[3] == 'G') return InputKind::Png;
  if (got >= 2 && magic[0] == 'P' && magic[1] >= '1' && magic[1] <= '7') return InputKind::Pnm;
  return InputKind::Unknown;
}

Status convert_one(const tsras::Module& module, const std::string& input, const std::string& output, Format format,
                   const ConvertOptions& options) {
  if (input == output || same_file(input, output))
    return Status(tsras::kErrArgument, "output is the input file; refusing to overwrite it");
  Result<InputKind> kind = sniff(input);
  if (!kind.ok()) return kind.status();
  if (kind.value() == InputKind::Unknown) return Status(FLT_ERR_FORMAT, "not a Sun Raster, PNG or netpbm file");

  OutputFile out;
  Status status = out.open(output);
  if (!status.ok()) return status;

  if (format == Format::SunRaster) {
    Result<std::unique_ptr<Source>> source = kind.value() == InputKind::SunRaster ? open_ras_stream(module, input, options)
                                             : kind.value() == InputKind::Png    ? open_png(input)
                                                                                 : open_pnm(input);
    if (!source.ok()) return source.status();
    status = write_ras(module, out.temp_path(), source.value().get(), options);
  } else {
    std::unique_ptr<Sink> sink = format == Format::Png ? make_png_sink(&out, options.png_level) : make_pnm_sink(&out, format);
    if (kind.value() == InputKind::SunRaster) {
      status = read_ras(module, input, options, sink.get());
    } else {
      Result<std::unique_ptr<Source>> source = kind.value() == InputKind::Png ? open_png(input) : open_pnm(input);
      if (!source.ok()) return source.status();
      Source& from = *source.value();
      status = sink->begin(from.shape());
      // An image of no pixels has rows of no bytes: nothing to move.
      const uint32_t rows = from.shape().row_bytes() == 0 ? 0 : from.shape().height;
      for (uint32_t row = 0; status.ok() && row < rows; ++row) {
        const uint8_t* data = nullptr;
        status = from.next_row(&data);
        if (status.ok()) status = sink->write_row(data);
      }
      if (status.ok()) status = sink->finish();
    }
  }
  if (!status.ok()) return status;
  return out.commit();
}

Status convert_guarded(const tsras::Module& module, const std::string& input, const std::string& output, Format format,
                       const ConvertOptions& options) {
  try {
    return convert_one(module, input, output, format, options);
  } catch (const std::bad_alloc&) {
    return Status(FLT_ERR_NO_MEMORY, "out of memory");
  } catch (const std::exception& e) {
    return Status(tsras::kErrHandler, e.what());
  }
}

std::string base_name(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string stem(const std::string& path) {
  const std::string base = base_name(path);
  const size_t dot = base.rfind('.');
  return dot == std::string::npos || dot == 0 ? base : base.substr(0, dot);
}

bool parse_count(const std::string& text, long low, long high, long* value) {
  char* end = nullptr;
  errno = 0;
  const long v = strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno != 0 || v < low || v > high) return false;
  *value = v;
  return true;
}

// Progress on stderr, only for a terminal: "[12/40] name".
class Progress {
 public:
  Progress(size_t total, bool enabled) : total_(total), enabled_(enabled) {}
  void step(const std::string& name) {
    if (!enabled_) return;
    const size_t done = ++done_;
    std::lock_guard<std::mutex> lock(mutex_);
    fprintf(stderr, "\r\033[K[%zu/%zu] %s", done, total_, name.c_str());
    fflush(stderr);
  }
  void clear() {
    if (!enabled_) return;
    std::lock_guard<std::mutex> lock(mutex_);
    fputs("\r\033[K", stderr);
    fflush(stderr);
  }

 private:
  size_t total_;
  bool enabled_;
  std::atomic<size_t> done_{0};
  std::mutex mutex_;
};

}  // namespace

int run_convert(Args& args) {
  std::optional<Format> format;
  ConvertOptions options;
  std::string directory;
  long jobs = 0;
  std::vector<std::string> operands;
  while (!args.done()) {
    std::string value;
    if (args.option({"--to"}, &value)) {
      format = format_from_name(value);
      if (!format) return usage_error("convert", "unknown format '" + value + "'");
    } else if (args.option({"--depth"}, &value)) {
      long depth = 0;
      if (!parse_count(value, 1, 32, &depth) || (depth != 1 && depth != 4 && depth != 8 && depth != 24 && depth != 32))
        return usage_error("convert", "--depth must be 1, 4, 8, 24 or 32, not '" + value + "'");
      options.depth = static_cast<int>(depth);
    } else if (args.option({"--compression"}, &value)) {
      long level = 0;
      if (!parse_count(value, 0, 9, &level)) return usage_error("convert", "--compression must be 0 to 9");
      options.png_level = static_cast<int>(level);
    } else if (args.flag({"--alpha"})) {
      options.alpha = true;
    } else if (args.option({"-o", "--output-dir"}, &value)) {
      directory = value;
    } else if (args.option({"-j", "--jobs"}, &value)) {
      if (!parse_count(value, 1, 1 << 20, &jobs)) return usage_error("convert", "--jobs needs a count of 1 or more");
    } else if (args.failed()) {
      return usage_error("convert", args.error());
    } else {
      if (!args.operand(&value)) return usage_error("convert", args.error());
      operands.push_back(value);
    }
  }

  // The jobs: input and output names.
  std::vector<std::pair<std::string, std::string>> work;
  if (directory.empty()) {
    if (operands.size() != 2)
      return usage_error("convert", "needs INPUT and OUTPUT, or -o DIR with FILE...");
    if (!format) format = format_from_path(operands[1]);
    if (!format) return usage_error("convert", "cannot tell the format of '" + operands[1] + "' from its name; use --to");
    work.emplace_back(operands[0], operands[1]);
  } else {
    if (!format) return usage_error("convert", "-o needs --to FORMAT");
    if (operands.empty()) return usage_error("convert", "no file given");
    struct stat st{};
    if (stat(directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      report(directory, "not a directory");
      return kExitFailed;
    }
    const std::string prefix = directory.back() == '/' ? directory : directory + "/";
    for (const std::string& input : operands) work.emplace_back(input, prefix + stem(input) + format_extension(*format));
  }
  if (options.depth && *format != Format::SunRaster) return usage_error("convert", "--depth applies to Sun Raster output only");

  std::optional<tsras::Module> module = open_module();
  if (!module) return kExitFailed;

  // Two inputs that would write the same output: the later one fails.
  std::vector<std::string> conflict(work.size());
  std::map<std::string, size_t> claimed;
  for (size_t i = 0; i < work.size(); ++i) {
    auto [at, fresh] = claimed.emplace(work[i].second, i);
    if (!fresh) conflict[i] = "'" + work[i].second + "' is also the output of '" + work[at->second].first + "'";
  }

  unsigned cores = std::thread::hardware_concurrency();
  size_t threads = jobs > 0 ? static_cast<size_t>(jobs) : (cores == 0 ? 1 : cores);
  threads = std::min<size_t>({threads, work.size(), 64});
  Progress progress(work.size(), work.size() > 1 && isatty(STDERR_FILENO));
  std::atomic<size_t> next{0};
  std::atomic<bool> all_ok{true};
  std::mutex report_mutex;
  const auto worker = [&]() {
    for (size_t i = next++; i < work.size(); i = next++) {
      const auto& [input, output] = work[i];
      Status status = conflict[i].empty() ? convert_guarded(*module, input, output, *format, options)
                                          : Status(tsras::kErrArgument, conflict[i]);
      if (!status.ok()) {
        all_ok = false;
        std::lock_guard<std::mutex> lock(report_mutex);
        progress.clear();
        report(input, status.message());
      }
      progress.step(base_name(input));
    }
  };
  std::vector<std::thread> pool;
  for (size_t t = 1; t < threads; ++t) pool.emplace_back(worker);
  worker();
  for (std::thread& thread : pool) thread.join();
  progress.clear();
  return all_ok ? kExitOk : kExitFailed;
}

}  // namespace tsras_tool
