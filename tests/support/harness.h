// SPDX-License-Identifier: MIT
// Drives fltInfo, fltLoad and fltSave over the recording kernel the way a
// host does, with callbacks that record what they were given.
#ifndef TSRASTER_TESTS_HARNESS_H
#define TSRASTER_TESTS_HARNESS_H

#include <stdint.h>

#include <string>
#include <vector>

#include <tsraster/filter.h>
#include "tests/support/raster_builder.h"
#include "tests/support/recording_kernel.h"

namespace tstest {

// ---- Probe ----------------------------------------------------------------

// Probes `name` through a handle the test opens, as a host does. The record
// starts as `initial`.
struct ProbeRun {
  int32_t result;
  FileInfoRecord info;
};
ProbeRun run_probe(RecordingKernel& kernel, const std::string& name, const FileInfoRecord& initial = {});

// ---- Load -----------------------------------------------------------------

// A file-info record as a probe fills it, with these values.
inline FileInfoRecord info_of(int32_t width, int32_t height, int32_t depth) {
  FileInfoRecord info{};
  info.format_id = FORMAT_ID_SUN_RASTER;
  info.width = width;
  info.height = height;
  info.bits_per_pixel = depth;
  return info;
}

struct LoadOptions {
  int32_t buffer_size = 65536;
  BitmapRecord bitmap = initial_bitmap();  // as the host hands it in
  size_t capture = 0;        // bytes of each row to keep; 0: the padded row length
  int32_t stop_at_row = -1;  // the row whose callback returns stop_result
  int32_t stop_result = 0;
  uintptr_t user_data = 0x5eed;
  static BitmapRecord initial_bitmap() {
    BitmapRecord b{};
    b.bits_per_pixel = 8;
    b.color_count = -77;         // a value the load must leave alone
    b.palette_handle = 0xdead;   // likewise
    b.row_order = 99;
    b.color_order = 99;
    return b;
  }
};

struct LoadRun {
  int32_t result = 0;
  FileInfoRecord info{};
  BitmapRecord bitmap{};
  std::vector<Bytes> rows;
  std::vector<uint32_t> flags;
  std::vector<int32_t> indices;
  bool arguments_ok = true;  // file_info, bitmap, row_count, user_data as expected
};

// Adds `file` as "in.ras", probes it, clears the call log and loads it.
LoadRun run_load(RecordingKernel& kernel, const Bytes& file, LoadOptions options = {});
// Loads with a record the test fills itself (no probe).
LoadRun run_load_with_info(RecordingKernel& kernel, const FileInfoRecord* info, LoadOptions options,
                           const std::string& name = "in.ras");

// ---- Save -----------------------------------------------------------------

struct SaveOptions {
  std::string name = "out.ras";
  int32_t depth = 8;
  int32_t width = 0, height = 0;   // the prepared image
  int32_t bitmap_height = -1000;   // the request's bitmap; -1000: same as height
  int32_t row_order = 0;
  int32_t color_count = 0;
  std::vector<PaletteEntry> palette;  // entries of the palette block
  std::vector<Bytes> rows;             // row i as the fetch hands it out
  uint32_t flags = 0x20;               // a host bit the save must keep
  uintptr_t aux_a = 0xA1, aux_b = 0xB2;
  int32_t prepare_result = 1;
  bool store_image = true, store_row_buffer = true, store_palette = true;
  uint32_t prepare_sets_flags = 0;     // ORed into flags by prepare
  int fetch_fail_call = -1;            // index of the fetch call that returns fetch_result
  int32_t fetch_result = 0;
};

struct SaveRun {
  int32_t result = 0;
  uint32_t flags_after = 0;
  uint32_t prepare_saw_flags = 0;
  std::vector<int32_t> fetched;
  std::vector<uint32_t> fetch_flags;
  int prepare_calls = 0, release_calls = 0;
  bool arguments_ok = true;  // every callback got the request's bitmap, aux words, slots, row_count 1
  bool release_got_slots = false;  // release saw the slot addresses prepare filled
};

SaveRun run_save(RecordingKernel& kernel, const SaveOptions& options);

// The rows one after the other.
Bytes rows_of(const std::vector<Bytes>& rows);

}  // namespace tstest

#endif  // TSRASTER_TESTS_HARNESS_H
