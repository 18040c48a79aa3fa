// SPDX-License-Identifier: MIT
// tsras info and tsras check on sound and damaged files, and the exit
// statuses and help of every command.
#include <ctype.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/samples.h"
#include "tests/tool/support/tool_support.h"

namespace {

using tstest::Outcome;
using tstest::ScratchDir;
using tstest::tsras;
using tsras_samples::Bytes;
using tsras_samples::RasHeader;
using tsras_samples::header;

// Text streamed into a failed expectation. It shows the status and both streams together, since a
// wrong status is usually explained by what the tool wrote to stderr.
std::string describe(const Outcome& run) {
  return "status " + std::to_string(run.status) + "\nstdout: " + run.out + "\nstderr: " + run.err;
}


// Builds a whole file from a header: pattern rows are generated to the header's own depth, width
// and height, then ras_bytes lays them out by the same header, so the two cannot disagree.
// `colors` goes on to pattern_rows; the sample with a 16-entry colormap passes 16.
Bytes ras(const RasHeader& h, uint32_t colors = 0) {
  return tsras_samples::ras_bytes(h, tsras_samples::pattern_rows(h.depth, h.width, h.height, colors));
}

// Takes the bytes by value, so one sound sample can be cut at several places and stay whole
// itself. resize fills with zero bytes when `size` is past the end, so a case meant as damage has
// to give a size below the sample's own.
Bytes cut(Bytes bytes, size_t size) {
  bytes.resize(size);
  return bytes;
}

// The filler is 0x55 and not 0x80, the byte that opens a packet in byte-run data, so bytes added
// to an encoded file count as plain surplus and start no packet.
Bytes appended(Bytes bytes, size_t count) {
  bytes.insert(bytes.end(), count, 0x55);
  return bytes;
}

// `bytes` with another length field (ras_length, big-endian at offset 16).
Bytes with_length(Bytes bytes, uint32_t length) {
  // Writes the most significant byte first with shifts of 24, 16, 8 and 0: a length of 140 becomes
  // 0, 0, 0, 140. The pixel data is left alone, which is how a case gets a length field that
  // disagrees with it.
  for (int i = 0; i < 4; ++i) bytes[sunras::kLengthOffset + i] = static_cast<uint8_t>(length >> (24 - 8 * i));
  return bytes;
}

// A header alone, its words whole.
Bytes bare_header(uint32_t width, uint32_t height, uint32_t depth) {
  Bytes bytes(sunras::kHeaderSize, 0);
  // The words in file order: magic, width, height, depth, length, type, map type, map length. The
  // length stays 0, so a report on such a file must work out the pixel data from the dimensions
  // and say that the field differs.
  const uint32_t words[] = {sunras::RAS_MAGIC, width, height, depth, 0, sunras::RT_STANDARD, 0, 0};
  for (size_t w = 0; w < 8; ++w)
    for (size_t i = 0; i < 4; ++i) bytes[4 * w + i] = static_cast<uint8_t>(words[w] >> (24 - 8 * i));
  return bytes;
}

// getline drops the newline and gives no extra empty line after a final one, so "a\nb\n" yields
// two entries and empty output yields none. The tests that count lines rely on both.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// One damaged (or sound) file per case, with what check prints for it and a
// field of info --json that measures the damage.
struct DamageCase {
  // Goes into SCOPED_TRACE, so a failure inside the loop names its case.
  const char* name;
  Bytes file;
  // In the order check prints them. The last entry also tells the expected status: "ok" there
  // means 0, anything else means 1.
  std::vector<std::string> check_lines;  // after "FILE: "
  // nullptr marks a file that info cannot describe at all, here a header cut short or a missing
  // magic number; the info test passes over it.
  const char* json_field;                // checked when set, e.g. "\"rows_missing\":37"
};

// The table shared by the check test and the info test, so both commands are held to the same
// measurement of the same bytes. Most damage is made by cutting one sound file: 32 header bytes
// and 200 rows of 8, so a cut at 32 + 163 * 8 leaves 163 whole rows and 37 missing, and 3 bytes
// more still leave 163.
std::vector<DamageCase> damage_cases() {
  // 7 pixels of 8 bits: rows of 7 bytes, 8 with the pad byte; 200 rows.
  const RasHeader plain = header(7, 200, 8);
  const Bytes sound = ras(plain);
  RasHeader unpadded = plain;
  unpadded.padded = false;
  RasHeader encoded = header(7, 200, 8, 2);
  // The same picture as `sound` but of type 2, byte-encoded, so missing rows cannot be found from
  // the file size and must be counted by decoding.
  const Bytes runs = ras(encoded);
  // Each encoded row is its own packets: find where row 150 begins.
  size_t row150 = 32;
  // Adds up the encoded length of rows 0 to 149, starting from the 32 header bytes. The sum is the
  // file offset of row 150 only while this loop encodes as ras_bytes does: one row at a time, with
  // the pad byte included as the eighth byte.
  for (uint32_t y = 0; y < 150; ++y) {
    Bytes row = tsras_samples::pattern_row(8, 7, y);
    // A 7-byte row is stored as 8, and the pad byte goes through the encoder with the pixels.
    // Without it, each row's encoded length would be wrong and the cut would miss the row
    // boundary.
    row.push_back(0);
    row150 += tsras_samples::encode_runs(row.data(), row.size()).size();
  }
  // Cuts at the row boundary and adds a lone escape byte. An escape needs at least one more byte
  // to mean anything, so the data ends inside a packet, while the count of missing rows stays at
  // 50 because no pixel was added.
  Bytes escape_at_end = cut(runs, row150);
  escape_at_end.push_back(0x80);
  RasHeader mapped = header(4, 2, 8);
  mapped.map_type = 1;
  // 256 entries of three bytes make a 768-byte map. Cut at 32 + 500, the file holds 500 of them;
  // cut at 500 in all, it holds 468, since the header takes 32. Either way no pixel byte is left,
  // so both rows are missing as well.
  mapped.colormap = tsras_samples::colormap_planes(tsras_samples::palette(256));
  const Bytes with_map = ras(mapped);
  RasHeader mapped_runs = mapped;
  mapped_runs.type = sunras::RT_BYTE_ENCODED;
  const Bytes with_map_runs = ras(mapped_runs);
  // Whole header words past the 16 bits the module reads (it would read 4464
  // wide, and a 4464-byte colormap), in files sound by their whole words.
  const Bytes wide = ras(header(70000, 2, 8));
  RasHeader long_map = header(4, 2, 8);
  long_map.map_type = sunras::RMT_RAW;
  // The map is really 70000 bytes long, so the file is consistent with its header and the expected
  // complaint is the size of the header word alone.
  long_map.colormap = Bytes(70000, 7);
  const Bytes long_mapped = ras(long_map);
  // Types and map types the module reads by an assumption: notes, sound.
  RasHeader odd_codes = header(7, 2, 8, 9);
  // Map type 3 with 6 bytes of map checks that an unknown map is still skipped by its length; if
  // it were not, those bytes would be taken for pixels and the rows would no longer fit the file.
  odd_codes.map_type = 3;
  odd_codes.colormap = Bytes(6, 1);

  // Expected lines follow the tool's order: problems come before notes, and a file that has notes
  // alone ends with "ok". In the case of rows one byte short, the file holds 1400 bytes of the
  // 1600 its length field gives: read as padded rows that is 175 whole rows, hence 25 missing.
  return {
      {"sound padded file", sound, {"ok"}, "\"padded\":true"},
      {"rows stored without their pad byte are sound", ras(unpadded), {"ok"}, "\"padded\":false"},
      {"37 of 200 rows missing, measured from the size", cut(sound, 32 + 163 * 8),
       {"truncated pixel data: 37 of 200 rows missing"}, "\"rows_missing\":37"},
      {"a partial last row counts as missing", cut(sound, 32 + 163 * 8 + 3),
       {"truncated pixel data: 37 of 200 rows missing"}, "\"rows_present\":163"},
      {"bytes after the last row", appended(sound, 5), {"trailing data: 5 bytes after the last row"},
       "\"trailing_bytes\":5"},
      {"byte-run data that stops at row 150, measured by decoding", cut(runs, row150),
       {"byte-run data ends early: 50 of 200 rows missing"}, "\"rows_missing\":50"},
      {"byte-run data that ends on an escape byte", escape_at_end,
       {"byte-run data ends early: 50 of 200 rows missing", "byte-run data ends inside a packet"},
       "\"packet_cut\":true"},
      {"byte-run data with bytes after the last row", appended(runs, 4), {"trailing data: 4 bytes after the last row"},
       "\"trailing_bytes\":4"},
      // Every problem is said, not the first: the rows after the map are missing too.
      {"colormap cut by the end of the file", cut(with_map, 32 + 500),
       {"short colormap: 500 of 768 bytes", "truncated pixel data: 2 of 2 rows missing"}, "\"entries\":256"},
      {"byte-run file cut inside its colormap (head -c 500)", cut(with_map_runs, 500),
       {"short colormap: 468 of 768 bytes", "byte-run data ends early: 2 of 2 rows missing"}, "\"entries\":256"},
      {"depth 16", ras(header(3, 2, 16)), {"unsupported depth 16"}, "\"depth_supported\":false"},
      {"header cut after 31 bytes", cut(sound, 31), {"header cut short: 31 of 32 bytes"}, nullptr},
      {"no magic number", Bytes(64, 'x'), {"not a Sun Raster file"}, nullptr},
      {"width 70000", wide, {"width 70000 is more than the 65535 the Sun Raster module reads"}, "\"width\":70000"},
      {"map length 70000", long_mapped, {"map length 70000 is more than the 65535 the Sun Raster module reads"},
       "\"length\":70000"},
      // The size of unpadded rows against a length field of padded ones
      // (1600): cut by a byte a row, or rows without pad byte.
      {"rows one byte short each, the length field saying padded rows", cut(sound, 32 + 7 * 200),
       {"rows without their pad byte, or the last 200 bytes missing: the length field says padded rows"},
       "\"rows_missing\":25"},
      {"type 4 (TIFF)", ras(header(7, 2, 8, 4)), {"note: type 4 (TIFF): pixel data read as plain rows", "ok"},
       "\"problems\":[],\"notes\":[\"type 4 (TIFF): pixel data read as plain rows\"]"},
      {"type 5 (IFF)", ras(header(7, 2, 8, 5)), {"note: type 5 (IFF): pixel data read as plain rows", "ok"},
       "\"notes\":[\"type 5 (IFF): pixel data read as plain rows\"]"},
      {"type 9 and map type 3", ras(odd_codes),
       {"note: unknown type 9: pixel data read as plain rows",
        "note: unknown map type 3: read as no colormap, its 6 bytes passed over", "ok"},
       "\"notes\":[\"unknown type 9: pixel data read as plain rows\",\"unknown map type 3: read as no colormap, its 6 "
       "bytes passed over\"]"},
      {"a note beside damage", cut(ras(header(7, 200, 8, 4)), 32 + 163 * 8),
       {"truncated pixel data: 37 of 200 rows missing", "note: type 4 (TIFF): pixel data read as plain rows"},
       "\"problems\":[\"truncated pixel data: 37 of 200 rows missing\"],\"notes\":[\"type 4"},
  };
}

// Compares the complete stdout of check with the table, so an extra line, a lost one or a changed
// order fails, not just a wrong wording.
TEST(Check, ReportsEachProblem) {
  ScratchDir dir;
  for (const DamageCase& c : damage_cases()) {
    SCOPED_TRACE(c.name);
    const std::string file = dir / "case.ras";
    // ASSERT and not EXPECT: without the file the run would report on the previous case's bytes or
    // on a missing file, and the failures that followed would mislead.
    ASSERT_TRUE(tsras_samples::write_file(file, c.file));
    const Outcome run = tsras({"check", file});
    std::string want;
    // Each problem or note has a line of its own, and the file name is repeated at the start of
    // each, so a line can be understood when taken out of the report.
    for (const std::string& line : c.check_lines) want += file + ": " + line + "\n";
    EXPECT_EQ(run.out, want);
    // A note does not make a file unsound: "note: ..." followed by "ok" is status 0, while a note
    // printed after a problem leaves a last line other than "ok" and status 1.
    EXPECT_EQ(run.status, c.check_lines.back() == "ok" ? 0 : 1) << describe(run);
  }
}

// Runs info over the same damaged files. Damage is something info describes, not a failure of
// info, so the status must be 0 where check gives 1.
TEST(Info, MeasuresWhatTheFileHolds) {
  ScratchDir dir;
  for (const DamageCase& c : damage_cases()) {
    if (c.json_field == nullptr) continue;
    SCOPED_TRACE(c.name);
    const std::string file = dir / "case.ras";
    ASSERT_TRUE(tsras_samples::write_file(file, c.file));
    const Outcome run = tsras({"info", "--json", file});
    EXPECT_EQ(run.status, 0) << describe(run);
    EXPECT_NE(run.out.find(c.json_field), std::string::npos) << run.out;
    // Counting newlines pins the output to one line per file, which lets a reader of the output
    // take it line by line.
    EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1) << "one object, one line";
  }
}

