// SPDX-License-Identifier: MIT
// tsras info.
#include <stdio.h>

#include <optional>
#include <string>
#include <vector>

#include <tsraster/sunras.h>
#include "formats/io/input.h"
#include "tools/tsras/cli.h"

namespace tsras_tool {

// Measures each Sun Raster file named on the command line and prints a description, as a block of
// text or as one JSON object per line. run_info drives it: a file is first measured with
// measure_file, then probed by the loaded module, and both results go to info_text or info_json.
// Those two take the derived sizes from data_figures, and only when the header is whole, the depth
// supported and the colormap not short. A file that fails at either step is reported and skipped,
// and the loop goes on to the next.
const char* const kInfoHelp =
    "Usage: tsras info [--json] [-q | -v] FILE...\n"
    "\n"
    "Describes each Sun Raster file: width, height, depth, type (code and name),\n"
    "colormap type and entry count, compression, the file's size, whether rows\n"
    "carry their pad byte, the pixel data the header needs (decoded, and for\n"
    "byte-run files the encoded size), the header's length field (and whether\n"
    "it disagrees with the data), and what the file holds against what the\n"
    "header needs: missing rows (measured from the file size for plain files,\n"
    "by decoding for byte-run files) and trailing bytes; then its problems, and\n"
    "notes on codes read by an assumption ('type 4 (TIFF): pixel data read as\n"
    "plain rows').\n"
    "\n"
    "Options:\n"
    "  --json       one JSON object per file, one per line\n"
    "  -q, --quiet  errors only: no descriptions, only the files that could not\n"
    "               be described (on stderr, and with --json their objects)\n"
    "  -v, --verbose\n"
    "               also say on stderr which module was loaded\n"
    "  -h, --help   show this help\n"
    "\n"
    "Exit status: 0 when every file was described, 1 when one could not be\n"
    "(not a Sun Raster file, cannot open), 2 usage error.\n";

namespace {

// Whole header words make rows of up to 2^34 bytes and 2^32 of them: sizes
// past 64 bits are figured in 128.
using Wide = unsigned __int128;

// std::to_string has no overload for 128-bit values. Digits come off the low end and are put in
// front: 305 builds "5", "05", "305". The test sits at the end of the loop so that zero gives "0"
// and not an empty string.
std::string decimal(Wide value) {
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  } while (value != 0);
  return digits;
}

// The figures of the pixel data, for a file whose rows are measured (header
// whole, depth supported, colormap present).
struct DataFigures {
  // Bytes of the header's rows as the loader takes them (decoded, for
  // byte-run data).
  Wide pixel_data = 0;
  // Byte-run data: the bytes of packets up to the one that ends the last row
  // (all there are, when the data ends early).
  uint64_t encoded = 0;
  // What the length field holds in a file written by the format's rule: the
  // stored pixel data, encoded for byte-run data; unknown (nullopt) for
  // byte-run data that ends early.
  std::optional<Wide> length_wanted;
};

// Callers must first check that the header is whole, the depth supported and the colormap not
// short; nothing is checked again here.
DataFigures data_figures(const tsraster::FileMeasure& measure) {
  DataFigures out;
  // The cast is on a factor, not on the product, so the multiplication itself runs in 128 bits and
  // cannot wrap.
  out.pixel_data = Wide{measure.row_stride} * measure.height;
  if (!measure.byte_run) {
    // For plain rows the wanted length follows from the header alone, so it is known even when the
    // file is cut short.
    out.length_wanted = out.pixel_data;
    return out;
  }
  // The sizes are unsigned: without the test, a file that ends before its data offset would give a
  // huge count instead of 0.
  const uint64_t after_map = measure.file_size > measure.data_offset ? measure.file_size - measure.data_offset : 0;
  // With a file of 1000 bytes, data from offset 832 and 8 trailing bytes, this is 168 - 8 = 160.
  out.encoded = after_map - measure.trailing_bytes;
  // When left unset, length_text reports no disagreement and info_json leaves out
  // length_field_agrees.
  if (measure.rows_missing() == 0 && !measure.packet_cut) out.length_wanted = out.encoded;
  return out;
}

// Only rows of odd length need a pad byte, so rows_padded() matters just for those: a padded row
// of 5 bytes has a stride of 6.
std::string padding_text(const tsraster::FileMeasure& measure) {
  if (measure.row_bytes % 2 == 0) return "no pad byte needed (even length)";
  if (measure.rows_padded()) return "padded to " + std::to_string(measure.row_stride) + " bytes";
  return "unpadded (the file holds rows without their pad byte)";
}

// The length field, and where it disagrees with the data what the data is.
// Readers of plain rows size them from width and depth; netpbm's rasttopnm
// takes byte-run data by the field, so a wrong one there matters.
std::string length_text(const tsraster::FileMeasure& measure, const DataFigures& figures) {
  std::string out = std::to_string(measure.length) + " bytes";
  // The test for an empty optional must come first, since the comparison dereferences it.
  if (!figures.length_wanted || *figures.length_wanted == measure.length) return out;
  if (!measure.byte_run) {
    // Two padded rows of 9 bytes need 20 bytes; a field of 18 is 9 * 2 and gets this remark, while
    // 17 gets only the size of the data.
    if (measure.rows_padded() && Wide{measure.row_bytes} * measure.height == measure.length)
      out += ", the rows without their pad bytes";
    return out + " (the pixel data is " + decimal(*figures.length_wanted) + ")";
  }
  if (figures.pixel_data == measure.length) out += ", the decoded size";
  return out + " (the encoded data is " + decimal(*figures.length_wanted) + "; rasttopnm reads by the field)";
}

// A null info only drops the compression line; the rest comes from the measurement.
std::string info_text(const std::string& file, const tsraster::FileMeasure& measure, const tsraster::FileInfo* info) {
  std::string out = shown(file) + "\n";
  const auto line = [&out](const char* key, const std::string& value) {
    char label[32];
    // Keys are padded to 13 characters so the values line up; the longest here have 12. snprintf
    // would cut a longer key to fit the buffer.
    snprintf(label, sizeof label, "  %-13s ", key);
    out += label + shown(value) + "\n";
  };
  line("size", std::to_string(measure.width) + " x " + std::to_string(measure.height));
  line("depth", std::to_string(measure.depth) + (measure.depth_supported ? "" : " (not loadable)"));
  line("type", std::to_string(measure.type) + " (" + tsraster::type_name(measure.type) + ")");
  if (info != nullptr) line("compression", info->compression);
  std::string colormap = std::to_string(measure.map_type) + " (" + tsraster::map_type_name(measure.map_type) + "), " +
                         std::to_string(measure.map_length) + " bytes";
  if (measure.map_type == sunras::RMT_EQUAL_RGB) colormap += ", " + std::to_string(measure.colormap_entries) + " entries";
  if (measure.colormap_entries > 256) colormap += " (the first 256 are used)";
  line("colormap", colormap);
  line("file size", std::to_string(measure.file_size) + " bytes");
  // Row figures mean something only under these conditions. Otherwise the length field is printed
  // as it stands, with no judgement on it.
  if (measure.header_complete && measure.depth_supported && !measure.colormap_short()) {
    const DataFigures figures = data_figures(measure);
    line("row length", std::to_string(measure.row_bytes) + " bytes, " + padding_text(measure));
    line("pixel data", decimal(figures.pixel_data) + " bytes" + (measure.byte_run ? " decoded," : "") +
                           " from offset " + std::to_string(measure.data_offset));
    if (measure.byte_run) line("encoded size", std::to_string(figures.encoded) + " bytes");
    line("length field", length_text(measure, figures));
    line("truncated", measure.rows_missing() == 0 ? std::string("no")
                                                 : std::to_string(measure.rows_missing()) + " of " +
                                                       std::to_string(measure.height) + " rows missing");
    line("trailing", std::to_string(measure.trailing_bytes) + " bytes");
    if (measure.run_past_end != 0)
      line("last run", "reaches " + std::to_string(measure.run_past_end) + " bytes past the last row");
  } else {
    line("length field", std::to_string(measure.length) + " bytes");
  }
  // Notes and problems share one list here and keep its order; only the key tells them apart.
  for (const tsraster::Problem& problem : measure.problems())
    line(problem.is_note() ? "note" : "problem", problem_text(problem));
  return out;
}

// json_file supplies the first member, so every later one brings its own leading comma. Keys are
// literals written without escaping; text values go through json_string.
std::string info_json(const std::string& file, const tsraster::FileMeasure& measure, const tsraster::FileInfo* info) {
  std::string out = "{" + json_file(file);
  // Taking Wide lets one helper print every size in full. Values above 2^53 can lose digits in
  // JSON readers that store numbers as doubles.
  const auto number = [&out](const char* key, Wide value) {
    out += std::string(",\"") + key + "\":" + decimal(value);
  };
  const auto text = [&out](const char* key, const std::string& value) {
    out += std::string(",\"") + key + "\":" + json_string(value);
  };
  const auto boolean = [&out](const char* key, bool value) {
    out += std::string(",\"") + key + "\":" + (value ? "true" : "false");
  };
  number("width", measure.width);
  number("height", measure.height);
  number("depth", measure.depth);
  boolean("depth_supported", measure.depth_supported);
  out += ",\"type\":{\"code\":" + std::to_string(measure.type) + ",\"name\":" + json_string(tsraster::type_name(measure.type)) + "}";
  out += ",\"colormap\":{\"type\":" + std::to_string(measure.map_type) +
         ",\"name\":" + json_string(tsraster::map_type_name(measure.map_type)) +
         ",\"length\":" + std::to_string(measure.map_length) + ",\"entries\":" + std::to_string(measure.colormap_entries) + "}";
  if (info != nullptr) text("compression", info->compression);
  number("file_size", measure.file_size);
  number("length_field", measure.length);
  if (measure.header_complete && measure.depth_supported && !measure.colormap_short()) {
    const DataFigures figures = data_figures(measure);
    number("row_bytes", measure.row_bytes);
    number("row_stride", measure.row_stride);
    boolean("padded", measure.rows_padded());
    number("data_offset", measure.data_offset);
    number("pixel_data_size", figures.pixel_data);
    if (measure.byte_run) number("encoded_size", figures.encoded);
    // Left out, rather than false, when the wanted length is unknown.
    if (figures.length_wanted) boolean("length_field_agrees", *figures.length_wanted == measure.length);
    number("rows_present", measure.rows_complete);
    number("rows_missing", measure.rows_missing());
    number("trailing_bytes", measure.trailing_bytes);
    if (measure.byte_run) {
      boolean("packet_cut", measure.packet_cut);
      number("run_past_end", measure.run_past_end);
    }
  }
  // Problems and notes apart: a file whose "problems" are empty is sound.
  const std::vector<tsraster::Problem> problems = measure.problems();
  // The text that opens the notes array also closes the problems array, so the order of the passes
  // is fixed. One problem P and no notes give ,"problems":["P"],"notes":[ and the return adds the
  // last bracket.
  for (bool notes : {false, true}) {
    out += notes ? "],\"notes\":[" : ",\"problems\":[";
    bool first = true;
    for (const tsraster::Problem& problem : problems) {
      if (problem.is_note() != notes) continue;
      out += (first ? "" : ",") + json_string(problem_text(problem));
      first = false;
    }
  }
  return out + "]}\n";
}

}  // namespace

