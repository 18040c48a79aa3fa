// SPDX-License-Identifier: MIT
// fltLoad over an in-memory file, probed first as a host does.
//
// Input bytes:
//   0-1  read_buffer_size, big-endian; the top two bits choose its range:
//        00: 1 to 16 (the low 4 bits + 1), 01: 0 to 16383 (the low 14 bits),
//        10: 65536, 11: -1 - the low 14 bits (refused)
//   2    bit 0: the bitmap is set up already (BITMAP_FLAG_INITIALIZED);
//        bits 1-3: the bitmap's bits_per_pixel, from {8, 1, 4, 16, 24, 32, 2, 0};
//        bit 4: the host fills the file-info record itself, with the width
//        and height of bytes 9 to 12; bit 5: no record; bit 6: a record of
//        another format
//   3-4  the set-up bitmap's width
//   5    the set-up bitmap's height minus the file's, a signed byte
//   6-7  the row whose callback refuses (65535: none)
//   8    what it returns, from {0, -1, 2, -7, 1000}
//   9-12 the host's own width and height, signed 16-bit
//   13-  the file
//
// The row callback touches every byte of every row and compares the row with
// the byte-at-a-time model; once 16 KiB of rows have been delivered it stops
// the load (the brake), which bounds the work of any header.
// Checks: the result is the one the file, the options and the callback make
// (computed here from the file, not from the loader); every pixel read is the
// model's; rows carry the right index and flags; the palette and orders; and
// every handle closed, every block freed.
#include <string.h>

#include <algorithm>
#include <vector>

#include <tsraster/filter.h>
#include <tsraster/kernel.h>
#include <tsraster/sunras.h>
#include "fuzz/fuzz_support.h"
#include "tests/support/recording_kernel.h"
#include "tests/support/reference_reader.h"

using tstest::Call;
using tstest::Op;