// Checks the text report against a file with every part present: header, colormap and rows cut
// short.
TEST(Info, TextNamesTypeColormapAndDamage) {
  ScratchDir dir;
  RasHeader h = header(7, 200, 8, 3);
  h.map_type = 1;
  h.colormap = tsras_samples::colormap_planes(tsras_samples::palette(16));
  // 32 bytes of header, 48 of colormap (16 entries of three) and 163 rows of 8 make the 1384 bytes
  // expected below. The pixel data line gives 1600 bytes from offset 80: the size the header calls
  // for, 200 rows of 8, and not the 1304 bytes that are there.
  ASSERT_TRUE(tsras_samples::write_file(dir / "a.ras", cut(ras(h, 16), 32 + 48 + 163 * 8)));
  const Outcome run = tsras({"info", dir / "a.ras"});
  ASSERT_EQ(run.status, 0) << describe(run);
  // Each wanted text ends with its newline and begins with the two-space indent, so a line with
  // something added at its end does not match.
  for (const char* want : {"  size          7 x 200\n", "  depth         8\n", "  type          3 (rgb)\n",
                           "  compression   None\n", "  colormap      1 (equal-rgb), 48 bytes, 16 entries\n",
                           "  row length    7 bytes, padded to 8 bytes\n", "  truncated     37 of 200 rows missing\n",
                           "  file size     1384 bytes\n", "  pixel data    1600 bytes from offset 80\n",
                           "  length field  1600 bytes\n"}) {
    EXPECT_NE(run.out.find(want), std::string::npos) << "want " << want << "in\n" << run.out;
  }
}

