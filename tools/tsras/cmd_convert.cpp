// SPDX-License-Identifier: MIT
// tsras convert: one file, or many into a directory, in parallel.
#include <ctype.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "formats/adapt.h"
#include "formats/convert_png.h"
#include "formats/io/output_path.h"
#include "formats/io/temp_files.h"
#include "formats/memory_budget.h"
#include "formats/png_parallel.h"
#include "formats/ras_io.h"
#include "host/file_text.h"
#include "host/guarded.h"
#include "pixels/cpus.h"
#include "tools/tsras/cli.h"
#include "tools/tsras/convert_inputs.h"

namespace tsras_tool {

const char* const kConvertHelp =
    "Usage: tsras convert [OPTIONS] INPUT OUTPUT\n"
    "       tsras convert --to FORMAT -o DIR [OPTIONS] FILE...\n"
    "       tsras convert --to FORMAT --beside [OPTIONS] FILE...\n"
    "\n"
    "Converts between Sun Raster (.ras .sun .rs .im1 .im8 .im24 .im32), PNG (.png)\n"
    "and netpbm (.pbm .pgm .ppm .pam .pnm). The input format is recognised from\n"
    "the file's first bytes; the output format from OUTPUT's extension or --to.\n"
    "netpbm input may be plain (P1-P3) or raw (P4-P7); output is raw.\n"
    "Sun Raster is read and written by the filter module, which is loaded only\n"
    "when a Sun Raster file is read or written.\n"
    "\n"
    "INPUT '-' is standard input, OUTPUT '-' standard output (which needs --to):\n"
    "  tsras convert --to ppm - - < a.ras | pamscale 0.5 | tsras convert - b.ras\n"
    "\n"
    "Options:\n"
    "  --to FORMAT   output format: ras (or sun), png, pbm, pgm, ppm, pam, or pnm\n"
    "                (PBM, PGM or PPM, whichever holds the image). Needed for\n"
    "                OUTPUT '-', a name without a known extension, and -o; an\n"
    "                extension that names another format is an error\n"
    "  --depth N     Sun Raster output depth: 1, 4, 8, 24 or 32. Refused where\n"
    "                a pixel would change: at 8, 4 or 1 an RGB image of at most\n"
    "                256, 16 or 2 colours gets a colormap of them (the input is\n"
    "                read twice), and below 32 alpha that is 255 in every pixel\n"
    "                is dropped (as are palette entries' alpha no pixel uses).\n"
    "                Default: the smallest that keeps every pixel, never 4 (see\n"
    "                below)\n"
    "  --rle         Sun Raster output: byte-run encoded (type 2)\n"
    "  --alpha, --no-alpha\n"
    "                --alpha keeps the pad byte of 32-bit Sun Raster input as\n"
    "                alpha; --no-alpha drops any input's alpha (that pad byte,\n"
    "                a PNG or PAM alpha channel, a palette's transparency),\n"
    "                keeping the colours. Default: the pad byte is alpha unless\n"
    "                it is 0 in every pixel or 255 in every pixel (the fills of\n"
    "                writers without alpha), found by reading the pad bytes\n"
    "                first; other alpha is kept. The last given wins. Refused\n"
    "                when no input can hold it (--alpha: no input is Sun\n"
    "                Raster; --no-alpha: every input is PBM, PGM or PPM), or\n"
    "                the output format holds no alpha (pbm, pgm, ppm, pnm:\n"
    "                they drop it)\n"
    "  --compression N\n"
    "                zlib level of PNG output, 0 (fastest) to 9 (smallest);\n"
    "                default 6\n"
    "  --threads N   threads that compress one PNG output, in bands of rows\n"
    "                (default: the cores this process may use, shared among\n"
    "                the files converted at once, at least one each). 1 writes\n"
    "                through libpng row by row instead. The pixels are the same\n"
    "                either way, and the bytes for any N but 1\n"
    "  --allow-truncated\n"
    "                convert an input that ends early (rows, colormap or a\n"
    "                byte-run packet missing): missing rows become zeros and a\n"
    "                warning says what was missing. Without it such an input\n"
    "                fails before any output is made\n"
    "  --max-output SIZE\n"
    "                with --allow-truncated: most bytes of zero rows filled in\n"
    "                for the rows an input lacks, counted as the input's rows\n"
    "                are laid out uncompressed (e.g. 3 bytes a pixel for RGB);\n"
    "                past it the input fails before any is filled in. K, M, G\n"
    "                suffixes (1024-based); default 4 times the whole rows the\n"
    "                input holds, at least 1G. A whole input is never refused\n"
    "  --max-memory SIZE\n"
    "                most memory the inputs that must be held whole (interlaced\n"
    "                PNG) may take together: the files a batch converts at\n"
    "                once share it, and one that needs more than is free waits\n"
    "                for the others; one that needs more than SIZE fails. K, M,\n"
    "                G suffixes (1024-based); default 1G. Refused when no input\n"
    "                is PNG\n"
    "  -f, --force   replace an existing OUTPUT even when it is write-protected\n"
    "                (see Output below)\n"
    "  -n, --no-clobber\n"
    "                never replace an existing OUTPUT file: it is skipped, and\n"
    "                counted as skipped in a batch. The last of -f and -n counts\n"
    "  -o, --output-dir DIR\n"
    "                convert every FILE into the directory DIR (made when it is\n"
    "                missing, as mkdir -p does), named after it with the\n"
    "                extension of --to (which is then required). With -r, the\n"
    "                tree under a directory FILE is mirrored below DIR/NAME, NAME\n"
    "                its last component (its contents straight into DIR for '.')\n"
    "  --beside      convert every FILE into the directory that holds it, named\n"
    "                after it with the extension of --to (which is then required)\n"
    "  -r, --recursive\n"
    "                a directory FILE stands for every file under it that is Sun\n"
    "                Raster, PNG or netpbm, recognised by its first bytes; the\n"
    "                other files there are skipped (and counted). Symbolic\n"
    "                links, devices and FIFOs under it are left alone; -o DIR is\n"
    "                not entered. With --beside, a file already of the --to\n"
    "                format found there is skipped (its output would be itself)\n"
    "  --files-from LIST\n"
    "                convert the files named in LIST too, one a line ('-':\n"
    "                standard input); with -r, a directory named there is walked\n"
    "  -0, --null    the names of --files-from end with a NUL byte, not a line\n"
    "                end: find ... -print0 | tsras convert --files-from - -0 ...\n"
    "  -j, --jobs N  with -o or --beside: convert up to N files at once (default:\n"
    "                the cores this process may use: its CPU affinity and cgroup\n"
    "                CPU quota)\n"
    "  -q, --quiet   errors only: no warnings, no last line, no progress\n"
    "  -v, --verbose\n"
    "                also say on stderr what was decided: the module loaded,\n"
    "                and for each file the layouts read and written (depth,\n"
    "                colormap, alpha) and the threads compressing PNG output\n"
    "  -h, --help    show this help\n"
    "\n"
    "An option that cannot apply is a usage error wherever the command line, or\n"
    "the inputs' formats as their first bytes show them, tell so: --compression\n"
    "and --threads without PNG output, --depth and --rle without Sun Raster\n"
    "output, --alpha when no input is Sun Raster, --no-alpha when none is Sun\n"
    "Raster, PNG or PAM, either when the output holds no alpha,\n"
    "--max-memory when no input is PNG, --max-output without --allow-truncated,\n"
    "-j, -r and --files-from without -o or --beside, -0 without --files-from.\n"
    "What only reading an input shows (a PNG that is not interlaced, a Sun\n"
    "Raster input that is not 32-bit or is whole) is no error, so that one\n"
    "command line serves every file of a batch.\n"
    "\n"
    "Pixel conventions:\n"
    "  - 24-bit Sun Raster pixels are B,G,R for every type but RT_FORMAT_RGB (3),\n"
    "    whose pixels are R,G,B. A 32-bit pixel is a pad byte followed by those\n"
    "    three; the pad byte is alpha where the output holds alpha (PNG, PAM,\n"
    "    32-bit Sun Raster) and it is not one fill (see --alpha). Written files\n"
    "    are type 1 (B,G,R); a 32-bit pixel written from an image without alpha\n"
    "    gets 255 in its pad byte, and alpha when the image has it.\n"
    "  - 1-bit Sun Raster without colormap: bit 1 is black, as in PBM. A black\n"
    "    and white image is written that way; a 1-bit image of two other\n"
    "    colours keeps its colormap.\n"
    "  - Palette images stay palette where the output can hold them (PNG at\n"
    "    1, 2, 4, 8 bits). Into netpbm: black and white becomes PBM, all-grey\n"
    "    PGM, anything else PPM (PAM keeps alpha). A palette that is the full\n"
    "    grey ramp of its depth is written as grey.\n"
    "  - Default Sun Raster depth: black and white 1 (no colormap); palettes of\n"
    "    one or two colours 1; other palettes and grey 8 (with a colormap; 4 bits\n"
    "    only with --depth 4: netpbm, ImageMagick and GraphicsMagick refuse 4-bit\n"
    "    files); RGB 24; RGBA, grey with alpha and palettes with transparency 32\n"
    "    (alpha in the pad byte). Sun Raster holds 8 bits per sample: 16-bit\n"
    "    samples v are scaled to (v * 255 + 32767) / 65535, as netpbm's\n"
    "    'pamdepth 255' rounds, and a warning says so. Palette indices, and\n"
    "    alpha that --depth drops, are checked in the pixels, as their rows are\n"
    "    written.\n"
    "  - netpbm maxval 255 and 65535 are kept; grey maxval 1, 3, 15 read as 1, 2,\n"
    "    4-bit grey; other maxvals are scaled to 8 or 16 bits. PBM, PGM and PPM\n"
    "    output has no alpha: it is dropped (PAM keeps it).\n"
    "  - Sun Raster colormap indices past the colormap read as black.\n"
    "\n"
    "Output:\n"
    "  - A new or replaced file is written to an unnamed temporary file in its\n"
    "    directory and put in place only when the conversion succeeds: a failed\n"
    "    or killed conversion leaves no partial file and keeps an existing\n"
    "    OUTPUT. A replaced file keeps its permission bits (not setuid/setgid),\n"
    "    and when root replaces it, its owner and group.\n"
    "  - A file that the user may not write, or whose mode lets nobody write it\n"
    "    (root included), is write-protected: it is not replaced without -f.\n"
    "  - A symbolic link is written through: the file it leads to is replaced,\n"
    "    the link stays. In a sticky directory that everyone may write (/tmp),\n"
    "    only a link of the user or of the directory's owner is followed (the\n"
    "    kernel's own rule for such links). A file with other hard links is\n"
    "    rewritten in place after the conversion succeeded, so all its names\n"
    "    see the new image.\n"
    "  - Standard output ('-', /dev/stdout) that is a regular file ('> out.ppm',\n"
    "    '>> log') gets the image once it is whole, at its offset: a failed\n"
    "    conversion adds nothing to it. A pipe, terminal, device or FIFO is\n"
    "    written as the rows come, so a failure there leaves part of an image;\n"
    "    the message says how many bytes went.\n"
    "  - No input is ever overwritten. In a batch, an output that is one of the\n"
    "    inputs, or the output of two inputs, is a usage error before anything\n"
    "    is converted; a file named twice is converted once.\n"
    "Rows stream through constant memory, except for interlaced PNG input,\n"
    "which is read whole. The module reads and writes files: Sun Raster read\n"
    "from a pipe is first copied into an unnamed temporary file in $TMPDIR, and\n"
    "Sun Raster written to a pipe, device or standard output, and anything\n"
    "written to standard output that is a regular file, is made in one and then\n"
    "sent.\n"
    "\n"
    "Batch mode (-o or --beside) converts each FILE independently: a failing file\n"
    "is reported and the others go on; a last line says how many converted and\n"
    "how many failed (and, with -n or -r, how many were skipped), for one file\n"
    "too. Interrupted (SIGINT, SIGTERM, SIGHUP), a batch says how far it got:\n"
    "  tsras: interrupted: 3 converted, 0 failed, 1 unfinished, 2 not started\n"
    "(the unfinished ones leave no output). When stderr is a terminal, a batch\n"
    "shows a progress line, and a single conversion that takes longer than half\n"
    "a second its rows: 'tsras: rows 688 of 8000 (8%)'.\n"
    "\n"
    "Exit status: 0 when every file converted or was skipped by -n (with or\n"
    "without warnings), 1 when one failed, 2 usage error.\n";

namespace {

using tsraster::PadByte;

bool holds_alpha(Format format) { return format == Format::SunRaster || format == Format::Png || format == Format::Pam; }

// "tsras: rows 688 of 8000 (8%)" on stderr, for a single conversion when
// stderr is a terminal: shown once the conversion has taken half a second,
// so quick ones print nothing, and redrawn at most ten times a second.
class RowProgress {
 public:
  void begin(uint64_t total) {
    total_ = total;
    done_ = 0;
    next_ = Clock::now() + std::chrono::milliseconds(500);
  }
  void step() {
    ++done_;
    const Clock::time_point now = Clock::now();
    if (now < next_ || total_ == 0) return;
    next_ = now + std::chrono::milliseconds(100);
    const std::string line = "\r\033[Ktsras: rows " + std::to_string(done_) + " of " + std::to_string(total_) + " (" +
                             std::to_string(done_ * 100 / total_) + "%)";
    fputs(line.c_str(), stderr);
    fflush(stderr);
    shown_ = true;
  }
  void clear() {
    if (!shown_) return;
    fputs("\r\033[K", stderr);
    fflush(stderr);
    shown_ = false;
  }

