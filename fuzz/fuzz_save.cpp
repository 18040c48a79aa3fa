// SPDX-License-Identifier: MIT
// fltSave of a fuzzed prepared image into an in-memory file.
//
// Input bytes:
//   0    bits 0-2: bits_per_pixel, from {1, 4, 8, 24, 32, 16, 2, 8};
//        bit 3: row_order 2 (bottom row first); bits 4-6: prepare leaves the
//        image, the row buffer, the palette block slot empty
//   1    bits 0-1: the width: as bytes 2-3, 65536 more (refused), negative, or below 64;
//        bits 2-3: the image height: byte 4 below 16, bytes 4-5, negative, 0;
//        bit 4: the request's bitmap height is the image height plus byte 6
//        (signed); bits 5-7: prepare's result, from {1, 2, 0, -1, 5, 1, 1, 1}
//   2-3  width; 4-5 height; 6 bitmap height difference
//   7-8  color_count, signed 16-bit
//   9-10 the fetch call that refuses (65535: none); 11: what it returns, from
//        {0, -1, 2, -5}
//   12-  palette entries (4 bytes each, as many as the count asks), then the
//        bytes that rows are cut from, over and over
//
// The palette block and the row buffer are allocated at exactly the size the
// interface promises, so a read past either is caught. Fetching stops the
// save (the brake) once 64 KiB of rows have been handed out.
// Checks: the result is the one the options and callbacks make; release is
// called exactly once, last, after any prepare; on FLT_OK the file is header,
// colormap and rows byte for byte, 32 + 3n + rows x padded row length long;
// after a failure it is a prefix of that made of whole 32768-byte chunks;
// every handle closed and every block freed.
#include <string.h>

#include <algorithm>
#include <memory>
#include <vector>

#include <tsraster/filter.h>
#include <tsraster/sunras.h>
#include "sunras/codec.h"
#include "fuzz/fuzz_support.h"
#include "tests/support/recording_kernel.h"

using tstest::Op;

namespace {

constexpr int32_t kDepths[8] = {1, 4, 8, 24, 32, 16, 2, 8};
constexpr int32_t kPrepareResults[8] = {1, 2, 0, -1, 5, 1, 1, 1};
constexpr int32_t kFetchResults[4] = {0, -1, 2, -5};
constexpr uint64_t kBrakeBytes = 1 << 16;
constexpr int32_t kBrakeResult = 4343;

struct Save {
  tstest::RecordingKernel* kernel = nullptr;
  BitmapRecord* bitmap = nullptr;
  int32_t depth = 0;
  uint32_t* request_flags = nullptr;
  // What prepare hands out.
  BitmapRecord image{};
  std::unique_ptr<uint8_t[]> row_buffer;  // new[] of 0 still gives an address
  std::vector<uint8_t> palette_block;
  bool give_image = true, give_rows = true, give_palette = true;
  int32_t prepare_result = 1;
  // Fetching.
  size_t row_length = 0;
  const uint8_t* pool = nullptr;
  size_t pool_size = 0;
  int fail_call = -1;
  int32_t fail_value = 0;
  int fetches = 0;
  uint64_t bytes = 0;
  std::vector<int32_t> fetched;
  std::vector<uint8_t> rows_out;  // the rows as handed out, in fetch order
  // Slots and calls.
  BitmapRecord** image_slot = nullptr;
  uint8_t** row_slot = nullptr;
  PaletteBlock** palette_slot = nullptr;
  int prepares = 0, releases = 0;
  bool release_last = false;
};

thread_local Save* t_save = nullptr;

int32_t TS_CALL prepare(BitmapRecord* bitmap, BitmapRecord** image, int32_t depth, uint32_t* flags,
                        uint8_t** row_buffer, int32_t row_count, uintptr_t aux_a, uintptr_t aux_b,
                        PaletteBlock** palette) {
  Save& s = *t_save;
  ++s.prepares;
  FUZZ_CHECK(s.prepares == 1, "prepare called twice");
  FUZZ_CHECK(bitmap == s.bitmap && depth == s.depth && flags == s.request_flags && row_count == 1 &&
                 aux_a == 0xA1 && aux_b == 0xB2,
             "prepare arguments");
  FUZZ_CHECK(*image == nullptr && *row_buffer == nullptr && *palette == nullptr, "slots start out null");
  const bool deep = depth == 24 || depth == 32;
  FUZZ_CHECK(((*flags & SAVE_FLAG_DEEP) != 0) == deep, "deep flag before prepare");
  s.image_slot = image;
  s.row_slot = row_buffer;
  s.palette_slot = palette;
  if (s.give_image) *image = &s.image;
  if (s.give_rows) *row_buffer = s.row_buffer.get();
  if (s.give_palette) *palette = reinterpret_cast<PaletteBlock*>(s.palette_block.data());
  return s.prepare_result;
}

int32_t TS_CALL fetch(BitmapRecord* bitmap, BitmapRecord* image, uint8_t* row_buffer, int32_t row, int32_t row_count,
                      uint32_t, uintptr_t aux_a, uintptr_t aux_b, PaletteBlock* palette) {
  Save& s = *t_save;
  FUZZ_CHECK(s.releases == 0, "fetch after release");
  FUZZ_CHECK(bitmap == s.bitmap && image == *s.image_slot && row_buffer == *s.row_slot &&
                 palette == *s.palette_slot && row_count == 1 && aux_a == 0xA1 && aux_b == 0xB2,
             "fetch arguments");
  s.fetched.push_back(row);
  const int call = s.fetches++;
  if (call == s.fail_call) return s.fail_value;
  if (s.bytes >= kBrakeBytes) return kBrakeResult;
  for (size_t i = 0; i < s.row_length; ++i) {
    const uint64_t at = uint64_t(uint32_t(row)) * s.row_length + i;
    row_buffer[i] = s.pool_size ? uint8_t(s.pool[at % s.pool_size] + row) : uint8_t(at * 131 + 7);
  }
  s.rows_out.insert(s.rows_out.end(), row_buffer, row_buffer + s.row_length);
  s.bytes += s.row_length;
  return FLT_OK;
}

int32_t TS_CALL release(BitmapRecord* bitmap, BitmapRecord** image, uint32_t* flags, uint8_t** row_buffer,
                        PaletteBlock** palette) {
  Save& s = *t_save;
  ++s.releases;
  FUZZ_CHECK(bitmap == s.bitmap && image == s.image_slot && row_buffer == s.row_slot && palette == s.palette_slot &&
                 flags == s.request_flags,
             "release gets the slots prepare filled");
  FUZZ_CHECK(s.kernel->open_handles() == 0 && s.kernel->live_blocks() == 0, "release before the file and buffer");
  return 0;
}

bool writable_depth(int32_t depth) { return depth == 1 || depth == 4 || depth == 8 || depth == 24 || depth == 32; }
// Whole bytes of width x depth bits, rounded up to an even count.
uint64_t stored_row_bytes(int32_t depth, int32_t width) {
  const uint64_t bytes = (uint64_t(width) * uint64_t(depth) + 7) / 8;
  return bytes + bytes % 2;
}

void put_be32(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(v >> shift));
}