// Each figure is labelled for what it is and never saturated; a length
// field that disagrees with the data says so, and no figure of 4-byte rows
// (which no reader uses) is shown.
TEST(Info, FiguresSayWhatTheyMeasure) {
  const Bytes plain = ras(header(7, 20, 8));  // rows of 7 bytes and a pad byte: 160 bytes
  // Rows of one value: the runs encode 160 bytes in fewer.
  const Bytes runs =
      tsras_samples::ras_bytes(header(7, 20, 8, sunras::RT_BYTE_ENCODED), std::vector<Bytes>(20, Bytes(7, 9)));
  // Taken from the sample, not written as a number, so the expected lines follow the encoder in
  // the test support. 32 is the header; these files have no colormap.
  const std::string encoded = std::to_string(runs.size() - 32);
  struct Case {
    const char* name;
    Bytes file;
    std::vector<std::string> text;  // lines of the text report
    std::vector<std::string> json;  // fields of the JSON object
    // The default repeats a key that the loop below checks for anyway; a case sets this field when
    // a further key must be absent.
    const char* json_absent = "\"image_size\"";  // a key the object must not have
  };
  // The large sizes are worked out in full: 65535 * 65535 pixels of 4 bytes are 17179344900, past
  // 32 bits, and (2^32 - 1) squared times 4 is 73786976260478468100, about four times what 64 bits
  // hold. A product kept in a 64-bit integer would wrap and fail the second case. In the cut
  // byte-run case the field cannot be compared with data that is not there, so the agreement key
  // must be missing, not false.
  const Case cases[] = {
      {"a sound padded file", plain,
       {"  file size     192 bytes", "  pixel data    160 bytes from offset 32", "  length field  160 bytes"},
       {"\"file_size\":192", "\"length_field\":160", "\"pixel_data_size\":160", "\"length_field_agrees\":true"}},
      {"65535 x 65535 x 32, a header alone: the pixel data in full, not 2^32 - 1", bare_header(65535, 65535, 32),
       {"  file size     32 bytes", "  pixel data    17179344900 bytes from offset 32",
        "  length field  0 bytes (the pixel data is 17179344900)"},
       {"\"pixel_data_size\":17179344900", "\"length_field_agrees\":false"}},
      {"whole words 2^32 - 1: pixel data past 64 bits", bare_header(0xFFFFFFFF, 0xFFFFFFFF, 32),
       {"  pixel data    73786976260478468100 bytes from offset 32"}, {"\"pixel_data_size\":73786976260478468100"}},
      {"odd width, the length field without the pad bytes", with_length(plain, 140),
       {"  length field  140 bytes, the rows without their pad bytes (the pixel data is 160)"},
       {"\"length_field\":140", "\"length_field_agrees\":false"}},
      {"byte-run file: decoded and encoded sizes, the field agreeing", runs,
       {"  pixel data    160 bytes decoded, from offset 32", "  encoded size  " + encoded + " bytes",
        "  length field  " + encoded + " bytes"},
       {"\"pixel_data_size\":160", "\"encoded_size\":" + encoded, "\"length_field_agrees\":true"}},
      {"byte-run file whose length field holds the decoded size", with_length(runs, 160),
       {"  length field  160 bytes, the decoded size (the encoded data is " + encoded + "; rasttopnm reads by the field)"},
       {"\"length_field\":160", "\"length_field_agrees\":false"}},
      {"byte-run data cut short: the encoded size is what is there, the field not judged", cut(runs, 32 + 10),
       {"  encoded size  10 bytes", "  length field  " + encoded + " bytes"}, {"\"encoded_size\":10"},
       "\"length_field_agrees\""},
  };
  ScratchDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(tsras_samples::write_file(dir / "a.ras", c.file));
    const Outcome text = tsras({"info", dir / "a.ras"});
    ASSERT_EQ(text.status, 0) << describe(text);
    const std::vector<std::string> lines = lines_of(text.out);
    // Looks for whole lines, not parts: "  length field  160 bytes" must not be satisfied by a
    // line that goes on to say the field is the decoded size.
    for (const std::string& want : c.text)
      EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end()) << "want \"" << want << "\" in\n" << text.out;
    const Outcome json = tsras({"info", "--json", dir / "a.ras"});
    ASSERT_EQ(json.status, 0) << describe(json);
    // The comma added to each field closes the number, so 160 does not match 1600. It also means a
    // field listed in the table must not be the last in its object.
    for (const std::string& want : c.json)
      EXPECT_NE(json.out.find(want + ","), std::string::npos) << want << " in " << json.out;
    // Labels the report must not use, and 2^32 - 1 as a byte count, the figure a size capped at 32
    // bits would show.
    for (const char* gone : {"image size", "header length", "4294967295 bytes"})
      EXPECT_EQ(text.out.find(gone), std::string::npos) << text.out;
    for (const char* gone : {c.json_absent, "\"image_size\"", "\"header_length\""})
      EXPECT_EQ(json.out.find(gone), std::string::npos) << json.out;
  }
}

// The size line must give the width as the header states it, 70000, and the problem line must say
// why that is too much.
TEST(Info, TextShowsTheWholeWidthAndWhyItIsRefused) {
  ScratchDir dir;
  ASSERT_TRUE(tsras_samples::write_file(dir / "wide.ras", ras(header(70000, 2, 8))));
  const Outcome run = tsras({"info", dir / "wide.ras"});
  ASSERT_EQ(run.status, 0) << describe(run);
  for (const char* want : {"  size          70000 x 2\n",
                           "  problem       width 70000 is more than the 65535 the Sun Raster module reads\n"}) {
    EXPECT_NE(run.out.find(want), std::string::npos) << "want " << want << "in\n" << run.out;
  }
  // The file holds 2 rows of 70000 bytes. Measured by the low 16 bits of the width, 4464, the rows
  // would take 8928 bytes and the rest would look like trailing data, so this text would betray a
  // width cut to 16 bits.
  EXPECT_EQ(run.out.find("trailing data"), std::string::npos) << run.out;
}

