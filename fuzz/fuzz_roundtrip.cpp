// SPDX-License-Identifier: MIT
// Save then load: whatever image fltSave writes, fltLoad gives back the same
// rows, size and palette.
//
// Input bytes:
//   0    bits 0-2: depth, from {1, 4, 8, 24, 32} (index modulo 5);
//        bit 3: row_order 2 (rows fetched bottom first)
//   1-2  width, modulo 600;  3: height, modulo 40
//   4-5  colour count, modulo 257 (0 above 8 bits)
//   6-7  the load's read buffer size: 1 + the value modulo 300, or 65536 when
//        the top bit is set
//   8-   palette entries (4 bytes each), then the row bytes, cycled
// Checks: both results FLT_OK; the loaded rows are the saved ones (in file
// order, so reversed for row_order 2), pad bytes included; width, height and
// depth; the palette is the saved one, or with no colours the one the loader
// makes for a file without colormap.
#include <string.h>

#include <algorithm>
#include <vector>

#include <tsraster/filter.h>
#include "fuzz/fuzz_support.h"
#include "tests/support/harness.h"

namespace {

constexpr int32_t kDepths[5] = {1, 4, 8, 24, 32};

// Whole bytes of width x depth bits, rounded up to an even count.
size_t stored_row_length(const tstest::SaveOptions& save) {
  const size_t data_bytes = (size_t(save.width) * size_t(save.depth) + 7) / 8;
  return data_bytes + data_bytes % 2;
}

// The image to save, from the option bytes 0-5 and the bytes past them;
// `buffer_size` takes the load's read buffer size from bytes 6-7.
tstest::SaveOptions read_image(tsfuzz::Options* options, int32_t* buffer_size) {
  const uint8_t mode = options->u8();
  const int32_t depth = kDepths[(mode & 7) % 5];
  const bool downward = mode & 8;
  const int32_t width = options->u16() % 600;
  const int32_t height = options->u8() % 40;
  int32_t colors = options->u16() % 257;
  if (depth > 8) colors = 0;
  const uint16_t buffer_option = options->u16();
  *buffer_size = (buffer_option & 0x8000) ? 65536 : 1 + buffer_option % 300;

  tstest::SaveOptions save;
  save.depth = depth;
  save.width = width;
  save.height = height;
  save.row_order = downward ? BITMAP_ROW_ORDER_BOTTOM_UP : BITMAP_ROW_ORDER_TOP_DOWN;
  save.color_count = colors;
  const uint8_t* rest = options->rest();
  size_t left = options->rest_size();
  for (int32_t i = 0; i < colors; ++i) {
    uint8_t e[3] = {0, 0, 0};
    for (uint8_t& byte : e)
      if (left > 0) byte = *rest++, --left;
    save.palette.push_back(PaletteEntry{e[0], e[1], e[2], 0});
  }
  const size_t row_length = stored_row_length(save);
  for (int32_t r = 0; r < height; ++r) {
    tstest::Bytes row(row_length);
    for (size_t i = 0; i < row_length; ++i) {
      const size_t at = size_t(r) * row_length + i;
      row[i] = left ? uint8_t(rest[at % left] ^ r) : uint8_t(at * 7 + 3);
    }
    save.rows.push_back(std::move(row));
  }
  return save;
}

// The palette the load must give: the saved one, or with no colours the one
// the loader makes for a file without colormap.
void check_palette(const tstest::SaveOptions& save, const tstest::LoadRun& loaded, tstest::RecordingKernel& kernel) {
  std::vector<PaletteEntry> want_palette = save.palette;
  if (save.color_count == 0) {
    if (save.depth == 1) want_palette = {PaletteEntry{255, 255, 255, 0}, PaletteEntry{0, 0, 0, 0}};
    if (save.depth == 8)
      for (int k = 0; k < 256; ++k) want_palette.push_back(PaletteEntry{uint8_t(k), uint8_t(k), uint8_t(k), 0});
  }
  if (want_palette.empty()) {
    FUZZ_CHECK(loaded.bitmap.color_count == tstest::LoadOptions::initial_bitmap().color_count, "palette written without colours");
    return;
  }
  FUZZ_CHECK(loaded.bitmap.color_count == int32_t(want_palette.size()), "colour count");
  const auto& have = kernel.palette(loaded.bitmap.palette_handle);
  FUZZ_CHECK(have.size() == want_palette.size(), "palette size");
  for (size_t i = 0; i < have.size(); ++i)
    FUZZ_CHECK(have[i].red == want_palette[i].red && have[i].green == want_palette[i].green &&
                   have[i].blue == want_palette[i].blue,
               "palette entry " + std::to_string(i));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tsfuzz::Options options(data, size);
  int32_t buffer_size = 0;
  const tstest::SaveOptions save = read_image(&options, &buffer_size);

  tstest::RecordingKernel kernel;
  const tstest::SaveRun saved = tstest::run_save(kernel, save);
  FUZZ_CHECK(saved.result == FLT_OK, "save: " + tsfuzz::have_want(saved.result, FLT_OK));
  const tstest::Bytes file = kernel.file("out.ras");
  FUZZ_CHECK(file.size() == 32 + 3 * size_t(save.color_count) + size_t(save.height) * stored_row_length(save),
             "saved size");

  tstest::LoadOptions load;
  load.bitmap.bits_per_pixel = save.depth;
  load.buffer_size = buffer_size;
  const tstest::LoadRun loaded = tstest::run_load(kernel, file, load);
  FUZZ_CHECK(loaded.result == FLT_OK, "load: " + tsfuzz::have_want(loaded.result, FLT_OK));
  std::vector<tstest::Bytes> want_rows = save.rows;
  if (save.row_order == BITMAP_ROW_ORDER_BOTTOM_UP) std::reverse(want_rows.begin(), want_rows.end());
  FUZZ_CHECK(loaded.rows == want_rows, "rows differ");
  FUZZ_CHECK(loaded.bitmap.width == save.width && loaded.bitmap.height == save.height &&
                 loaded.bitmap.bits_per_pixel == save.depth,
             "bitmap size");
  check_palette(save, loaded, kernel);
  FUZZ_CHECK(kernel.open_handles() == 0 && kernel.live_blocks() == 0 && kernel.misuse().empty(), "ledger");
  return 0;
}
