// SPDX-License-Identifier: MIT
// The tool's netpbm reader (open_pnm) over any file: P1 to P7, comments,
// every maxval (samples above it refused), PAM tuple types, headers that
// claim more than the file holds.
//
// Input bytes:
//   0    bit 0: ConvertOptions::allow_truncated; bit 1: the file arrives
//        through a pipe (a stream without a size) as well as from memory;
//        bit 2: the round trip goes through PNG instead of PAM
//   1-   the file
// Checks: the heap never holds more than a fixed 4 MiB plus 8 bytes per input
// byte (under a sanitizer); every byte of every row is readable; a failure
// says what failed; without allow_truncated a whole read reports no damage,
// with it a cut is reported as rows missing; the stream and the memory file
// read alike; and an image read whole is written by the tool's own writer and
// read back with the same pixels.
#include <string.h>

#include <tsraster/filter.h>
#include "fuzz/fuzz_support.h"
#include "fuzz/tool_fuzz.h"

using tsras_tool::ConvertOptions;
using tsras_tool::Source;
using tsras_tool::Format;

namespace {

constexpr uint64_t kFixedBytes = uint64_t{4} << 20;
constexpr uint64_t kPerInputByte = 8;
// Images of up to this many pixels are also decoded whole and round-tripped.
constexpr uint64_t kRoundTripPixels = uint64_t{1} << 18;

bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// Opens and reads every row (touching each byte), as far as the reader lets.
struct Pass {
  tsraster::Status status;    // of the open, or of the row that failed
  bool opened = false;
  uint32_t rows = 0;       // delivered
  bool complete = false;   // every row delivered
  std::string damage;
  tsras_tool::Layout layout;
};

Pass read_through(const std::string& path, const ConvertOptions& options, uint64_t row_cap) {
  Pass pass;
  auto source = tsras_tool::open_pnm(path, options);
  if (!source.ok()) {
    pass.status = source.status();
    return pass;
  }
  pass.opened = true;
  Source& from = *source.value();
  pass.layout = from.layout();
  const uint64_t rows = pass.layout.row_bytes() == 0 ? 0 : pass.layout.height;
  for (uint64_t y = 0; y < rows && y < row_cap; ++y) {
    const uint8_t* row = nullptr;
    pass.status = from.next_row(&row);
    if (!pass.status.ok()) return pass;
    tsfuzz::touch(row, pass.layout.row_bytes());
    ++pass.rows;
  }
  pass.complete = rows <= row_cap;
  if (pass.complete) pass.damage = from.damage();
  return pass;
}

void check_failure(const tsraster::Status& status) {
  const std::string& m = status.message();
  FUZZ_CHECK(!m.empty(), "a failure without a message");
  FUZZ_CHECK(contains(m, "netpbm: ") || contains(m, "truncated pixel data: ") || contains(m, "cannot read"), m);
}

// The heap's peak since heap_reset(), under a sanitizer that reports it: at
// most a fixed amount plus so much an input byte.
void check_heap(size_t file_size) {
  if (!tsfuzz::heap_tracked()) return;
  const uint64_t bound = kFixedBytes + kPerInputByte * file_size;
  FUZZ_CHECK(tsfuzz::heap_peak() <= bound, tsfuzz::have_want(int64_t(tsfuzz::heap_peak()), int64_t(bound)));
}

// A failure says what failed; a whole read reports damage only as rows
// missing, and only with allow_truncated.
void check_pass(const Pass& pass, const ConvertOptions& options) {
  if (!pass.status.ok()) check_failure(pass.status);
  if (pass.complete && pass.status.ok()) {
    if (!options.allow_truncated) FUZZ_CHECK(pass.damage.empty(), pass.damage);
    if (!pass.damage.empty()) FUZZ_CHECK(contains(pass.damage, "truncated pixel data: "), pass.damage);
  }
}

// The same bytes as a stream: the same outcome, row for row.
void check_stream(const std::vector<uint8_t>& file, const ConvertOptions& options, uint64_t row_cap,
                  const Pass& pass) {
  tsfuzz::heap_reset();
  Pass streamed;
  {
    tsfuzz::PipeFeed feed(file);
    streamed = read_through(feed.path(), options, row_cap);
  }
  check_heap(file.size());
  // A regular file cut short is refused before its first row, a stream at
  // the row it lacks, or at a sample above maxval in a row before it; the
  // rows before that are the same.
  const bool sample_first = pass.rows == 0 && contains(pass.status.message(), "truncated pixel data: ") &&
                            contains(streamed.status.message(), " is above maxval ");
  FUZZ_CHECK(streamed.opened == pass.opened && (streamed.status.message() == pass.status.message() || sample_first),
             "stream: " + streamed.status.message() + "; file: " + pass.status.message());
  if (pass.status.ok()) FUZZ_CHECK(streamed.rows == pass.rows && streamed.damage == pass.damage, streamed.damage);
}

// An image read whole goes out through the tool's writer and back with the
// same pixels.
void check_round_trip(const std::string& path, const ConvertOptions& options, Format round_trip, const Pass& pass) {
  tsfuzz::Decoded want;
  {
    auto source = tsras_tool::open_pnm(path, options);
    FUZZ_CHECK(source.ok(), source.status().message());
    tsraster::Status status = tsfuzz::decode(source.value().get(), &want);
    FUZZ_CHECK(status.ok(), status.message());
  }
  const std::string out_path = tsfuzz::scratch_dir() + (round_trip == Format::Png ? "/pnm-out.png" : "/pnm-out.pam");
  {
    auto source = tsras_tool::open_pnm(path, options);
    FUZZ_CHECK(source.ok(), source.status().message());
    const tsraster::Status status = tsfuzz::write_through(source.value().get(), round_trip, out_path);
    // PNG holds at most 10^6 pixels a row (libpng's limit); PAM holds anything.
    if (!status.ok() && round_trip == Format::Png && pass.layout.width > 1000000) return;
    FUZZ_CHECK(status.ok(), status.message());
  }
  tsfuzz::check_reads_back(want, round_trip, out_path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tsfuzz::Options bytes(data, size);
  const uint8_t mode = bytes.u8();
  const std::vector<uint8_t> file(bytes.rest(), bytes.rest() + bytes.rest_size());
  ConvertOptions options;
  options.allow_truncated = mode & 1;
  const bool through_pipe = mode & 2;
  const Format round_trip = (mode & 4) ? Format::Png : Format::Pam;

  static tsfuzz::MemoryFile memory;
  memory.set(file.data(), file.size());
  // With allow_truncated, rows past the data are zeros for as many rows as
  // the header names; past what any byte of the input could stand for, one
  // more is no news.
  const uint64_t row_cap = options.allow_truncated ? file.size() + 64 : UINT64_MAX;

  tsfuzz::heap_reset();
  const Pass pass = read_through(memory.path(), options, row_cap);
  check_heap(file.size());
  check_pass(pass, options);
  if (through_pipe) check_stream(file, options, row_cap, pass);

  const uint64_t pixels = uint64_t{pass.layout.width} * pass.layout.height;
  if (!pass.complete || !pass.status.ok() || pixels == 0 || pixels > kRoundTripPixels) return 0;
  check_round_trip(memory.path(), options, round_trip, pass);
  return 0;
}