// A code read by an assumption is labelled "note" in the text report, and the word "problem" must
// not appear anywhere in it.
TEST(Info, TextSaysWhatWasAssumedOfACode) {
  ScratchDir dir;
  ASSERT_TRUE(tsras_samples::write_file(dir / "tiff.ras", ras(header(7, 2, 8, 4))));
  const Outcome run = tsras({"info", dir / "tiff.ras"});
  ASSERT_EQ(run.status, 0) << describe(run);
  EXPECT_NE(run.out.find("  note          type 4 (TIFF): pixel data read as plain rows\n"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("problem"), std::string::npos) << run.out;
}

// One good file, one without the magic number and one that does not exist, in a single run: a
// failure must not stop the run or cost the other files their output.
TEST(Info, FailuresGoToStderrAndTheStatus) {
  ScratchDir dir;
  ASSERT_TRUE(tsras_samples::write_file(dir / "good.ras", ras(header(2, 2, 24))));
  ASSERT_TRUE(tsras_samples::write_file(dir / "text.ras", Bytes(40, 'x')));
  const Outcome run = tsras({"info", "--json", dir / "good.ras", dir / "text.ras", dir / "none.ras"});
  EXPECT_EQ(run.status, 1) << describe(run);
  // Three newlines for three files: the two failures get an object on stdout too, with an "error"
  // field, besides their message on stderr.
  EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 3) << run.out;
  EXPECT_NE(run.out.find("\"error\":\"not a Sun Raster file\""), std::string::npos) << run.out;
  EXPECT_NE(run.err.find("tsras: " + (dir / "text.ras") + ": not a Sun Raster file\n"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("tsras: " + (dir / "none.ras") + ": cannot open: No such file or directory\n"),
            std::string::npos)
      << run.err;
}

// The host library names the file in its messages; the tool, which puts
// the file first, names it once, and every command words a kind of failure
// alike.
TEST(Diagnose, EachFailureNamesTheFileOnce) {
  struct Case {
    const char* name;
    Bytes file;
    const char* text;
    // False for unsupported depth and missing rows, since info prints those as part of a normal
    // report with status 0 and there is no failure message to compare.
    bool info_fails;  // info describes a file it can probe, and lists its problems
  };
  // In the last case a row is 2 bytes, already even and so without a pad byte; 4 bytes after the
  // header are 2 of the 4 rows.
  const Case cases[] = {
      {"header cut to 20 bytes", cut(ras(header(2, 2, 8)), 20), "header cut short: 20 of 32 bytes", true},
      {"depth 16", ras(header(2, 2, 16)), "unsupported depth 16", false},
      {"rows cut", cut(ras(header(2, 4, 8)), 32 + 4), "truncated pixel data: 2 of 4 rows missing", false},
  };
  ScratchDir dir;
  for (const Case& c : cases) {
    const std::string file = dir / "bad.ras";
    ASSERT_TRUE(tsras_samples::write_file(file, c.file));
    const std::string line = file + ": " + c.text;
    for (const char* command : {"convert", "info", "check"}) {
      if (std::string(command) == "info" && !c.info_fails) continue;
      SCOPED_TRACE(std::string(c.name) + ", " + command);
      std::vector<std::string> args = {command, file};
      // convert needs an output operand; without one it would end as a usage error and never reach
      // the damaged input.
      if (std::string(command) == "convert") args.push_back(dir / "out.ppm");
      const Outcome run = tsras(args);
      EXPECT_EQ(run.status, 1) << describe(run);
      if (std::string(command) == "check") {
        // check treats the finding as its result, so it is on stdout and has no "tsras: " in
        // front; convert and info put the same words on stderr behind that prefix.
        EXPECT_EQ(run.out, line + "\n");
      } else if (std::string(command) == "convert") {
        // convert adds what would take the cut file anyway.
        EXPECT_EQ(run.err.rfind("tsras: " + line, 0), 0u) << run.err;
        // The advice convert adds has to stay on the same line, so that one failure is one line of
        // stderr.
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        // The search starts after the first mention: "tsras: " is 7 characters and the file name
        // follows it. Finding the name again from there on means a library message that carries
        // the name was passed through unchanged.
        EXPECT_EQ(run.err.find(file, 7 + file.size()), std::string::npos) << "the file named twice: " << run.err;
      } else {
        EXPECT_EQ(run.err, "tsras: " + line + "\n");
      }
    }
  }
}

// A 1-bit file and a 32-bit file of type 3 are both sound, so the run ends with status 0, one "ok"
// line for each and the count that follows when more than one file is named.
TEST(Check, MixedFilesGiveOneLineEachAndFailure) {
  ScratchDir dir;
  ASSERT_TRUE(tsras_samples::write_file(dir / "a.ras", ras(header(5, 4, 1))));
  ASSERT_TRUE(tsras_samples::write_file(dir / "b.ras", ras(header(5, 4, 32, 3))));
  const Outcome run = tsras({"check", dir / "a.ras", dir / "b.ras"});
  EXPECT_EQ(run.status, 0) << describe(run);
  EXPECT_EQ(run.out, dir / "a.ras" + ": ok\n" + dir / "b.ras" + ": ok\n2 ok, 0 with problems, 0 unreadable\n");
}

// Every file named has its line in the report on stdout, in the order
// given, an unreadable one too, and more than one file ends with their
// count: `tsras check *.ras > report.txt` accounts for all of them.
TEST(Check, EveryFileNamedIsInTheReport) {
  ScratchDir dir;
  ASSERT_TRUE(tsras_samples::write_file(dir / "a.ras", ras(header(5, 4, 8))));
  ASSERT_TRUE(tsras_samples::write_file(dir / "cut.ras", cut(ras(header(7, 200, 8)), 32 + 163 * 8)));
  // A directory with a .ras name, as a shell pattern could pick up. It must be reported as a
  // directory and counted as unreadable, not as a file without a magic number.
  std::filesystem::create_directory(dir / "folder.ras");
  const Outcome run = tsras({"check", dir / "missing.ras", dir / "a.ras", dir / "folder.ras", dir / "cut.ras"});
  EXPECT_EQ(run.status, 1) << describe(run);
  // In check a file that cannot be read is part of the report, so stderr stays empty and
  // redirecting stdout loses nothing.
  EXPECT_EQ(run.err, "");
  const std::vector<std::string> lines = lines_of(run.out);
  // Four files and the count. It is an ASSERT because the lines are indexed below.
  ASSERT_EQ(lines.size(), 5u) << run.out;
  // rfind with position 0 can match at the start alone, so a result of 0 means "begins with". The
  // rest of the line is searched for the system's reason, not compared whole.
  EXPECT_EQ(lines[0].rfind(dir / "missing.ras" + ": ", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("No such file or directory"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[1], dir / "a.ras" + ": ok");
  EXPECT_EQ(lines[2].rfind(dir / "folder.ras" + ": ", 0), 0u) << lines[2];
  EXPECT_NE(lines[2].find("Is a directory"), std::string::npos) << lines[2];
  EXPECT_EQ(lines[3], dir / "cut.ras" + ": truncated pixel data: 37 of 200 rows missing");
  // The three counts are separate: a damaged file was read and has a problem, while the missing
  // file and the directory were never read. Together they add up to the four files named.
  EXPECT_EQ(lines[4], "1 ok, 1 with problems, 2 unreadable");
}

// check --json: one object a file, each problem as its kind, figures and
// words; an unreadable file as its error; no count after them.
TEST(Check, JsonGivesEachProblemAsKindAndFigures) {
  const Bytes sound = ras(header(7, 200, 8));
  const Bytes runs = ras(header(7, 20, 8, sunras::RT_BYTE_ENCODED));
  // 8 bytes of encoded data follow the header, enough for the first row's 8 bytes, which leaves 19
  // of 20 rows missing; the added escape byte then gives the second problem. The expected array
  // lists them in that order.
  Bytes escape_at_end = cut(runs, 40);
  escape_at_end.push_back(0x80);
  struct Case {
    const char* name;
    Bytes file;
    std::string problems;  // the "problems" array
    // Notes have an array of their own, and it is present when empty, so a reader of the JSON can
    // count on the key for each file that could be read.
    std::string notes = "[]";
  };
  const Case cases[] = {
      {"sound", sound, "[]"},
      {"rows missing", cut(sound, 32 + 163 * 8),
       R"([{"kind":"rows_missing","have":37,"want":200,"text":"truncated pixel data: 37 of 200 rows missing"}])"},
      {"header cut short", cut(sound, 20),
       R"([{"kind":"header_short","have":20,"want":32,"text":"header cut short: 20 of 32 bytes"}])"},
      {"trailing data", appended(sound, 5),
       R"([{"kind":"trailing_data","have":5,"want":0,"text":"trailing data: 5 bytes after the last row"}])"},
      {"no magic", Bytes(40, 'x'), R"([{"kind":"not_sun_raster","have":0,"want":0,"text":"not a Sun Raster file"}])"},
      {"two problems, in order", escape_at_end,
       R"([{"kind":"byte_run_ends_early","have":19,"want":20,"text":"byte-run data ends early: 19 of 20 rows missing"},)"
       R"({"kind":"packet_cut","have":0,"want":0,"text":"byte-run data ends inside a packet"}])"},
      {"a header word past 16 bits", ras(header(70000, 2, 8)),
       R"([{"kind":"field_too_wide","have":70000,"want":4,"text":"width 70000 is more than the 65535 the Sun Raster module reads"}])"},
      {"rows one byte short each against a length field of padded rows", cut(sound, 32 + 7 * 200),
       R"([{"kind":"unpadded_or_cut","have":200,"want":0,"text":"rows without their pad byte, or the last 200 bytes missing: the length field says padded rows"}])"},
      {"a note alone: sound", ras(header(7, 2, 8, 4)), "[]",
       R"([{"kind":"type_read_as_plain_rows","have":4,"want":0,"text":"type 4 (TIFF): pixel data read as plain rows"}])"},
      {"a note beside a problem", cut(ras(header(7, 200, 8, 9)), 32 + 163 * 8),
       R"([{"kind":"rows_missing","have":37,"want":200,"text":"truncated pixel data: 37 of 200 rows missing"}])",
       R"([{"kind":"type_read_as_plain_rows","have":9,"want":0,"text":"unknown type 9: pixel data read as plain rows"}])"},
  };
  ScratchDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(tsras_samples::write_file(dir / "a.ras", c.file));
    const Outcome run = tsras({"check", "--json", dir / "a.ras"});
    // The expected "ok" and status follow from the problems alone. A case with notes and an empty
    // problems array must be reported as sound with status 0.
    const bool ok = c.problems == "[]";
    EXPECT_EQ(run.status, ok ? 0 : 1) << describe(run);
    EXPECT_EQ(run.out, "{\"file\":\"" + dir / "a.ras" + "\",\"ok\":" + (ok ? "true" : "false") + ",\"problems\":" +
                           c.problems + ",\"notes\":" + c.notes + "}\n");
  }
  // a.ras still holds the last case's damaged bytes. That does not matter here: the missing file
  // alone makes the status 1, and the checks below look at the second line and the number of
  // lines.
  const Outcome run = tsras({"check", "--json", dir / "a.ras", dir / "missing.ras"});
  EXPECT_EQ(run.status, 1) << describe(run);
  const std::vector<std::string> lines = lines_of(run.out);
  ASSERT_EQ(lines.size(), 2u) << "one object a file, no count: " << run.out;
  // An unreadable file has "error" straight after "ok":false, where other files have their two
  // arrays.
  EXPECT_EQ(lines[1].rfind("{\"file\":\"" + dir / "missing.ras" + "\",\"ok\":false,\"error\":\"", 0), 0u) << lines[1];
  EXPECT_NE(lines[1].find("No such file or directory\"}"), std::string::npos) << lines[1];
}

// -q: the files that need attention alone, and no count.
TEST(Check, QuietShowsOnlyTheFilesWithProblems) {
  ScratchDir dir;
  ASSERT_TRUE(tsras_samples::write_file(dir / "a.ras", ras(header(5, 4, 8))));
  ASSERT_TRUE(tsras_samples::write_file(dir / "b.ras", ras(header(3, 3, 24))));
  ASSERT_TRUE(tsras_samples::write_file(dir / "cut.ras", cut(ras(header(7, 200, 8)), 32 + 163 * 8)));
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::vector<std::string> lines;  // each the start of a line of stdout
  };
  // The order of the expected lines is the order of the arguments with the sound files left out.
  // The line for the missing file is given up to the colon, so the wording of the system's reason
  // is not fixed here.
  const Case cases[] = {
      {"sound files: nothing", {"check", "-q", dir / "a.ras", dir / "b.ras"}, 0, {}},
      {"--quiet is -q", {"check", "--quiet", dir / "a.ras", dir / "b.ras"}, 0, {}},
      {"a damaged and an unreadable file among sound ones",
       {"check", "-q", dir / "a.ras", dir / "cut.ras", dir / "b.ras", dir / "missing.ras"}, 1,
       {dir / "cut.ras" + ": truncated pixel data: 37 of 200 rows missing", dir / "missing.ras" + ": "}},
      {"with --json", {"check", "--json", "-q", dir / "a.ras", dir / "cut.ras"}, 1,
       {"{\"file\":\"" + dir / "cut.ras" + "\",\"ok\":false,"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome run = tsras(c.args);
    EXPECT_EQ(run.status, c.status) << describe(run);
    const std::vector<std::string> lines = lines_of(run.out);
    // The counts must agree before the lines are compared by index. For sound files this is the
    // whole check: no lines at all, so neither "ok" nor a count was printed.
    ASSERT_EQ(lines.size(), c.lines.size()) << run.out;
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i].rfind(c.lines[i], 0), 0u) << lines[i];
  }
}

// Status 2 is for a command line the tool cannot act on, 1 for work that was started and failed, 0
// for success and help. Names such as a.ras and b.png are never created by this test, so the cases
// with status 2 expect the options to be judged without regard to whether the input exists.
TEST(Usage, ExitStatusesAndHelp) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    // An empty string is found in any text, so "" here or in `err` leaves that stream unchecked;
    // it does not demand that the stream be empty.
    const char* out;  // part of stdout, or ""
    const char* err;  // part of stderr, or ""
  };
  const Case cases[] = {
      {"no command", {}, 2, "", "Usage: tsras"},
      {"help", {"--help"}, 0, "Usage: tsras COMMAND", ""},
      {"version", {"--version"}, 0, "tsras 10.0.0.18\n", ""},
      {"version names the module loaded and its version", {"--version"}, 0, "libtsraster.so (version 10.0.0.018)\n", ""},
      {"-V names libpng and zlib", {"-V"}, 0, ", zlib 1.", ""},
      {"--help before a command", {"--help", "convert"}, 0, "Usage: tsras convert", ""},
      {"-h before a command", {"-h", "info"}, 0, "Usage: tsras info", ""},
      {"--help before an unknown command", {"--help", "frobnicate"}, 2, "", "tsras: no command 'frobnicate'"},
      {"unknown command", {"frobnicate"}, 2, "", "tsras: no command 'frobnicate'"},
      {"help for a command", {"help", "check"}, 0, "Usage: tsras check", ""},
      {"check help lists the problems", {"check", "-h"}, 0, "byte-run data ends early", ""},
      {"convert help documents the pixel conventions", {"convert", "--help"}, 0, "B,G,R for every type but RT_FORMAT_RGB", ""},
      {"info without files", {"info"}, 2, "", "info: no file given"},
      {"check without files", {"check"}, 2, "", "check: no file given"},
      {"info with an unknown option", {"info", "--yaml", "a.ras"}, 2, "", "unknown option '--yaml'"},
      {"convert without operands", {"convert"}, 2, "", "needs INPUT and OUTPUT"},
      {"convert with one operand", {"convert", "a.png"}, 2, "", "needs INPUT and OUTPUT"},
      {"convert to an unknown extension", {"convert", "a.png", "b.gif"}, 2, "", "use --to"},
      {"convert to an unknown format", {"convert", "--to", "gif", "a", "b"}, 2, "", "unknown format 'gif'"},
      {"a depth Sun Raster has not", {"convert", "--depth", "16", "a.png", "b.ras"}, 2, "", "--depth must be"},
      {"--depth for PNG output", {"convert", "--depth", "8", "a.ras", "b.png"}, 2, "", "Sun Raster output only"},
      {"-o without --to", {"convert", "-o", "/tmp", "a.png"}, 2, "", "-o needs --to"},
      {"an option without its value", {"convert", "a.png", "b.ras", "--to"}, 2, "", "needs a value"},
      {"a bad job count", {"convert", "-j", "0", "a.png", "b.ras"}, 2, "", "--jobs"},
      {"a bad compression level", {"convert", "--compression", "12", "a.ras", "b.png"}, 2, "", "--compression must be"},
      {"an unknown option", {"convert", "--bogus", "a", "b"}, 2, "", "unknown option '--bogus'"},
      {"a missing input is failed work", {"convert", "/nonexistent/a.png", "/tmp/b.ras"}, 1, "", "cannot open"},
      {"--compression for Sun Raster output", {"convert", "--compression", "3", "a.png", "b.ras"}, 2, "",
       "--compression sets the zlib level of PNG output"},
      {"--compression for netpbm output", {"convert", "--compression", "9", "--to", "ppm", "a.png", "-"}, 2, "",
       "this output is ppm"},
      {"--rle for PNG output", {"convert", "--rle", "a.ras", "b.png"}, 2, "", "Sun Raster output only"},
      {"no threads", {"convert", "--threads", "0", "a.ras", "b.png"}, 2, "", "--threads needs a count"},
      {"--threads for netpbm output", {"convert", "--threads", "4", "--to", "ppm", "a.ras", "-"}, 2, "",
       "--threads sets the threads that compress PNG output; this output is ppm"},
      {"--to against the extension", {"convert", "--to", "ppm", "a.ras", "b.png"}, 2, "", "disagrees with the name"},
      {"--to pnm against .ppm, which is not the same choice", {"convert", "--to", "pnm", "a.ras", "b.ppm"}, 2, "",
       "disagrees"},
      {"standard output needs --to", {"convert", "a.ras", "-"}, 2, "", "standard output ('-') needs --to"},
      {"a memory size without a number", {"convert", "--max-memory", "M", "a.ras", "b.png"}, 2, "", "--max-memory"},
      {"a memory size of an unknown unit", {"convert", "--max-memory", "3T", "a.ras", "b.png"}, 2, "", "--max-memory"},
      {"-o says what it is", {"convert", "-o", "b.png", "a.ras"}, 2, "", "-o DIR converts each FILE into DIR"},
      {"-o naming a missing directory says what -o is", {"convert", "--to", "png", "-o", "/nonexistent/dir", "a.ras"},
       2, "", "-o DIR names the existing directory that receives the converted files"},
      {"standard input in a batch has no name", {"convert", "--to", "png", "-o", "/tmp", "-"}, 2, "",
       "standard input ('-') has no name"},
      {"convert help documents pipes", {"convert", "--help"}, 0, "INPUT '-' is standard input", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome run = tsras(c.args);
    EXPECT_EQ(run.status, c.status) << describe(run);
    EXPECT_NE(run.out.find(c.out), std::string::npos) << run.out;
    EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
  }
}