// The option bytes 0-11, decoded.
struct Choices {
  uint8_t a = 0;
  int32_t depth = 0;
  bool downward = false;
  int32_t width = 0;
  int32_t height = 0;
  int32_t bitmap_height = 0;
  int32_t prepare_result = 1;
  int16_t colors_option = 0;
  bool mapped = false;
  size_t entries = 0;
  uint16_t fail_call = 0;
  int32_t fail_value = 0;
};

Choices read_choices(tsfuzz::Options* options) {
  Choices c;
  c.a = options->u8();
  const uint8_t b = options->u8();
  const uint16_t width_bytes = options->u16();
  const uint16_t height_bytes = options->u16();
  const int8_t bitmap_delta = static_cast<int8_t>(options->u8());
  c.colors_option = options->s16();
  c.fail_call = options->u16();
  c.fail_value = kFetchResults[options->u8() % 4];

  c.depth = kDepths[c.a & 7];
  c.downward = c.a & 8;
  c.width = width_bytes;
  switch (b & 3) {
    case 1: c.width = 65536 + width_bytes; break;
    case 2: c.width = -1 - width_bytes; break;
    case 3: c.width = width_bytes % 64; break;
    default: break;
  }
  c.height = height_bytes >> 8 & 15;
  switch (b >> 2 & 3) {
    case 1: c.height = height_bytes; break;
    case 2: c.height = -1 - height_bytes; break;
    case 3: c.height = 0; break;
    default: break;
  }
  c.bitmap_height = (b & 0x10) ? c.height + bitmap_delta : c.height;
  c.prepare_result = kPrepareResults[b >> 5 & 7];
  c.mapped = c.depth <= 8;
  c.entries = size_t(std::clamp<int32_t>(c.colors_option, 0, 256));
  return c;
}