namespace {

constexpr uint64_t kBrakeBytes = 1 << 14;
constexpr int32_t kBrakeResult = 4242;
constexpr int32_t kBitmapDepths[8] = {8, 1, 4, 16, 24, 32, 2, 0};
constexpr int32_t kStopValues[5] = {0, -1, 2, -7, 1000};
constexpr int32_t kUntouched = -77;
constexpr uintptr_t kUntouchedHandle = 0xdead;

// The depths with a row length, and that length before the pad byte: whole
// bytes of width x depth bits.
bool readable_depth(int32_t depth) { return depth == 1 || depth == 4 || depth == 8 || depth == 24 || depth == 32; }
uint64_t data_row_bytes(int32_t depth, int32_t width) { return (uint64_t(width) * uint64_t(depth) + 7) / 8; }

uint32_t be16(const std::vector<uint8_t>& file, size_t at) { return uint32_t{file[at]} << 8 | file[at + 1]; }

struct RowCheck {
  tstest::RecordingKernel* kernel;
  FileInfoRecord* info;
  BitmapRecord* bitmap;
  size_t row_length;
  int32_t bitmap_height;  // as the loader will see it after set-up
  int32_t stop_row;
  int32_t stop_value;
  const tstest::ReferenceRows* model;
  size_t reads_checked = 0;
  int32_t rows = 0;
  uint64_t bytes = 0;
  bool buffers_seen = false;
  uint32_t row_buffer_size = 0;
};

// Compares the pixel reads recorded since the last check with the model's,
// then drops the call log so that long loads stay small.
void check_pixel_reads(RowCheck& ctx) {
  const std::vector<Call>& calls = ctx.kernel->calls();
  size_t from = 0;
  if (!ctx.buffers_seen) {
    int allocs = 0;
    for (; from < calls.size(); ++from) {
      if (calls[from].op == Op::Alloc && ++allocs == 2) {
        ctx.row_buffer_size = uint32_t(calls[from].a);
        break;
      }
    }
    if (from == calls.size()) return;
    ctx.buffers_seen = true;
  }
  for (size_t i = from; i < calls.size(); ++i) {
    if (calls[i].op != Op::Read) continue;
    FUZZ_CHECK(ctx.reads_checked < ctx.model->read_results.size(), "more pixel reads than the model's");
    const int64_t want = ctx.model->read_results[ctx.reads_checked++];
    FUZZ_CHECK(calls[i].result == want, "pixel read: " + tsfuzz::have_want(calls[i].result, want));
  }
  ctx.kernel->clear_calls();
}

int32_t TS_CALL on_row(FileInfoRecord* info, BitmapRecord* bitmap, uint8_t* row, uint32_t flags, int32_t index,
                       int32_t count, uintptr_t user_data) {
  auto& ctx = *reinterpret_cast<RowCheck*>(user_data);
  FUZZ_CHECK(info == ctx.info && bitmap == ctx.bitmap && count == 1, "callback arguments");
  FUZZ_CHECK(index == ctx.rows, tsfuzz::have_want(index, ctx.rows));
  uint32_t want_flags = ROW_FLAG_ALWAYS;
  if (index == 0) want_flags |= ROW_FLAG_FIRST;
  if (int64_t{ctx.bitmap_height} - index - 1 == 0) want_flags |= ROW_FLAG_LAST;
  FUZZ_CHECK(flags == want_flags, tsfuzz::have_want(flags, want_flags));
  check_pixel_reads(ctx);
  FUZZ_CHECK(size_t(index) < ctx.model->rows.size(), "a row the model does not deliver");
  const tstest::Bytes& want = ctx.model->rows[size_t(index)];
  // Every byte of the row is read here.
  FUZZ_CHECK(want.size() == ctx.row_length && (ctx.row_length == 0 || memcmp(row, want.data(), ctx.row_length) == 0),
             "row " + std::to_string(index) + " differs from the model");
  ++ctx.rows;
  ctx.bytes += ctx.row_length;
  if (index == ctx.stop_row) return ctx.stop_value;
  if (ctx.bytes >= kBrakeBytes) return kBrakeResult;
  return FLT_OK;
}

// The option bytes 0-12, decoded, and the file after them.
struct Choices {
  int32_t buffer_size = 65536;
  uint8_t mode = 0;
  bool set_up = false;
  int32_t bitmap_depth = 0;
  uint16_t set_up_width = 0;
  int8_t height_delta = 0;
  uint16_t stop_row = 0;
  int32_t stop_value = 0;
  int16_t host_width = 0;
  int16_t host_height = 0;
  std::vector<uint8_t> file;
};

Choices read_choices(tsfuzz::Options* options) {
  Choices c;
  const uint16_t buffer_option = options->u16();
  c.mode = options->u8();
  c.set_up_width = options->u16();
  c.height_delta = static_cast<int8_t>(options->u8());
  c.stop_row = options->u16();
  c.stop_value = kStopValues[options->u8() % 5];
  c.host_width = options->s16();
  c.host_height = options->s16();
  c.file.assign(options->rest(), options->rest() + options->rest_size());
  switch (buffer_option >> 14) {
    case 0: c.buffer_size = 1 + (buffer_option & 15); break;
    case 1: c.buffer_size = buffer_option & 0x3FFF; break;
    case 3: c.buffer_size = -1 - (buffer_option & 0x3FFF); break;
    default: break;
  }
  c.set_up = c.mode & 1;
  c.bitmap_depth = kBitmapDepths[(c.mode >> 1) & 7];
  return c;
}

// Probes the file as a host does, then fills in or spoils the record as the
// mode asks; returns whether the load is handed a record.
bool probe_as_host(const Choices& c, tstest::RecordingKernel* kernel, FileInfoRecord* info) {
  ProbeRequest probe{};
  probe.file = kernel->open_for_test("in.ras");
  probe.file_info = info;
  const bool probed = fltInfo(&probe) == FLT_OK;
  kernel->close_for_test(probe.file);
  if (c.mode & 0x10) {
    if (!probed) info->bits_per_pixel = c.file.size() >= 16 ? int32_t(be16(c.file, 14)) : 8;
    info->format_id = FORMAT_ID_SUN_RASTER;
    info->width = c.host_width;
    info->height = c.host_height;
  }
  const bool have_info = (probed || (c.mode & 0x10)) && !(c.mode & 0x20);
  if (c.mode & 0x40) info->format_id = 54;
  kernel->clear_calls();
  return have_info;
}

// The bitmap as the host hands it over: the fields the load writes hold
// markers; a set-up bitmap has its own width and height.
BitmapRecord host_bitmap(const Choices& c, const FileInfoRecord& info) {
  BitmapRecord bitmap{};
  bitmap.bits_per_pixel = c.bitmap_depth;
  bitmap.color_count = kUntouched;
  bitmap.palette_handle = kUntouchedHandle;
  bitmap.row_order = kUntouched;
  bitmap.color_order = kUntouched;
  if (c.set_up) {
    bitmap.flags = BITMAP_FLAG_INITIALIZED;
    bitmap.width = c.set_up_width;
    bitmap.height = std::max(0, info.height + c.height_delta);
  }
  return bitmap;
}

// What must happen, from the file and the options alone.
struct Expected {
  int32_t result = FLT_OK;
  bool opened = false, orders_set = false, rows_phase = false;
  uint32_t type = 0, map_type = 0, map_length = 0;
  bool rgb_map = false;
  int32_t depth = 0;
  size_t row_length = 0;
  tstest::ReferenceRows model;
  int32_t rows = 0;
};

// The result up to the rows: the checks in their order.
void expect_checks(const Choices& c, const FileInfoRecord& info, bool have_info, Expected* e) {
  const std::vector<uint8_t>& file = c.file;
  e->type = file.size() >= 32 ? be16(file, 22) : 0;
  e->map_type = file.size() >= 32 ? be16(file, 26) : 0;
  e->map_length = file.size() >= 32 ? be16(file, 30) : 0;
  e->rgb_map = e->map_type == sunras::RMT_EQUAL_RGB && e->map_length != 0;
  e->depth = info.bits_per_pixel;
  if (!(c.bitmap_depth == 16 || readable_depth(c.bitmap_depth))) e->result = FLT_ERR_BITS_PER_PIXEL;
  else if (!have_info || info.format_id != FORMAT_ID_SUN_RASTER) e->result = FLT_ERR_FORMAT;
  else {
    e->opened = true;
    if (file.size() < 32) e->result = FLT_ERR_READ;
    else if (e->rgb_map && file.size() < 32 + size_t{e->map_length}) e->result = FLT_ERR_READ;
    else if (!readable_depth(e->depth) || info.width < 0 || info.height < 0) e->result = FLT_ERR_FORMAT;
    else {
      e->orders_set = true;
      if (c.buffer_size <= 0) e->result = FLT_ERR_NO_MEMORY;
      else e->rows_phase = true;
    }
  }
}

// The rows: their length, how many are delivered and the result they make,
// and the model's reads and rows.
void expect_rows(const Choices& c, const FileInfoRecord& info, Expected* e) {
  const uint64_t data_start = 32 + uint64_t{e->map_length};
  const uint64_t unpadded = data_row_bytes(e->depth, info.width);
  const bool encoded = e->type == sunras::RT_BYTE_ENCODED;
  const bool exact = data_start + uint64_t(info.height) * unpadded == c.file.size();
  e->row_length = size_t(encoded || !exact ? unpadded + unpadded % 2 : unpadded);
  // Rows until the callback refuses, the brake stops the load, or the end.
  const int64_t by_brake = e->row_length == 0 ? INT64_MAX : int64_t((kBrakeBytes + e->row_length - 1) / e->row_length);
  e->rows = info.height;
  if (c.stop_row < info.height && int64_t{c.stop_row} + 1 <= by_brake) {
    e->rows = c.stop_row + 1;
    e->result = c.stop_value;
  } else if (by_brake <= info.height) {
    e->rows = int32_t(by_brake);
    e->result = kBrakeResult;
  }
  const tstest::Bytes pixels(c.file.begin() + long(std::min<uint64_t>(data_start, c.file.size())), c.file.end());
  e->model = tstest::reference_rows(pixels, uint32_t(c.buffer_size), e->row_length, e->rows, encoded);
}

// The request as a host makes it, its unused bytes marked; returns
// fltLoad's result.
int32_t run_load(const Choices& c, FileInfoRecord* info, BitmapRecord* bitmap, RowCheck* ctx) {
  LoadRequest request;
  memset(&request, 0xEE, sizeof request);
  request.file_name = "in.ras";
  request.bitmap = bitmap;
  request.row_callback = on_row;
  request.user_data = reinterpret_cast<uintptr_t>(ctx);
  request.read_buffer_size = c.buffer_size;
  request.file_info = info;
  return fltLoad(&request);
}

// The result, the rows and pixel reads, the buffers, and the releases.
void check_load(const Expected& e, int32_t result, RowCheck& ctx, const BitmapRecord& bitmap,
                const FileInfoRecord& info, tstest::RecordingKernel& kernel) {
  FUZZ_CHECK(result == e.result, tsfuzz::have_want(result, e.result));
  FUZZ_CHECK(ctx.rows == e.rows, "rows delivered: " + tsfuzz::have_want(ctx.rows, e.rows));
  if (e.rows_phase) {
    check_pixel_reads(ctx);
    FUZZ_CHECK(ctx.reads_checked == e.model.read_results.size(),
               "pixel reads: " + tsfuzz::have_want(long(ctx.reads_checked), long(e.model.read_results.size())));
    const int64_t wider = std::max<int64_t>(bitmap.width, info.width);
    FUZZ_CHECK(ctx.row_buffer_size == uint64_t(4 * wider + 16), "row buffer of 4 x the wider width + 16");
  }
  FUZZ_CHECK(kernel.open_handles() == 0, "a file left open");
  FUZZ_CHECK(kernel.live_blocks() == 0, "a block not freed");
  FUZZ_CHECK(kernel.misuse().empty(), kernel.misuse().empty() ? "" : kernel.misuse().front());
  if (!e.opened) FUZZ_CHECK(kernel.calls().empty(), "kernel called before the checks passed");
}

// The palette: the colormap's planes, or the synthetic one of the map type.
std::vector<PaletteEntry> want_palette(const Expected& e, const std::vector<uint8_t>& file) {
  std::vector<PaletteEntry> palette;
  const int32_t depth = e.depth;
  if (e.rgb_map) {
    const size_t n = e.map_length / 3;
    for (size_t i = 0; i < std::min<size_t>(n, 256); ++i)
      palette.push_back(PaletteEntry{file[32 + 2 * n + i], file[32 + n + i], file[32 + i], 0});
  } else if (e.map_type == sunras::RMT_RAW) {
    if (depth == 1) palette = {PaletteEntry{2, 1, 0, 0}, PaletteEntry{5, 4, 3, 0}};
    if (depth == 8)
      for (uint8_t k = 0; k < 16; ++k) palette.push_back(PaletteEntry{uint8_t(17 * k), uint8_t(17 * k), uint8_t(17 * k), 0});
  } else {
    if (depth == 1) palette = {PaletteEntry{255, 255, 255, 0}, PaletteEntry{0, 0, 0, 0}};
    if (depth == 8)
      for (int k = 0; k < 256; ++k) palette.push_back(PaletteEntry{uint8_t(k), uint8_t(k), uint8_t(k), 0});
  }
  return palette;
}

// The bitmap after a load that reached set-up: orders, geometry, palette.
void check_bitmap(const Choices& c, const Expected& e, const BitmapRecord& bitmap, const FileInfoRecord& info,
                  tstest::RecordingKernel& kernel) {
  FUZZ_CHECK(bitmap.row_order == BITMAP_ROW_ORDER_TOP_DOWN);
  FUZZ_CHECK(bitmap.color_order == (e.type == sunras::RT_FORMAT_RGB ? BITMAP_COLOR_ORDER_RGB : BITMAP_COLOR_ORDER_BGR));
  if (!c.set_up) {
    FUZZ_CHECK(bitmap.width == info.width && bitmap.height == info.height && bitmap.bits_per_pixel == e.depth,
               "bitmap set up from the record");
  }
  const std::vector<PaletteEntry> palette = want_palette(e, c.file);
  if (palette.empty()) {
    FUZZ_CHECK(bitmap.color_count == kUntouched && bitmap.palette_handle == kUntouchedHandle,
               "palette written without entries");
  } else {
    FUZZ_CHECK(bitmap.color_count == int32_t(palette.size()), tsfuzz::have_want(bitmap.color_count, long(palette.size())));
    const std::vector<PaletteEntry>& have = kernel.palette(bitmap.palette_handle);
    FUZZ_CHECK(have.size() == palette.size() && memcmp(have.data(), palette.data(), 4 * have.size()) == 0,
               "palette entries");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tsfuzz::Options options(data, size);
  const Choices c = read_choices(&options);

  tstest::RecordingKernel kernel;
  kernel.add_file("in.ras", c.file);
  FileInfoRecord info{};
  const bool have_info = probe_as_host(c, &kernel, &info);
  BitmapRecord bitmap = host_bitmap(c, info);

  Expected e;
  expect_checks(c, info, have_info, &e);
  const int32_t bitmap_height = c.set_up ? bitmap.height : info.height;
  if (e.rows_phase) expect_rows(c, info, &e);

  RowCheck ctx{&kernel, &info, &bitmap, e.row_length, bitmap_height, c.stop_row, c.stop_value, &e.model};
  const int32_t result = run_load(c, have_info ? &info : nullptr, &bitmap, &ctx);

  check_load(e, result, ctx, bitmap, info, kernel);
  if (!e.orders_set) {
    FUZZ_CHECK(bitmap.color_count == kUntouched && bitmap.palette_handle == kUntouchedHandle &&
                   bitmap.row_order == kUntouched && bitmap.color_order == kUntouched,
               "bitmap written by a load that stopped before set-up");
    return 0;
  }
  check_bitmap(c, e, bitmap, info, kernel);
  return 0;
}