// The options listed in the "Options:" section of a help text: each line
// that begins with an option, up to two spaces, its spellings split at ", "
// and each without its value ("-j, --jobs N" lists -j and --jobs).
std::set<std::string> listed_options(const std::string& help) {
  std::set<std::string> out;
  const size_t section = help.find("\nOptions:\n");
  // No section gives an empty set, which the calling test reports for a command's help, so a
  // renamed heading cannot pass for a command without options.
  if (section == std::string::npos) return out;
  // 10 is the length of "\nOptions:\n", so reading starts at the first line after the heading. The
  // loop stops at the first empty line, which keeps dashes in later sections out of the result.
  std::istringstream lines(help.substr(section + 10));
  std::string line;
  while (std::getline(lines, line) && !line.empty()) {
    const size_t start = line.find_first_not_of(' ');
    // Lines that carry on a description begin with something other than a dash and are passed
    // over.
    if (start == std::string::npos || line[start] != '-') continue;
    // Two spaces end the spellings and begin the description. If a line has no description, find
    // gives npos and the length is still far larger than the line, so substr takes all that is
    // left.
    const std::string head = line.substr(start, line.find("  ", start) - start);
    for (size_t at = 0; at < head.size();) {
      // The last spelling has no comma after it; min turns npos into the end of `head`. For "-j,
      // --jobs N" the commas fall at 2 and then at 12, the length.
      const size_t comma = std::min(head.find(", ", at), head.size());
      const std::string spelling = head.substr(at, comma - at);
      // Drops the value name: "--jobs N" is stored as "--jobs". A spelling without a space is kept
      // whole, since substr accepts npos as a length.
      out.insert(spelling.substr(0, spelling.find(' ')));
      // Steps over the comma and its space. After the last spelling this lands past the end of
      // `head` and ends the loop.
      at = comma + 2;
    }
  }
  return out;
}