// Arguments are checked before the module is opened, so a usage error returns without loading it.
int run_info(Args& args) {
  bool json = false;
  std::vector<std::string> files;
  if (!collect_files(args, &json, &files)) return usage_error("info", args.error());
  if (files.empty()) return usage_error("info", "no file given");
  std::optional<tsraster::Module> module = open_module();
  if (!module) return kExitFailed;

  int status = kExitOk;
  bool first = true;
  for (const std::string& file : files) {
    // A new Input for each file; it must outlive the probe, because with_given_name is still
    // called on it for errors found there.
    Input input;
    tsraster::Result<std::string> path = path_to_examine(&input, file);
    std::string error;
    // A failed path passes its status on as the measurement's, so the one check below covers both
    // steps.
    tsraster::Result<tsraster::FileMeasure> measure = path.ok() ? tsraster::measure_file(path.value()) : path.status();
    if (!measure.ok()) error = input.with_given_name(measure.status()).message();
    else if (!measure->magic) error = "not a Sun Raster file";
    // The probe runs only when nothing has failed so far. Otherwise info just holds the error, and
    // the loop moves on before info.value() is reached.
    tsraster::Result<tsraster::FileInfo> info =
        error.empty() ? module->probe(path.value()) : tsraster::Result<tsraster::FileInfo>(Status(FLT_ERR_FORMAT, error));
    if (error.empty() && !info.ok()) error = tsraster::detail::unnamed(file, input.with_given_name(info.status()).message());
    if (!error.empty()) {
      report(file, error);
      // This comes before the quiet check, so error objects are printed in quiet mode too.
      if (json) print("{" + json_file(file) + ",\"error\":" + json_string(error) + "}\n");
      status = kExitFailed;
      continue;
    }
    // Tested only after measuring and probing, so a quiet run still finds failures and sets the
    // exit status.
    if (verbosity() == Verbosity::Quiet) continue;
    if (json) {
      print(info_json(file, measure.value(), &info.value()));
    } else {
      // The flag is cleared by a printed description, not by a failed file, so the blank line
      // stands only between descriptions.
      print((first ? "" : "\n") + info_text(file, measure.value(), &info.value()));
      first = false;
    }
  }
  return status;
}

}  // namespace tsras_tool