// What prepare hands out and fetch cuts rows from: the image, a row buffer
// and a palette block of exactly their promised sizes, the palette entries
// and the pool from the bytes past the options.
void set_up_save(const Choices& c, const tsfuzz::Options& options, Save* s) {
  s->depth = c.depth;
  s->image.width = c.width;
  s->image.height = c.height;
  s->image.color_count = c.colors_option;
  s->give_image = !(c.a & 0x10);
  s->give_rows = !(c.a & 0x20);
  s->give_palette = !(c.a & 0x40);
  s->prepare_result = c.prepare_result;
  const bool valid_width = c.width >= 0;
  s->row_length = valid_width ? size_t(stored_row_bytes(c.depth, c.width)) : 0;
  const size_t row_buffer_size = valid_width ? s->row_length : 16;
  s->row_buffer.reset(new uint8_t[row_buffer_size]);
  memset(s->row_buffer.get(), 0x77, row_buffer_size);
  // The palette block holds the 8-byte head and the entries the count asks for.
  s->palette_block.assign(8 + 4 * c.entries, 0);
  const size_t palette_bytes = std::min(4 * c.entries, options.rest_size());
  if (palette_bytes != 0) memcpy(s->palette_block.data() + 8, options.rest(), palette_bytes);
  s->pool = options.rest() + palette_bytes;
  s->pool_size = options.rest_size() - palette_bytes;
  s->fail_call = c.fail_call == 0xFFFF ? -1 : c.fail_call;
  s->fail_value = c.fail_value;
}

// The checks of a save that ends before it writes: a depth it refuses,
// prepare's refusal, an image it cannot describe. True when one of them
// decided the save.
bool check_early_end(const Choices& c, const Save& s, int32_t result, uint32_t flags, uint32_t host_flags,
                     const tstest::RecordingKernel& kernel) {
  if (!writable_depth(c.depth)) {
    FUZZ_CHECK(result == FLT_ERR_BITS_PER_PIXEL, tsfuzz::have_want(result, FLT_ERR_BITS_PER_PIXEL));
    FUZZ_CHECK(s.prepares == 0 && s.releases == 0 && kernel.calls().empty(), "nothing called");
    FUZZ_CHECK(flags == host_flags, "flags changed");
    return true;
  }
  FUZZ_CHECK(s.prepares == 1 && s.releases == 1, "prepare and release once each");
  const bool deep = c.depth == 24 || c.depth == 32;
  FUZZ_CHECK(flags == (host_flags | (deep ? SAVE_FLAG_DEEP : 0u)), "flags after the save");
  if (c.prepare_result < 1) {
    FUZZ_CHECK(result == c.prepare_result, tsfuzz::have_want(result, c.prepare_result));
    FUZZ_CHECK(kernel.calls().empty() && s.fetches == 0, "nothing but prepare and release");
    return true;
  }
  const bool describable = s.give_image && s.give_rows && !(c.mapped && c.colors_option > 0 && !s.give_palette) &&
                           c.width >= 0 && c.height >= 0 && c.bitmap_height >= 0 && c.width <= 65535 &&
                           c.height <= 65535;
  if (!describable) {
    FUZZ_CHECK(result == FLT_FAILURE, tsfuzz::have_want(result, FLT_FAILURE));
    FUZZ_CHECK(kernel.calls().empty() && !kernel.has_file("out.ras"), "no file for an image that cannot be saved");
    return true;
  }
  return false;
}

// Rows in the order the bitmap asks; the result from the first refusal.
void check_fetches(const Choices& c, const Save& s, int32_t result) {
  const int64_t rows = c.bitmap_height;
  for (size_t i = 0; i < s.fetched.size(); ++i) {
    const int64_t want_row = c.downward ? rows - 1 - int64_t(i) : int64_t(i);
    FUZZ_CHECK(s.fetched[i] == want_row, "fetch " + std::to_string(i) + ": " + tsfuzz::have_want(s.fetched[i], want_row));
  }
  int32_t want = FLT_OK;
  int64_t want_fetches = rows;
  const int64_t by_brake = s.row_length == 0 ? INT64_MAX : int64_t((kBrakeBytes + s.row_length - 1) / s.row_length);
  if (s.fail_call >= 0 && s.fail_call < rows && s.fail_call <= by_brake) {
    want = s.fail_value;
    want_fetches = s.fail_call + 1;
  } else if (by_brake < rows) {
    want = kBrakeResult;
    want_fetches = by_brake + 1;
  } else if (rows == 0) {
    want = c.prepare_result;  // 1 when it was 1; a larger value when no row replaced it
  }
  FUZZ_CHECK(result == want, tsfuzz::have_want(result, want));
  FUZZ_CHECK(int64_t(s.fetched.size()) == want_fetches, tsfuzz::have_want(long(s.fetched.size()), want_fetches));
}