// Every option the tool's sources spell: the string literals of
// tools/tsras/*.cpp that are an option name alone.
std::set<std::string> option_literals() {
  // The tool's directory is found from the path this file was compiled under, so the source tree
  // has to be there when the test runs and the path must contain "/tests/tool/".
  const std::string here = __FILE__;
  const std::string tool_dir = here.substr(0, here.rfind("/tests/tool/")) + "/tools/tsras/";
  std::set<std::string> out;
  size_t read = 0;
  for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator(tool_dir)) {
    if (entry.path().extension() != ".cpp") continue;
    std::ifstream in(entry.path());
    // EXPECT, because a fatal assertion returns without a value and so cannot be used in a
    // function that returns a set. For the same reason the check after the loop is not fatal.
    EXPECT_TRUE(in) << "cannot read " << entry.path();
    ++read;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // "-x" or "--name": a dash or two, a letter, then letters and dashes.
    for (size_t open = text.find("\"-"); open != std::string::npos; open = text.find("\"-", open + 1)) {
      const size_t close = text.find('"', open + 1);
      if (close == std::string::npos) break;
      const std::string name = text.substr(open + 1, close - open - 1);
      const size_t first = name.find_first_not_of('-');
      // `first` is the number of leading dashes. One or two are allowed; a literal of dashes alone
      // gives npos and is dropped. The cast keeps a byte above 0x7F from reaching islower as a
      // negative value, which is undefined.
      if (first == 0 || first > 2 || first == std::string::npos || !islower(uint8_t(name[first]))) continue;
      // Spaces, digits, "=" or upper-case letters rule a literal out, so a message such as "-o
      // needs --to" is not taken for an option. An upper-case option such as -V can therefore
      // enter the known set only through a help text.
      if (name.find_first_not_of("abcdefghijklmnopqrstuvwxyz-") == std::string::npos) out.insert(name);
    }
  }
  // Guards against an empty pass: with too few sources read, the set would be nearly empty and the
  // comparison built on it would prove little.
  EXPECT_GE(read, 4u) << "the tool's sources are not in " << tool_dir;
  return out;
}