 private:
  using Clock = std::chrono::steady_clock;
  uint64_t total_ = 0, done_ = 0;
  Clock::time_point next_;
  bool shown_ = false;
};

// One conversion: what it reads, where it writes, and what it found.
struct Conversion {
  ModuleOnDemand& modules;
  Input& input;
  std::optional<Format> kind;  // as the input's first bytes show it
  std::string output;
  Format format;
  const ConvertOptions& options;
  std::string damage;  // what a damaged input lacked, converted anyway
  std::string notes;   // what was assumed of codes no reader knows
  const tsraster::Module* module = nullptr;  // loaded when a Sun Raster file is read or written
  std::string read_as;  // the input's layout, for -v
  RowProgress* rows = nullptr;  // counts the rows written, when set
};

// A Source whose rows are counted into a RowProgress.
class CountedSource : public Source {
 public:
  CountedSource(Source* from, RowProgress* rows) : from_(from), rows_(rows) {
    layout_ = from->layout();
    rows_->begin(layout_.height);
  }
  Status next_row(const uint8_t** row) override {
    Status status = from_->next_row(row);
    rows_->step();
    return status;
  }

 private:
  Source* from_;
  RowProgress* rows_;
};

// A Sink whose rows are counted into a RowProgress.
class CountedSink : public Sink {
 public:
  CountedSink(std::unique_ptr<Sink> to, RowProgress* rows) : to_(std::move(to)), rows_(rows) {}
  Status begin(const Layout& layout) override {
    rows_->begin(layout.height);
    return to_->begin(layout);
  }
  Status write_row(const uint8_t* row) override {
    rows_->step();
    return to_->write_row(row);
  }
  Status finish() override { return to_->finish(); }

