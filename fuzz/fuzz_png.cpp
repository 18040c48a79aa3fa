// SPDX-License-Identifier: MIT
// The tool's PNG reader (open_png, through libpng with the tool's limits)
// over any file.
//
// Input bytes:
//   0    bit 0: ConvertOptions::allow_truncated; bit 1: chunk CRCs are
//        rewritten to match (so that mutations reach past libpng's checks);
//        bit 2: the payload of the first run of IDAT chunks is raw scanline
//        data, deflated here into one IDAT chunk (CRCs rewritten too);
//        bit 3: the file is also read through a pipe (no size to check
//        against); bits 4-5: max_memory 64 KiB, 1, 4 or 16 MiB;
//        bit 6: the round trip goes through PAM instead of PNG
//   1-   the file
// Checks: the heap never holds more than a fixed 8 MiB plus 32 bytes per
// byte of image data the file inflates to (plus max_memory for an
// interlaced image let through cut short, and the input read ahead for a
// stream);
// every byte of every row is readable; a failure says what failed; indices
// of a palette image read whole are inside its palette unless let through
// (and then named in the damage); without allow_truncated there is no
// damage; stream and memory file agree; an image read whole is written and
// read back with the same pixels.
#include <string.h>
#include <zlib.h>

#include <algorithm>

#include <tsraster/filter.h>
#include "fuzz/fuzz_support.h"
#include "fuzz/tool_fuzz.h"
#include "tests/support/hostile_inputs.h"

using tsras_tool::ConvertOptions;
using tsras_tool::Format;
using tsras_tool::Kind;
using tsras_tool::Source;

namespace {

constexpr uint64_t kFixedBytes = uint64_t{8} << 20;
constexpr uint64_t kPerImageByte = 32;
constexpr uint64_t kRoundTripPixels = uint64_t{1} << 18;
constexpr uint64_t kMemoryLimits[4] = {uint64_t{64} << 10, uint64_t{1} << 20, uint64_t{4} << 20, uint64_t{16} << 20};

using Bytes = std::vector<uint8_t>;

uint32_t be32(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }
using tstest::put_chunk;

// The file with its chunks' CRCs rewritten and, when `deflate_idat`, the
// first run of IDAT chunks replaced by one holding their payloads deflated.
// A chunk cut by the end of the input is kept as it is.
Bytes rebuild(const Bytes& in, bool deflate_idat) {
  Bytes out(in.begin(), in.begin() + long(std::min<size_t>(8, in.size())));
  size_t at = 8;
  bool deflated = false;
  while (at + 8 <= in.size()) {
    const uint32_t length = be32(&in[at]);
    if (length > in.size() - at - 8 || in.size() - at - 8 - length < 4) break;
    const uint8_t* type = &in[at + 4];
    if (deflate_idat && !deflated && memcmp(type, "IDAT", 4) == 0) {
      Bytes raw;
      while (at + 12 <= in.size() && memcmp(&in[at + 4], "IDAT", 4) == 0) {
        const uint32_t n = be32(&in[at]);
        if (n > in.size() - at - 12) break;
        raw.insert(raw.end(), &in[at + 8], &in[at + 8] + n);
        at += 12 + size_t{n};
      }
      Bytes packed(compressBound(uLong(raw.size())));
      uLongf packed_size = uLongf(packed.size());
      compress2(packed.data(), &packed_size, raw.data(), uLong(raw.size()), 6);
      put_chunk(out, reinterpret_cast<const uint8_t*>("IDAT"), packed.data(), packed_size);
      deflated = true;
      continue;
    }
    put_chunk(out, type, &in[at + 8], length);
    at += 12 + size_t{length};
  }
  out.insert(out.end(), in.begin() + long(std::min(at, in.size())), in.end());
  return out;
}

// Bytes the IDAT chunks of `file` inflate to, as one stream (at most `cap`).
uint64_t inflated_size(const Bytes& file, uint64_t cap) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return 0;
  Bytes out(64 * 1024);
  uint64_t made = 0;
  size_t at = 8;
  bool ended = false;
  while (!ended && at + 8 <= file.size() && made < cap) {
    const uint32_t length = be32(&file[at]);
    const size_t available = std::min<size_t>(length, file.size() - at - 8);
    if (memcmp(&file[at + 4], "IDAT", 4) == 0) {
      z.next_in = const_cast<uint8_t*>(&file[at + 8]);
      z.avail_in = uInt(available);
      while (z.avail_in > 0 && made < cap) {
        z.next_out = out.data();
        z.avail_out = uInt(out.size());
        const int result = inflate(&z, Z_NO_FLUSH);
        made += out.size() - z.avail_out;
        if (result != Z_OK) {
          ended = true;
          break;
        }
      }
    }
    if (available < length) break;
    at += 12 + size_t{length};
  }
  inflateEnd(&z);
  return made;
}

bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

struct Pass {
  tsraster::Status status;
  bool opened = false;
  bool complete = false;
  uint32_t rows = 0;
  std::string damage;
  tsras_tool::Layout layout;
  bool index_past = false;  // a delivered index at or past the palette's size
};