// Each command's help lists exactly the options its parser accepts: an
// option the tool knows (any command's help, any option its sources spell)
// is refused as unknown by a command whose help does not list it, and
// accepted (its value or operands missing at most) by one whose help does.
TEST(Usage, HelpListsExactlyTheOptionsEachCommandAccepts) {
  std::set<std::string> known = option_literals();
  const Outcome top = tsras({"--help"});
  ASSERT_EQ(top.status, 0) << describe(top);
  // The empty key stands for the tool without a command, so its own options go through the same
  // loop as those of the commands.
  std::map<std::string, std::set<std::string>> listed = {{"", listed_options(top.out)}};
  for (const char* command : {"info", "check", "convert"}) {
    const Outcome help = tsras({command, "--help"});
    ASSERT_EQ(help.status, 0) << describe(help);
    listed[command] = listed_options(help.out);
    EXPECT_FALSE(listed[command].empty()) << command << " help lists no options:\n" << help.out;
  }
  // Adds the options of all the help texts to those found in the sources. An option listed for one
  // command is thereby tried on the others too, where it must be refused unless their help lists
  // it as well.
  for (const auto& [command, options] : listed) known.insert(options.begin(), options.end());
  // One option from a long-known place in each kind of command must be there; if the set were
  // empty, the loops below would run no checks and the test would pass.
  ASSERT_TRUE(known.count("--json") && known.count("--jobs")) << "the option literals were not found";
  for (const auto& [command, options] : listed) {
    for (const std::string& option : known) {
      const bool in_help = options.count(option) != 0;
      SCOPED_TRACE("tsras " + (command.empty() ? "" : command + " ") + option +
                   (in_help ? ": listed in the help, must be accepted" : ": not in the help, must be refused"));
      // The option is given alone, without a value or a file. An accepted option may thus still
      // end in a usage error, which is why the status is not checked, only whether the refusal
      // text appears.
      const Outcome run = command.empty() ? tsras({option}) : tsras({command, option});
      const std::string refusal = command.empty() ? "no command '" + option + "'" : "unknown option '" + option + "'";
      // One comparison covers both directions: an option in the help must not be refused as
      // unknown, and one that is not in the help must be.
      EXPECT_EQ(run.err.find(refusal) == std::string::npos, in_help) << describe(run);
    }
  }
}

// info and check read standard input, and a pipe named /dev/stdin, as they
// read the same bytes from a file.
TEST(Pipes, InfoAndCheckReadStandardInput) {
  ScratchDir dir;
  const Bytes sound = ras(header(7, 20, 8));
  // 13 whole rows of 8 bytes after the header, so 7 of 20 are missing.
  const Bytes short_one = cut(sound, 32 + 8 * 13);
  ASSERT_TRUE(tsras_samples::write_file(dir / "sound.ras", sound));
  const Outcome file_info = tsras({"info", "--json", dir / "sound.ras"});
  ASSERT_EQ(file_info.status, 0) << describe(file_info);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Bytes input;
    int status;
    std::string out;
  };
  // The report of the file on disk from the width onward. Putting another name in front gives the
  // exact output expected of a pipe, so each figure, the file size among them, must come out the
  // same although a pipe has no size to ask for.
  const std::string json_tail = file_info.out.substr(file_info.out.find(",\"width\""));
  // Empty input is reported as not being a Sun Raster file, not as a header cut to 0 bytes. The
  // name shown is the operand as given: "-" or "/dev/stdin".
  const Case cases[] = {
      {"info --json -", {"info", "--json", "-"}, sound, 0, "{\"file\":\"-\"" + json_tail},
      {"info --json /dev/stdin", {"info", "--json", "/dev/stdin"}, sound, 0, "{\"file\":\"/dev/stdin\"" + json_tail},
      {"check - of a sound file", {"check", "-"}, sound, 0, "-: ok\n"},
      {"check - of a short file", {"check", "-"}, short_one, 1, "-: truncated pixel data: 7 of 20 rows missing\n"},
      {"check - of nothing", {"check", "-"}, {}, 1, "-: not a Sun Raster file\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tstest::Launch launch;
    launch.args = c.args;
    // Standard input is made a pipe, so the tool can neither seek in it nor learn its length in
    // advance.
    launch.pipe_input = true;
    launch.input = c.input;
    const Outcome run = tstest::run_tsras(launch);
    EXPECT_EQ(run.status, c.status) << describe(run);
    EXPECT_EQ(run.out, c.out);
  }
}

bool valid_utf8(const std::string& text) {
  for (size_t at = 0; at < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[at]);
    // The first byte gives the length of the sequence: 1 below 0x80, then 2, 3 or 4, and 0 for a
    // byte that cannot begin one. 0xC0 and 0xC1 would only encode ASCII in two bytes, and from
    // 0xF5 on the values lie past U+10FFFF. For C3 A9 the length is 2.
    const size_t length = c < 0x80 ? 1 : c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    // The second test comes before the bytes are read: a sequence cut off by the end of the text
    // is invalid, and the loop below would index past it.
    if (length == 0 || at + length > text.size()) return false;
    // Each following byte must have the form 10xxxxxx; A9 & C0 is 80, so C3 A9 passes.
    for (size_t i = 1; i < length; ++i)
      if ((static_cast<unsigned char>(text[at + i]) & 0xC0) != 0x80) return false;
    at += length;
  }
  return true;
}