 private:
  std::unique_ptr<Sink> to_;
  RowProgress* rows_;
};

std::unique_ptr<Sink> make_sink(OutputFile* out, const Conversion& c) {
  std::unique_ptr<Sink> sink = c.format == Format::Png ? make_png_output(out, c.options) : make_pnm_sink(out, c.format);
  if (c.rows == nullptr) return sink;
  return std::make_unique<CountedSink>(std::move(sink), c.rows);
}

Result<std::unique_ptr<Source>> open_stream_source(const Conversion& c, const std::string& path) {
  return c.kind == Format::Png ? open_png(path, c.options) : open_pnm(path, c.options);
}

void add_note(Conversion* c, const std::string& note) {
  if (c->notes.find(note) == std::string::npos) c->notes += (c->notes.empty() ? "" : "; ") + note;
}

// A PNG or netpbm input as the output takes it: without alpha under
// --no-alpha, and 16-bit samples narrowed for Sun Raster (said as a warning).
Result<std::unique_ptr<Source>> open_adapted(Conversion* c, const std::string& path) {
  Result<std::unique_ptr<Source>> opened = open_stream_source(*c, path);
  if (!opened.ok()) return opened;
  std::unique_ptr<Source> source = std::move(opened.value());
  if (c->read_as.empty()) c->read_as = describe(source->layout());
  if (c->options.drop_alpha) source = drop_alpha(std::move(source));
  if (c->format == Format::SunRaster && source->layout().bits == 16) {
    source = narrow_samples(std::move(source));
    add_note(c, "16-bit samples scaled to 8 bits");
  }
  return source;
}

using Opener = std::function<Result<std::unique_ptr<Source>>()>;

// Whether Sun Raster output of these options may need an image's colours
// counted: a depth of 8 or below, asked for.
bool may_count_colours(const ConvertOptions& options) { return options.depth && *options.depth <= 8; }

// The rows `open` gives, as Sun Raster output at the asked depth takes them:
// an RGB image at depth 8 or below becomes indices into its colours when
// they fit (the input is read twice: first to count them).
Result<std::unique_ptr<Source>> open_for_ras(const ConvertOptions& options, const Opener& open) {
  Result<std::unique_ptr<Source>> first = open();
  if (!first.ok() || !may_count_colours(options) || !is_truecolour8(first.value()->layout())) return first;
  const size_t room = size_t{1} << *options.depth;
  Result<std::optional<std::vector<Rgba>>> colours = count_colours(first.value().get(), room);
  first.value().reset();
  if (!colours.ok()) return colours.status();
  if (!colours.value())
    return refuse("depth " + std::to_string(*options.depth) + " would lose information: the image has more than " +
                  std::to_string(room) + " colours");
  Result<std::unique_ptr<Source>> second = open();
  if (!second.ok()) return second;
  return index_colours(std::move(second.value()), std::move(*colours.value()));
}

void record_damage(const Source& source, Conversion* c) {
  if (c->damage.empty()) c->damage = source.damage();
}

// The rows of `source` saved by the module into the output, which it opens
// by name.
Status save_ras(Conversion* c, Source* source) {
  OutputFile out;
  Status status = out.open(c->output, OutputFile::Writer::ByName, c->options.existing);
  if (!status.ok()) return status;
  std::optional<CountedSource> counted;
  if (c->rows != nullptr) counted.emplace(source, c->rows);
  status = out.failed(write_ras(*c->module, out.path(), counted ? &*counted : source, c->options));
  if (!status.ok()) return status;
  record_damage(*source, c);
  return out.commit();
}

// Sun Raster to Sun Raster: a load feeds a save through a ring of rows.
Status ras_to_ras(Conversion* c, const std::string& path) {
  Result<std::unique_ptr<Source>> source =
      open_for_ras(c->options, [&] { return open_ras_stream(*c->module, path, c->options); });
  if (!source.ok()) return source.status();
  return save_ras(c, source.value().get());
}

// Sun Raster to PNG or netpbm: the load pushes rows into the writer.
Status ras_to_stream(Conversion* c, const std::string& path) {
  if (c->format == Format::Png) {
    BetweenRows count;
    if (c->rows != nullptr && c->options.measure != nullptr) {
      c->rows->begin(c->options.measure->height);
      count = [c]() {
        c->rows->step();
        return Status();
      };
    }
    return ras_to_png(*c->module, path, c->output, c->options, count).status();
  }
  OutputFile out;
  Status status = out.open(c->output, OutputFile::Writer::Stream, c->options.existing);
  if (!status.ok()) return status;
  std::unique_ptr<Sink> sink = make_sink(&out, *c);
  status = read_ras(*c->module, path, c->options, sink.get());
  if (!status.ok()) return out.failed(status);
  return out.commit();
}

// PNG or netpbm to Sun Raster: the save pulls rows from the reader.
Status stream_to_ras(Conversion* c) {
  std::string path = c->input.reader_path();
  if (may_count_colours(c->options)) {
    // It may be read twice: a stream is copied whole first.
    Result<std::string> seekable = c->input.seekable_path();
    if (!seekable.ok()) return seekable.status();
    path = seekable.value();
  }
  Result<std::unique_ptr<Source>> source = open_for_ras(c->options, [&] { return open_adapted(c, path); });
  if (!source.ok()) return source.status();
  return save_ras(c, source.value().get());
}

// PNG or netpbm to PNG or netpbm: rows from the reader to the writer.
Status stream_to_stream(Conversion* c) {
  Result<std::unique_ptr<Source>> source = open_adapted(c, c->input.reader_path());
  if (!source.ok()) return source.status();
  Source& from = *source.value();
  OutputFile out;
  Status status = out.open(c->output, OutputFile::Writer::Stream, c->options.existing);
  if (!status.ok()) return status;
  std::unique_ptr<Sink> sink = make_sink(&out, *c);
  status = sink->begin(from.layout());
  // An image of no pixels has rows of no bytes: nothing to move.
  const uint32_t rows = from.layout().row_bytes() == 0 ? 0 : from.layout().height;
  for (uint32_t row = 0; status.ok() && row < rows; ++row) {
    const uint8_t* data = nullptr;
    status = from.next_row(&data);
    if (status.ok()) status = sink->write_row(data);
  }
  if (status.ok()) status = sink->finish();
  if (!status.ok()) return out.failed(status);
  record_damage(from, c);
  return out.commit();
}

// "Sun Raster", "PNG", "PPM", ...: a format in the words of -v.
std::string format_words(Format format) {
  if (format == Format::SunRaster) return "Sun Raster";
  std::string name = format_name(format);
  for (char& ch : name) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
  return name;
}

// A Sun Raster file's layout as -v tells it: "24 bits, type 1 (standard),
// no colormap" (the pad byte of 32 bits dropped or kept as alpha, as the
// options say or, left to the file at `path`, as its pad bytes say).
std::string ras_layout_words(const tsraster::FileMeasure& measure, const ConvertOptions* options,
                             const std::string& path = "") {
  std::string out = std::to_string(measure.depth) + " bits, type " + std::to_string(measure.type) + " (" +
                    tsraster::type_name(measure.type) + "), ";
  out += measure.map_length == 0 ? std::string("no colormap")
                                 : "colormap of " + std::to_string(measure.colormap_entries) + " entries";
  if (options != nullptr && measure.depth == 32) {
    bool kept = options->pad_byte == PadByte::Alpha;
    if (options->pad_byte == PadByte::Auto) {
      const Result<bool> holds = tsraster::pad_holds_alpha(path, &measure);
      kept = holds.ok() && holds.value();
    }
    out += kept ? ", pad byte kept as alpha" : ", pad byte dropped";
  }
  return out;
}

// The output as it was written, read back from a regular file: what -v says
// was decided. Empty for other outputs (a pipe, standard output).
std::string written_as(const std::string& output, Format format) {
  if (output == "-" || !regular_file_id(output)) return "";
  if (format == Format::SunRaster) {
    Result<tsraster::FileMeasure> measure = tsraster::measure_file(output);
    return measure.ok() ? ras_layout_words(measure.value(), nullptr) : "";
  }
  Result<std::unique_ptr<Source>> source = format == Format::Png ? open_png(output) : open_pnm(output);
  return source.ok() ? describe(source.value()->layout()) : "";
}

// What -v says of a conversion that succeeded: the input's format and
// layout, the output's, and how PNG output was compressed.
std::string decisions(const Conversion& c) {
  std::string out = format_words(*c.kind) + ", " + c.read_as + " -> " + format_words(c.format);
  const std::string written = written_as(c.output, c.format);
  if (!written.empty()) out += ", " + written;
  if (c.format == Format::Png)
    out += c.options.png_rows ? "; compressed row by row by libpng (--threads 1)"
                              : "; compressed in bands on up to " + std::to_string(c.options.threads) + " threads";
  return out;
}

// A Sun Raster input is measured before anything is written: one with a
// header word too wide for the module is refused, one that lacks part of
// what its header claims is refused (or, with --allow-truncated, noted), so
// a stream output never gets half an image, or another one, from it.
Status measure_ras(Conversion* c, const std::string& path, tsraster::FileMeasure* measure) {
  Result<tsraster::FileMeasure> measured = tsraster::measure_file(path);
  if (!measured.ok()) return measured.status();
  *measure = measured.value();
  for (const tsraster::Problem& problem : measure->problems()) {
    if (problem.is_note()) c->notes += (c->notes.empty() ? "" : "; ") + problem_text(problem);
  }
  const std::string damage = measure->damage();
  if (damage.empty()) return Status();
  // The module would read another image: --allow-truncated does not apply.
  if (!measure->fields_fit()) return Status(FLT_ERR_FORMAT, damage);
  if (!c->options.allow_truncated) return Status(FLT_ERR_READ, damage + " (--allow-truncated converts what is there)");
  c->damage = damage;
  return Status();
}

Status convert_one(Conversion* c) {
  if (!c->kind) return Status(FLT_ERR_FORMAT, "not a Sun Raster, PNG or netpbm file");
  Status status;
  if (c->kind == Format::SunRaster || c->format == Format::SunRaster) {
    c->module = c->modules.get(&status);
    if (c->module == nullptr) return status;
  }
  if (c->kind == Format::SunRaster) {
    // The module reads by name and seeks: a stream is copied whole first.
    Result<std::string> path = c->input.seekable_path();
    if (!path.ok()) return path.status();
    tsraster::FileMeasure measure;
    status = measure_ras(c, path.value(), &measure);
    if (status.ok()) {
      // The read takes this measure rather than decoding the file again.
      ConvertOptions options = c->options;
      options.measure = &measure;
      Conversion measured{c->modules, c->input, c->kind,   c->output, c->format, options,
                          c->damage,  c->notes, c->module, "",        c->rows};
      if (verbosity() == Verbosity::Verbose) c->read_as = ras_layout_words(measure, &options, path.value());
      status = c->format == Format::SunRaster ? ras_to_ras(&measured, path.value())
                                              : ras_to_stream(&measured, path.value());
      c->damage = measured.damage;
    }
  } else {
    status = c->format == Format::SunRaster ? stream_to_ras(c) : stream_to_stream(c);
  }
  return c->input.with_given_name(status);
}

Status convert_guarded(Conversion* c) {
  try {
    return convert_one(c);
  } catch (const std::bad_alloc&) {
    return tsraster::detail::no_memory();
  } catch (const std::exception& e) {
    return Status(tsraster::kErrHandler, e.what());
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

// Progress on stderr, only for a terminal: "[12/40] name".
class Progress {
 public:
  Progress(size_t total, bool enabled) : total_(total), enabled_(enabled) {}
  void step(const std::string& name) {
    if (!enabled_) return;
    const size_t done = ++done_;
    const std::string line = "\r\033[K[" + std::to_string(done) + "/" + std::to_string(total_) + "] " + shown(name);
    std::lock_guard<std::mutex> lock(mutex_);
    fputs(line.c_str(), stderr);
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

// One file of the command: its input, opened and recognised, and its output.
struct Job {
  std::string input, output;
  std::optional<FileId> input_id;  // also for inputs that cannot be opened
  std::unique_ptr<Input> in;
  std::optional<Format> kind;
  Status failure;  // set: the job is reported as failed, and claims no output
  bool skipped = false;  // --no-clobber: its output exists; or found by -r and not an image
  bool found = false;    // found under a directory by -r
  bool make_directory = false;  // its output's directory, mirrored below -o DIR, may need making
};

struct Parsed {
  std::optional<Format> format;
  ConvertOptions options;
  bool compression_given = false;
  long threads = 0;  // --threads; 0: not given
  std::string directory;
  bool directory_given = false;
  bool beside = false;     // --beside: each output next to its input
  bool recursive = false;  // -r
  std::string files_from;  // --files-from
  bool files_from_given = false;
  bool null_names = false;  // -0
  long jobs = 0;  // -j; 0: not given
  bool max_memory_given = false;
  std::vector<std::string> operands;
  // A batch: -o DIR or --beside, any number of files.
  bool batch() const { return directory_given || beside; }
};

// Options that do not apply to the output format.
std::string option_not_for_output(const Parsed& p, Format format) {
  const std::string to = format_name(format);
  if (p.compression_given && format != Format::Png)
    return "--compression sets the zlib level of PNG output; this output is " + to;
  if (p.threads != 0 && format != Format::Png)
    return "--threads sets the threads that compress PNG output; this output is " + to;
  if (p.options.depth && format != Format::SunRaster) return "--depth applies to Sun Raster output only";
  if (p.options.byte_run && format != Format::SunRaster)
    return "--rle writes byte-run Sun Raster, and applies to Sun Raster output only";
  if (p.options.pad_byte == PadByte::Alpha && !holds_alpha(format))
    return "--alpha keeps the pad byte of 32-bit Sun Raster input as alpha, which " + to + " output cannot hold";
  if (p.options.drop_alpha && !holds_alpha(format))
    return "--no-alpha drops the input's alpha, which " + to + " output drops anyway";
  return "";
}

// Whether an input that could be opened is `format`: none when no input
// could be.
std::optional<bool> read_input_is(const std::vector<Job>& jobs, Format format) {
  std::optional<bool> out;
  for (const Job& job : jobs) {
    // A job planned keeps its kind without its Input (let go until it runs).
    if (!job.failure.ok() || !job.kind) continue;
    if (job.kind == format) return true;
    out = false;
  }
  return out;
}

// Whether an input that could be opened is a netpbm file that may hold
// alpha (PAM), when `jobs` has one: PBM, PGM and PPM cannot.
bool pam_input(const std::vector<Job>& jobs) {
  for (const Job& job : jobs) {
    if (!job.failure.ok() || !job.in || job.kind != Format::Pnm) continue;
    const std::vector<uint8_t>& head = job.in->head();
    if (head.size() >= 2 && head[1] == '7') return true;
  }
  return false;
}

// --alpha is refused when no input is Sun Raster, --no-alpha when no input
// can hold alpha (Sun Raster, PNG, PAM): they could change nothing. An input
// of another depth or type does not make them an error, so one command line
// serves files of every kind (the pad byte exists only at 32 bits, alpha
// only in some PNG and PAM files). Inputs that could not be read do not
// count either way.
std::string alpha_unused(const Parsed& p, const std::vector<Job>& jobs) {
  if (p.options.pad_byte == PadByte::Alpha) {
    if (read_input_is(jobs, Format::SunRaster) != false) return "";
    return std::string("--alpha keeps the pad byte of 32-bit Sun Raster input as alpha, and ") +
           (jobs.size() == 1 ? "the input is not Sun Raster" : "no input is Sun Raster");
  }
  if (!p.options.drop_alpha) return "";
  const std::optional<bool> ras = read_input_is(jobs, Format::SunRaster), png = read_input_is(jobs, Format::Png);
  if (!ras || *ras || *png || pam_input(jobs)) return "";
  return std::string("--no-alpha drops the alpha of Sun Raster, PNG and PAM input, and ") +
         (jobs.size() == 1 ? "the input holds none (it is PBM, PGM or PPM)" : "no input is one of them");
}

// --max-memory is refused when no input is PNG: only interlaced PNG input is
// held whole. Whether a PNG input is interlaced does not count, as for
// --alpha the depth of a Sun Raster input.
std::string max_memory_unused(const Parsed& p, const std::vector<Job>& jobs) {
  if (!p.max_memory_given || read_input_is(jobs, Format::Png) != false) return "";
  return std::string("--max-memory bounds the memory of interlaced PNG input, which is held whole, and ") +
         (jobs.size() == 1 ? "the input is not PNG" : "no input is PNG");
}

void open_job(Job* job) {
  job->in = std::make_unique<Input>();
  job->failure = job->in->open(job->input);
  if (!job->failure.ok()) return;
  job->kind = format_of_head(job->in->head().data(), job->in->head().size());
  if (job->kind) return;
  // A tree holds other files too: those -r finds are passed over, and counted.
  if (job->found) {
    job->skipped = true;
    job->in.reset();
  } else {
    job->failure = Status(FLT_ERR_FORMAT, "not a Sun Raster, PNG or netpbm file");
  }
}

// How a batch went, and how far it has got: read by the note an
// interruption prints, so only lock-free atomics.
struct Tally {
  std::atomic<size_t> total{0}, started{0}, converted{0}, failed{0}, skipped{0};
  bool show_skipped = false;   // the summary counts skipped files
  bool progress_line = false;  // a progress line may be on the terminal
};

std::atomic<const Tally*> g_running_batch{nullptr};

// Appends the decimal digits of `value` at `at`.
char* append_count(char* at, size_t value) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n > 0) *at++ = digits[--n];
  return at;
}

char* append_text(char* at, const char* text) {
  while (*text != '\0') *at++ = *text++;
  return at;
}

// On SIGINT, SIGTERM or SIGHUP during a batch: "tsras: interrupted:
// 3 converted, 0 failed, 1 unfinished, 2 not started" on stderr, the
// unfinished ones those under way (they leave no output). A signal handler:
// only atomics and write(2).
void note_interruption(int) {
  const Tally* tally = g_running_batch.load();
  if (tally == nullptr) return;
  const size_t started = tally->started, converted = tally->converted, failed = tally->failed,
               skipped = tally->skipped, total = tally->total;
  const size_t finished = converted + failed + skipped;
  char line[256];
  char* at = line;
  if (tally->progress_line) at = append_text(at, "\r\033[K");
  at = append_text(at, "tsras: interrupted: ");
  at = append_text(append_count(at, converted), " converted, ");
  if (tally->show_skipped) at = append_text(append_count(at, skipped), " skipped, ");
  at = append_text(append_count(at, failed), " failed, ");
  if (started > finished) at = append_text(append_count(at, started - finished), " unfinished, ");
  at = append_text(append_count(at, total > started ? total - started : 0), " not started\n");
  const ssize_t ignored = write(STDERR_FILENO, line, static_cast<size_t>(at - line));
  (void)ignored;
}

// The output's directory, below -o DIR (mirrored from a tree), made when
// missing; `failed` gets the directory that could not be made.
Status make_output_directory(const Job& job, std::string* failed) {
  const size_t slash = job.output.rfind('/');
  if (!job.make_directory || slash == std::string::npos || slash == 0) return Status();
  return make_directories(job.output.substr(0, slash), failed);
}

// Runs the jobs on `threads` threads; reports failures and warnings as they
// come, and counts them into `tally`.
// The file a failure is about: the output when the message names it, or
// when the output could not be made (its directory, a link on its way) and
// the message does not name the input; the input otherwise. A write that
// failed names the output it wrote.
const std::string& failed_file(const Job& job, const Status& status) {
  if (job.output == "-") return job.input;  // its messages say "standard output"
  const std::string& message = status.message();
  if (message.find(tsraster::detail::quoted(job.output)) != std::string::npos) return job.output;
  if (status.code() == FLT_ERR_CREATE && message.find(tsraster::detail::quoted(job.input)) == std::string::npos)
    return job.output;
  return job.input;
}

void run_jobs(ModuleOnDemand& modules, std::vector<Job>& jobs, Format format, const ConvertOptions& options,
              size_t threads, Tally* tally) {
  const bool shown = verbosity() != Verbosity::Quiet && isatty(STDERR_FILENO);
  Progress progress(jobs.size(), jobs.size() > 1 && shown);
  // One file alone shows its rows instead.
  RowProgress rows;
  const bool show_rows = jobs.size() == 1 && shown;
  std::atomic<size_t> next{0};
  std::mutex report_mutex;
  const auto worker = [&]() {
    for (size_t i = next++; i < jobs.size(); i = next++) {
      ++tally->started;
      Job& job = jobs[i];
      Status status = job.failure;
      std::string damage, notes, decided;
      std::string unmade;  // the output's directory that could not be made
      if (status.ok() && job.skipped) {
        ++tally->skipped;
      } else if (status.ok()) {
        status = make_output_directory(job, &unmade);
        // A regular file's Input was let go after planning; open it again.
        if (status.ok() && !job.in) {
          open_job(&job);
          status = job.failure;
        }
        if (status.ok() && job.skipped) {
          ++tally->skipped;
        } else if (status.ok()) {
          Conversion c{modules, *job.in, job.kind, job.output, format, options, "", "", nullptr, "",
                       show_rows ? &rows : nullptr};
          status = convert_guarded(&c);
          damage = c.damage;
          notes = c.notes;
          rows.clear();
          if (status.ok()) ++tally->converted;
          if (status.ok() && verbosity() == Verbosity::Verbose) decided = decisions(c);
        }
        job.in.reset();  // closes a stream, removes its copy
      }
      if (!status.ok() || !damage.empty() || !notes.empty() || !decided.empty()) {
        std::lock_guard<std::mutex> lock(report_mutex);
        progress.clear();
        if (!status.ok()) {
          ++tally->failed;
          report(unmade.empty() ? failed_file(job, status) : unmade, status.message());
        } else {
          // One line each: what the output lacks, what it assumed.
          if (!damage.empty()) warn(job.input, damage);
          if (!notes.empty()) warn(job.input, notes);
          note(job.input, decided);
        }
      }
      progress.step(base_name(job.input));
    }
  };
  threads = std::min<size_t>({threads, jobs.size(), 64});
  std::vector<std::thread> pool;
  for (size_t t = 1; t < threads; ++t) pool.emplace_back(worker);
  worker();
  for (std::thread& thread : pool) thread.join();
  progress.clear();
}

// What the command does with an output file that exists (`target`): skips
// it under --no-clobber, fails the job when it is write-protected.
void settle_existing(const ConvertOptions& options, const OutputTarget& target, Job* job) {
  if (options.existing == Existing::Keep && holds_file(target)) {
    job->skipped = true;
    return;
  }
  const std::string refusal = replace_refusal(target, job->output, options.existing);
  if (!refusal.empty()) job->failure = Status(FLT_ERR_CREATE, refusal + " (-f replaces it)");
}

// The output of `input` in a batch: beside it, or below -o DIR.
std::string batch_output(const Parsed& p, const BatchInput& input) {
  const std::string extension = format_extension(*p.format);
  if (p.beside) return io::directory_of(input.path) + stem(input.path) + extension;
  const std::string prefix = p.directory.back() == '/' ? p.directory : p.directory + "/";
  return prefix + input.mirror + extension;
}

// The jobs of a batch: one per distinct input, each with its output name; a
// batch whose outputs would overwrite an input or each other is refused.
// Sets and maps keep this in n log n for archives of many files.
int plan_batch(const Parsed& p, std::vector<BatchInput> inputs, std::vector<Job>* jobs) {
  using Key = std::pair<dev_t, ino_t>;
  std::set<Key> seen_ids;
  std::set<std::string> seen_names;  // inputs that are no regular file
  std::map<Key, size_t> input_of;    // an input's file -> its job
  for (BatchInput& input : inputs) {
    if (input.path == "-")
      return usage_error("convert", "standard input ('-') has no name to give its output" +
                                        (p.beside ? std::string() : " in '" + p.directory + "'") +
                                        "; convert it alone: tsras convert - OUTPUT");
    const std::optional<FileId> id = regular_file_id(input.path);
    const bool fresh = id ? seen_ids.insert({id->device, id->inode}).second : seen_names.insert(input.path).second;
    if (!fresh) continue;  // the same file named twice converts once
    Job job;
    job.input_id = id;
    job.found = input.found;
    job.failure = input.failure;
    if (input.failure.ok()) {
      job.output = batch_output(p, input);
      job.make_directory = !p.beside && input.mirror.find('/') != std::string::npos;
      // Found by -r in the format of --to, with --beside: its output would be
      // itself. It is passed over, as a file that is not an image is.
      job.skipped = input.found && p.beside && job.output == input.path;
    }
    job.input = std::move(input.path);
    if (id && !job.skipped) input_of.emplace(Key{id->device, id->inode}, jobs->size());
    jobs->push_back(std::move(job));
  }
  // What is left of them is not needed past this point.
  inputs = std::vector<BatchInput>();
  seen_ids.clear();
  seen_names.clear();
  std::map<std::string, size_t> claimed;  // output key -> job
  for (size_t i = 0; i < jobs->size(); ++i) {
    Job& job = (*jobs)[i];
    if (job.skipped || !job.failure.ok()) continue;
    open_job(&job);
    if (!job.failure.ok() || job.skipped) continue;
    Result<OutputTarget> target = resolve_output(job.output);
    if (!target.ok()) {
      job.failure = target.status();
      continue;
    }
    if (target->id) {
      const auto overwritten = input_of.find(Key{target->id->device, target->id->inode});
      if (overwritten != input_of.end())
        return usage_error("convert", "converting '" + job.input + "' would overwrite '" + job.output +
                                          "', which is an input (" + (*jobs)[overwritten->second].input + ")");
    }
    auto [at, fresh] = claimed.emplace(target->key, i);
    if (!fresh)
      return usage_error("convert", "converting '" + job.input + "' would write '" + job.output +
                                        "', which is also the output of '" + (*jobs)[at->second].input + "'");
    settle_existing(p.options, target.value(), &job);
    // A regular file is read by name: what its Input holds (its head, its
    // names) is let go until the job runs, so a batch of many files holds
    // little for each.
    if (!job.in->stream()) job.in.reset();
  }
  return kExitOk;
}

// Reads the command line into `p`: kExitOk, or a usage error's status.
int parse_arguments(Args& args, Parsed* p) {
  while (!args.done()) {
    std::string value;
    if (args.option({"--to"}, &value)) {
      p->format = format_from_name(value);
      if (!p->format) return usage_error("convert", "unknown format '" + value + "'");
    } else if (args.option({"--depth"}, &value)) {
      long depth = 0;
      if (!parse_count(value, 1, 32, &depth) || (depth != 1 && depth != 4 && depth != 8 && depth != 24 && depth != 32))
        return usage_error("convert", "--depth must be 1, 4, 8, 24 or 32, not '" + value + "'");
      p->options.depth = static_cast<int>(depth);
    } else if (args.option({"--compression"}, &value)) {
      long level = 0;
      if (!parse_count(value, 0, 9, &level))
        return usage_error("convert", "--compression must be 0 to 9, not '" + value + "'");
      p->options.png_level = static_cast<int>(level);
      p->compression_given = true;
    } else if (args.option({"--threads"}, &value)) {
      if (!parse_count(value, 1, 1024, &p->threads))
        return usage_error("convert", "--threads needs a count of 1 to 1024, not '" + value + "'");
    } else if (args.option({"--max-memory"}, &value)) {
      if (!parse_size(value, &p->options.max_memory))
        return usage_error("convert", "--max-memory needs a size such as 512M or 2G, not '" + value + "'");
      p->max_memory_given = true;
    } else if (args.option({"--max-output"}, &value)) {
      if (!parse_size(value, &p->options.max_output))
        return usage_error("convert", "--max-output needs a size such as 512M or 2G, not '" + value + "'");
    } else if (args.flag({"--alpha"})) {
      p->options.pad_byte = PadByte::Alpha;
      p->options.drop_alpha = false;
    } else if (args.flag({"--no-alpha"})) {
      p->options.pad_byte = PadByte::Drop;
      p->options.drop_alpha = true;
    } else if (args.flag({"--rle"})) {
      p->options.byte_run = true;
    } else if (args.flag({"--allow-truncated"})) {
      p->options.allow_truncated = true;
    } else if (args.flag({"-f", "--force"})) {
      p->options.existing = Existing::Replace;  // the last of -f and -n counts, as for mv
    } else if (args.flag({"-n", "--no-clobber"})) {
      p->options.existing = Existing::Keep;
    } else if (args.option({"-o", "--output-dir"}, &value)) {
      p->directory = value;
      p->directory_given = true;
    } else if (args.flag({"--beside"})) {
      p->beside = true;
    } else if (args.flag({"-r", "--recursive"})) {
      p->recursive = true;
    } else if (args.option({"--files-from"}, &value)) {
      p->files_from = value;
      p->files_from_given = true;
    } else if (args.flag({"-0", "--null"})) {
      p->null_names = true;
    } else if (args.option({"-j", "--jobs"}, &value)) {
      if (!parse_count(value, 1, 1 << 20, &p->jobs))
        return usage_error("convert", "--jobs needs a count of 1 or more, not '" + value + "'");
    } else if (verbosity_flag(args)) {
    } else if (args.failed()) {
      return usage_error("convert", args.error());
    } else {
      if (!args.operand(&value)) return usage_error("convert", args.error());
      p->operands.push_back(value);
    }
  }
  if (p->options.max_output != 0 && !p->options.allow_truncated)
    return usage_error("convert", "--max-output bounds the rows --allow-truncated fills in, and applies only with it");
  if (p->jobs != 0 && !p->batch())
    return usage_error("convert", "--jobs sets how many files a batch (-o DIR or --beside) converts at once; "
                                  "INPUT OUTPUT converts one");
  return kExitOk;
}

// INPUT OUTPUT: the output format is --to's or the output name's, and they
// agree when both are there. kExitOk, or a usage error's status.
int settle_output_format(Parsed* p) {
  if (p->operands.size() != 2) return usage_error("convert", "needs INPUT and OUTPUT, or -o DIR with FILE...");
  const std::string& output = p->operands[1];
  const std::optional<Format> named = output == "-" ? std::nullopt : format_from_path(output);
  if (!p->format && output == "-") return usage_error("convert", "standard output ('-') needs --to FORMAT");
  if (!p->format && !named)
    return usage_error("convert", "cannot tell the format of '" + output + "' from its name; use --to");
  if (p->format && named && *named != *p->format)
    return usage_error("convert", "--to " + std::string(format_name(*p->format)) + " disagrees with the name '" +
                                      output + "' (" + format_name(*named) + "); use --to only with '-' or a name " +
                                      "without a known extension");
  if (!p->format) p->format = named;
  return kExitOk;
}

// -o DIR or --beside with FILE...: needs --to, a directory name and a file.
int check_batch_operands(const Parsed& p) {
  if (p.directory_given && p.beside)
    return usage_error("convert", "-o DIR and --beside are two places for the outputs; give one");
  if (!p.format && p.beside)
    return usage_error("convert", "--beside needs --to FORMAT: each FILE's output is written next to it, with the "
                                  "extension of FORMAT");
  if (!p.format)
    return usage_error("convert", "-o needs --to FORMAT: -o DIR converts each FILE into DIR under its own name, "
                                  "with the extension of FORMAT (to name one output, give INPUT OUTPUT without -o)");
  if (p.directory_given && p.directory.empty()) return usage_error("convert", "-o needs a directory name");
  if (p.operands.empty() && !p.files_from_given) return usage_error("convert", "no file given");
  return kExitOk;
}

// Options of a batch only: -r, --files-from, -0.
int check_batch_options(const Parsed& p) {
  if (p.null_names && !p.files_from_given)
    return usage_error("convert", "-0 reads the names of --files-from as NUL-separated, and applies only with it");
  if (p.batch()) return kExitOk;
  if (p.recursive)
    return usage_error("convert", "-r converts the files under a directory, and needs -o DIR or --beside");
  if (p.files_from_given)
    return usage_error("convert", "--files-from names the files of a batch, and needs -o DIR or --beside");
  return kExitOk;
}

// The files of a batch: the operands, then --files-from's names, each
// directory among them walked with -r. kExitOk, or a failure's status.
int collect_batch(const Parsed& p, std::vector<BatchInput>* inputs) {
  std::vector<std::string> names = p.operands;
  if (p.files_from_given) {
    Status read = read_name_list(p.files_from, p.null_names, &names);
    if (!read.ok()) {
      report(p.files_from, read.message());
      return kExitFailed;
    }
  }
  // The output directory is not walked into: what earlier runs put there is
  // not converted again.
  std::optional<FileId> output_directory;
  struct stat st{};
  if (p.directory_given && stat(p.directory.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    output_directory = FileId{st.st_dev, st.st_ino};
  // An empty directory or list is no error: it has nothing to convert.
  *inputs = batch_inputs(names, p.recursive, output_directory);
  return kExitOk;
}

// The one job of INPUT OUTPUT; it fails when the output is the input.
Job plan_single(const Parsed& p) {
  Job job;
  job.input = p.operands[0];
  job.output = p.operands[1];
  open_job(&job);
  if (job.failure.ok()) {
    Result<OutputTarget> target = resolve_output(job.output);
    if (target.ok() && target->id && job.in->id() == target->id)
      job.failure = Status(tsraster::kErrArgument, "output is the input file; refusing to overwrite it");
    else if (target.ok())
      settle_existing(p.options, target.value(), &job);
  }
  return job;
}

// The jobs of the command line, opened. kExitOk, or a usage error's status.
int plan_jobs(Parsed* p, std::vector<Job>* jobs) {
  const int options = check_batch_options(*p);
  if (options != kExitOk) return options;
  const int checked = p->batch() ? check_batch_operands(*p) : settle_output_format(p);
  if (checked != kExitOk) return checked;
  const std::string wrong = option_not_for_output(*p, *p->format);
  if (!wrong.empty()) return usage_error("convert", wrong);
  if (!p->batch()) {
    jobs->push_back(plan_single(*p));
  } else {
    std::vector<BatchInput> inputs;
    const int collected = collect_batch(*p, &inputs);
    if (collected != kExitOk) return collected;
    const int planned = plan_batch(*p, std::move(inputs), jobs);
    if (planned != kExitOk) return planned;
  }
  for (const std::string& unused : {alpha_unused(*p, *jobs), max_memory_unused(*p, *jobs)})
    if (!unused.empty()) return usage_error("convert", unused);
  // An output that cannot hold alpha (PBM, PGM, PPM, Sun Raster below 32
  // bits) drops the pad byte without reading the file for it.
  if (!holds_alpha(*p->format) || (p->options.depth && *p->options.depth != 32)) {
    if (p->options.pad_byte == PadByte::Auto) p->options.pad_byte = PadByte::Drop;
  }
  return kExitOk;
}

// Converts the jobs, -j files at once (default: one a core); the exit status.
int convert_jobs(Parsed* p, std::vector<Job>& jobs) {
  ModuleOnDemand modules;
  const unsigned cores = tsraster::pixels::usable_cpus();
  const size_t threads = p->jobs > 0 ? static_cast<size_t>(p->jobs) : cores;
  // PNG compression shares the cores with the files converted at once.
  p->options.png_rows = p->threads == 1;
  const size_t at_once = std::min(threads, jobs.size());
  p->options.threads = p->threads > 0 ? static_cast<unsigned>(p->threads) : png_threads_per_job(cores, at_once);
  // So do byte-run encoders: each file's as many as its share of the cores
  // (the host library takes at most 4), its calling thread reading rows
  // meanwhile. 64 files of 36 MiB at -j 8 on 8 CPUs took 455 ms with four
  // each, 356 with one.
  if (at_once > 1) p->options.encode_threads = static_cast<int>(png_threads_per_job(cores, at_once));
  // Inputs held whole share --max-memory among the files converted at once.
  MemoryBudget memory(p->options.max_memory);
  p->options.memory = &memory;
  if (p->directory_given) {
    // A missing -o DIR is made, as mkdir -p would.
    std::string failed;
    Status made = make_directories(p->directory, &failed);
    if (!made.ok()) {
      report(failed, made.message());
      return kExitFailed;
    }
  }
  if (jobs.size() > 1 && verbosity() == Verbosity::Verbose)
    report("converting " + std::to_string(jobs.size()) + " files, up to " +
           std::to_string(std::min(threads, jobs.size())) + " at once");
  Tally tally;
  tally.total = jobs.size();
  tally.show_skipped = p->options.existing == Existing::Keep || p->recursive;
  tally.progress_line = jobs.size() > 1 && verbosity() != Verbosity::Quiet && isatty(STDERR_FILENO);
  if (p->batch()) {
    g_running_batch = &tally;
    set_interruption_note(note_interruption);
  }
  run_jobs(modules, jobs, *p->format, p->options, threads, &tally);
  // Past the last job, an interruption has nothing to tell.
  g_running_batch = nullptr;
  const size_t failed = tally.failed, skipped = tally.skipped;
  if (p->batch() && verbosity() != Verbosity::Quiet)
    report(std::to_string(tally.converted) + " converted, " +
           (tally.show_skipped ? std::to_string(skipped) + " skipped, " : std::string()) + std::to_string(failed) +
           " failed");
  return failed == 0 ? kExitOk : kExitFailed;
}

}  // namespace

int run_convert(Args& args) {
  Parsed p;
  const int parsed = parse_arguments(args, &p);
  if (parsed != kExitOk) return parsed;
  std::vector<Job> jobs;
  const int planned = plan_jobs(&p, &jobs);
  if (planned != kExitOk) return planned;
  return convert_jobs(&p, jobs);
}

}  // namespace tsras_tool