// With allow_truncated the rows past the data are zeros for as many rows as
// the header names: past `byte_cap` bytes of rows, more of them are no news.
Pass read_through(const std::string& path, const ConvertOptions& options, uint64_t byte_cap) {
  Pass pass;
  auto source = tsras_tool::open_png(path, options);
  if (!source.ok()) {
    pass.status = source.status();
    return pass;
  }
  pass.opened = true;
  Source& from = *source.value();
  pass.layout = from.layout();
  const tsras_tool::Layout& layout = pass.layout;
  for (uint32_t y = 0; y < layout.height; ++y) {
    if (uint64_t{y} * layout.row_bytes() > byte_cap) return pass;
    const uint8_t* row = nullptr;
    pass.status = from.next_row(&row);
    if (!pass.status.ok()) return pass;
    tsfuzz::touch(row, layout.row_bytes());
    if (layout.kind == Kind::Palette && !pass.index_past) {
      for (uint32_t x = 0; x < layout.width; ++x) {
        const size_t bit = size_t{x} * layout.bits;
        const uint32_t index = (uint32_t{row[bit / 8]} >> (8 - layout.bits - bit % 8)) & ((1u << layout.bits) - 1);
        if (index >= layout.palette.size()) pass.index_past = true;
      }
    }
    ++pass.rows;
  }
  pass.complete = true;
  pass.damage = from.damage();
  return pass;
}

void check_failure(const tsraster::Status& status) {
  const std::string& m = status.message();
  FUZZ_CHECK(!m.empty(), "a failure without a message");
  FUZZ_CHECK(contains(m, "PNG: ") || contains(m, "truncated pixel data: ") || contains(m, "cannot read") ||
                 contains(m, "out of memory") || contains(m, "does not fit in memory"),
             m);
}

void check_pass(const Pass& pass, const ConvertOptions& options) {
  if (!pass.status.ok()) {
    check_failure(pass.status);
    return;
  }
  // The damage report comes after the last row.
  if (!pass.complete) return;
  if (!options.allow_truncated) {
    FUZZ_CHECK(pass.damage.empty(), pass.damage);
    FUZZ_CHECK(!pass.index_past, "an index past the palette delivered without complaint");
  } else if (pass.index_past) {
    FUZZ_CHECK(contains(pass.damage, "palette index"), "indices past the palette, damage: " + pass.damage);
    FUZZ_CHECK(!pass.layout.indices_bounded, "indices past a palette the layout calls bounded");
  }
  if (!pass.damage.empty())
    FUZZ_CHECK(contains(pass.damage, "truncated pixel data: ") || contains(pass.damage, "palette index"), pass.damage);
}

// The heap's peak since heap_reset(), under a sanitizer that reports it.
void check_heap(uint64_t bound) {
  if (tsfuzz::heap_tracked())
    FUZZ_CHECK(tsfuzz::heap_peak() <= bound, tsfuzz::have_want(int64_t(tsfuzz::heap_peak()), int64_t(bound)));
}

// The same bytes as a stream: its own checks, and the rows and damage of
// the memory file when both read whole.
void check_stream(const Bytes& file, const ConvertOptions& options, uint64_t byte_cap, uint64_t bound,
                  const Pass& pass) {
  tsfuzz::heap_reset();
  Pass streamed;
  {
    tsfuzz::PipeFeed feed(file);
    streamed = read_through(feed.path(), options, byte_cap);
  }
  // A stream's image data is read ahead to be measured: the input once more.
  check_heap(bound + file.size());
  check_pass(streamed, options);
  if (pass.complete && streamed.complete)
    FUZZ_CHECK(streamed.rows == pass.rows && streamed.damage == pass.damage, streamed.damage + " / " + pass.damage);
}

// An image read whole goes out through the tool's writer and back with the
// same pixels.
void check_round_trip(const std::string& path, const ConvertOptions& options, Format round_trip, const Pass& pass) {
  tsfuzz::Decoded want;
  {
    auto source = tsras_tool::open_png(path, options);
    FUZZ_CHECK(source.ok(), source.status().message());
    tsraster::Status status = tsfuzz::decode(source.value().get(), &want);
    FUZZ_CHECK(status.ok(), status.message());
    FUZZ_CHECK(want.damage == pass.damage, want.damage);
  }
  const std::string out_path = tsfuzz::scratch_dir() + (round_trip == Format::Png ? "/png-out.png" : "/png-out.pam");
  {
    auto source = tsras_tool::open_png(path, options);
    FUZZ_CHECK(source.ok(), source.status().message());
    const tsraster::Status status = tsfuzz::write_through(source.value().get(), round_trip, out_path);
    FUZZ_CHECK(status.ok(), status.message());
  }
  tsfuzz::check_reads_back(want, round_trip, out_path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tsfuzz::Options bytes(data, size);
  const uint8_t mode = bytes.u8();
  Bytes file(bytes.rest(), bytes.rest() + bytes.rest_size());
  if (mode & 6) file = rebuild(file, mode & 4);
  ConvertOptions options;
  options.allow_truncated = mode & 1;
  options.max_memory = kMemoryLimits[(mode >> 4) & 3];
  const bool through_pipe = mode & 8;
  const Format round_trip = (mode & 64) ? Format::Pam : Format::Png;

  const bool interlaced = file.size() > 28 && file[28] != 0;
  const uint64_t image_bytes = inflated_size(file, uint64_t{1} << 30);
  uint64_t bound = kFixedBytes + kPerImageByte * image_bytes;
  if (interlaced && options.allow_truncated) bound += options.max_memory;
  const uint64_t byte_cap = options.allow_truncated ? (uint64_t{4} << 20) + 4 * image_bytes : UINT64_MAX;

  static tsfuzz::MemoryFile memory;
  memory.set(file.data(), file.size());
  tsfuzz::heap_reset();
  const Pass pass = read_through(memory.path(), options, byte_cap);
  check_heap(bound);
  check_pass(pass, options);
  if (through_pipe) check_stream(file, options, byte_cap, bound, pass);

  const uint64_t pixels = uint64_t{pass.layout.width} * pass.layout.height;
  if (!pass.complete || pixels == 0 || pixels > kRoundTripPixels) return 0;
  check_round_trip(memory.path(), options, round_trip, pass);
  return 0;
}