// A file name with a newline, an escape sequence, a byte that is not UTF-8
// and a valid non-ASCII letter: messages stay one line each and show the
// control bytes escaped; JSON stays valid UTF-8 and keeps the letter.
TEST(Names, ControlCharactersAndInvalidBytesAreEscaped) {
  ScratchDir dir;
  // A hex escape in a C++ literal runs on for as long as hex digits follow. Here "[", a backslash
  // and "." end them; a letter from a to f put straight after one would change the byte.
  const std::string file = "bad\nname\x1b[31m\xff\xc3\xa9.ras";
  ASSERT_TRUE(tsras_samples::write_file(dir / file, Bytes(40, 'x')));
  // What messages must print: the newline, the escape byte and the lone 0xFF as visible text, each
  // with one backslash, and the two bytes of the valid letter unchanged.
  const std::string shown = "bad\\nname\\x1b[31m\\xff\xc3\xa9.ras";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string out, err;
  };
  const Case cases[] = {
      {"convert's message", {"convert", file, "x.png"}, "", "tsras: " + shown + ": not a Sun Raster, PNG or netpbm file\n"},
      {"info's message", {"info", file}, "", "tsras: " + shown + ": not a Sun Raster file\n"},
      {"check's report", {"check", file}, shown + ": not a Sun Raster file\n", ""},
      {"info's JSON", {"info", "--json", file},
       "{\"file\":\"bad\\nname\\u001b[31m\\u00ff\xc3\xa9.ras\",\"file_base64\":\"YmFkCm5hbWUbWzMxbf/DqS5yYXM=\","
       "\"error\":\"not a Sun Raster file\"}\n",
       "tsras: " + shown + ": not a Sun Raster file\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Runs inside the scratch directory, so the name is passed and printed without a path in front
    // and the expected strings can be written out whole.
    const Outcome run = tsras(c.args, dir.path());
    EXPECT_EQ(run.status, 1) << describe(run);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
    EXPECT_TRUE(valid_utf8(run.out)) << run.out;
  }
}

// Names that would print alike, or reorder or hide what follows them: a
// backslash is escaped, so "a\nb" (four characters) and "a", newline, "b"
// differ; format controls and line separators are shown as \u escapes in
// every message and report, and JSON keeps them as \u escapes.
TEST(Names, BackslashesAndInvisibleControlsAreEscaped) {
  struct Case {
    const char* name;
    std::string file, shown, json;
  };
  // JSON escapes hold 16 bits, so the tag character needs a surrogate pair: 0xE0041 - 0x10000 is
  // 0xD0041, whose upper ten bits give D800 + 340 = DB40 and lower ten DC00 + 41 = DC41. Messages
  // use one \U escape of eight digits for it.
  const Case cases[] = {
      {"a backslash and n", "a\\nb", "a\\\\nb", "a\\\\nb"},
      {"a newline", "a\nb", "a\\nb", "a\\nb"},
      {"a backslash and x", "a\\xffb", "a\\\\xffb", "a\\\\xffb"},
      {"right-to-left override", "x\u202Egpj.ras", "x\\u202egpj.ras", "x\\u202egpj.ras"},
      {"left-to-right isolate and its end", "a\u2066b\u2069", "a\\u2066b\\u2069", "a\\u2066b\\u2069"},
      {"Arabic letter mark", "a\u061Cb", "a\\u061cb", "a\\u061cb"},
      {"zero-width space", "a\u200Bb", "a\\u200bb", "a\\u200bb"},
      {"byte order mark", "\uFEFFa", "\\ufeffa", "\\ufeffa"},
      {"line separator", "a\u2028b", "a\\u2028b", "a\\u2028b"},
      {"a tag character, past U+FFFF", "a\U000E0041b", "a\\U000e0041b", "a\\udb40\\udc41b"},
      {"a C1 control", "a\u0085b", "a\\xc2\\x85b", "a\\u0085b"},
      {"letters stay", "caf\u00e9 \u05d0\u05d1.ras", "caf\u00e9 \u05d0\u05d1.ras", "caf\u00e9 \u05d0\u05d1.ras"},
  };
  ScratchDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(tsras_samples::write_file(dir / c.file, Bytes(40, 'x')));
    // The directory is put in as it is, without escaping, so the expected text holds as long as
    // the scratch path itself contains nothing the tool would escape.
    const std::string shown = dir.path() + "/" + c.shown;
    Outcome run = tsras({"check", dir / c.file});
    EXPECT_EQ(run.out, shown + ": not a Sun Raster file\n");
    run = tsras({"info", "--json", dir / c.file});
    EXPECT_EQ(run.out, "{\"file\":\"" + dir.path() + "/" + c.json + "\",\"error\":\"not a Sun Raster file\"}\n");
    EXPECT_EQ(run.err, "tsras: " + shown + ": not a Sun Raster file\n");
    // The same name goes through a third command, whose message words the failure differently but
    // must show the name alike.
    run = tsras({"convert", dir / c.file, dir / "x.png"});
    EXPECT_EQ(run.err, "tsras: " + shown + ": not a Sun Raster, PNG or netpbm file\n");
    std::filesystem::remove(dir / c.file);
  }
}

// A name that is not valid UTF-8 gets its bytes in base64 beside its JSON
// string, which alone reads like a valid name ("caf\u00e9" in Latin-1 and in
// UTF-8 parse alike); a valid name gets none.
TEST(Names, JsonGivesTheBytesOfANameThatIsNotUtf8) {
  struct Case {
    const char* name;
    std::string file;
    std::string fields;  // what follows "file":
  };
  // The one-byte and three-byte names are chosen for what base64 does with them: FF alone needs
  // two padding signs and uses "/", while 61 62 FE fills its four characters exactly and ends in
  // "+". Both characters belong to the standard alphabet, not the one for URLs.
  const Case cases[] = {
      {"Latin-1", "caf\xe9.ras", R"("caf\u00e9.ras","file_base64":"Y2Fm6S5yYXM=")"},
      {"the same name in UTF-8: no bytes", "caf\xc3\xa9.ras", "\"caf\xc3\xa9.ras\""},
      {"one byte", "\xff", R"("\u00ff","file_base64":"/w==")"},
      {"three bytes", "ab\xfe", R"("ab\u00fe","file_base64":"YWL+")"},
  };
  ScratchDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(tsras_samples::write_file(dir / c.file, ras(header(2, 2, 8))));
    // info and check write the start of their objects alike, so one expected prefix serves both.
    // The file is sound at this point, hence status 0 below.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"info", "--json", c.file}, std::vector<std::string>{"check", "--json", c.file}}) {
      const Outcome run = tsras(args, dir.path());
      EXPECT_EQ(run.status, 0) << describe(run);
      // The comma after the expected fields matters for the valid name: the next key follows at
      // once, and it must not be file_base64, which the comparison below would show.
      EXPECT_EQ(run.out.rfind("{\"file\":" + c.fields + ",", 0), 0u) << run.out;
    }
    // The same name again with contents that are no Sun Raster file: the error object must carry
    // the bytes of the name too, and it is short enough to compare whole.
    ASSERT_TRUE(tsras_samples::write_file(dir / c.file, Bytes(40, 'x')));
    const Outcome run = tsras({"info", "--json", c.file}, dir.path());
    EXPECT_EQ(run.out, "{\"file\":" + c.fields + ",\"error\":\"not a Sun Raster file\"}\n");
  }
}

}  // namespace