// The file: header, colormap, the rows as handed out.
std::vector<uint8_t> expected_file(const Choices& c, const Save& s) {
  const size_t n = c.mapped ? c.entries : 0;
  std::vector<uint8_t> expected;
  put_be32(expected, sunras::RAS_MAGIC);
  put_be32(expected, uint32_t(c.width) & 0xFFFF);
  put_be32(expected, uint32_t(c.height) & 0xFFFF);
  put_be32(expected, uint32_t(c.depth));
  const uint64_t length = uint64_t(s.row_length) * uint64_t(c.height);
  put_be32(expected, length > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(length));
  put_be32(expected, sunras::RT_STANDARD);
  put_be32(expected, n != 0 ? sunras::RMT_EQUAL_RGB : sunras::RMT_NONE);
  put_be32(expected, uint32_t(3 * n));
  for (int plane = 0; plane < 3; ++plane)
    for (size_t i = 0; i < n; ++i) {
      const uint8_t* entry = s.palette_block.data() + 8 + 4 * i;  // blue, green, red, spare
      expected.push_back(entry[2 - plane]);
    }
  expected.insert(expected.end(), s.rows_out.begin(), s.rows_out.end());
  return expected;
}

// The file as written: whole on FLT_OK, else a prefix of whole chunks; every
// write but the last one whole chunk.
void check_file(const Choices& c, const Save& s, int32_t result, const tstest::RecordingKernel& kernel) {
  const size_t n = c.mapped ? c.entries : 0;
  const int64_t rows = c.bitmap_height;
  const std::vector<uint8_t> expected = expected_file(c, s);
  FUZZ_CHECK(kernel.has_file("out.ras"), "file created");
  const std::vector<uint8_t>& file = kernel.file("out.ras");
  if (result == FLT_OK) {
    FUZZ_CHECK(file.size() == 32 + 3 * n + size_t(rows) * s.row_length,
               "file size: " + tsfuzz::have_want(long(file.size()), long(32 + 3 * n + size_t(rows) * s.row_length)));
    FUZZ_CHECK(file == expected, "file bytes");
  } else {
    FUZZ_CHECK(file.size() % sunras::SAVE_BUFFER_SIZE == 0, "only whole chunks before a failure");
    FUZZ_CHECK(file.size() <= expected.size() && std::equal(file.begin(), file.end(), expected.begin()),
               "the file is not a prefix of the rows handed out");
  }
  const auto& calls = kernel.calls();
  int writes = kernel.count(Op::Write), seen = 0;
  for (const auto& call : calls)
    if (call.op == Op::Write && ++seen < writes) FUZZ_CHECK(call.b == sunras::SAVE_BUFFER_SIZE, "a chunk of 32768 bytes");
}

// The host's side of the save: the bitmap, the request (its unused bytes
// marked) and the callbacks' state; returns fltSave's result.
int32_t run_save(const Choices& c, const tsfuzz::Options& options, uint32_t host_flags, BitmapRecord* bitmap,
                 SaveRequest* request, Save* s) {
  bitmap->height = c.bitmap_height;
  bitmap->row_order = c.downward ? BITMAP_ROW_ORDER_BOTTOM_UP : BITMAP_ROW_ORDER_TOP_DOWN;
  bitmap->width = 99999;  // not the saver's to read
  memset(request, 0xEE, sizeof *request);

  s->bitmap = bitmap;
  s->request_flags = &request->flags;
  set_up_save(c, options, s);
  t_save = s;

  request->file_name = "out.ras";
  request->bitmap = bitmap;
  request->bits_per_pixel = c.depth;
  request->flags = host_flags;
  request->aux_a = 0xA1;
  request->aux_b = 0xB2;
  request->prepare = prepare;
  request->release = release;
  request->fetch_row = fetch;
  const int32_t result = fltSave(request);
  t_save = nullptr;
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tsfuzz::Options options(data, size);
  const Choices c = read_choices(&options);

  tstest::RecordingKernel kernel;
  BitmapRecord bitmap{};
  const uint32_t host_flags = 0x20;
  SaveRequest request;
  Save s;
  s.kernel = &kernel;
  const int32_t result = run_save(c, options, host_flags, &bitmap, &request, &s);

  FUZZ_CHECK(kernel.open_handles() == 0, "a file left open");
  FUZZ_CHECK(kernel.live_blocks() == 0, "a block not freed");
  FUZZ_CHECK(kernel.misuse().empty(), kernel.misuse().empty() ? "" : kernel.misuse().front());
  if (check_early_end(c, s, result, request.flags, host_flags, kernel)) return 0;
  check_fetches(c, s, result);
  check_file(c, s, result, kernel);
  return 0;
}
