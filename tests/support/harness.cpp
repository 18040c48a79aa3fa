// SPDX-License-Identifier: MIT
#include "tests/support/harness.h"

#include <string.h>

#include <algorithm>

#include <tsraster/sunras.h>

namespace tstest {
namespace {

// Runs the probe, load and save entry points over a recording kernel and collects what their
// callbacks were given. A load passes its context's address through user_data, while a save
// reaches its context through a thread-local pointer, so both contexts live on the runner's stack
// and hold only during the call. Callbacks do not assert: they add to the run record and clear
// arguments_ok on a mismatch, which the test checks afterwards. They also write notes to the
// kernel, which puts rows, prepare, fetches and release into its call log.
struct LoadContext {
  RecordingKernel* kernel;
  const LoadOptions* options;
  LoadRun* run;
  FileInfoRecord* info;
  BitmapRecord* bitmap;
};

int32_t TS_CALL record_row(FileInfoRecord* info, BitmapRecord* bitmap, uint8_t* row, uint32_t flags, int32_t index,
                           int32_t count, uintptr_t user_data) {
  auto* ctx = reinterpret_cast<LoadContext*>(user_data);
  if (info != ctx->info || bitmap != ctx->bitmap || count != 1) ctx->run->arguments_ok = false;
  size_t capture = ctx->options->capture;
  // A capture of 0 falls back to the padded length worked out from the record's own width and
  // depth. Any other value is copied as given, so the row must have that many readable bytes.
  if (capture == 0) capture = static_cast<size_t>(sunras::padded_row_bytes(info->bits_per_pixel, static_cast<uint64_t>(info->width)));
  ctx->run->rows.emplace_back(row, row + capture);
  ctx->run->flags.push_back(flags);
  ctx->run->indices.push_back(index);
  ctx->kernel->note("row " + std::to_string(index));
  // The row is recorded before the stop is tested, so the stopping row is still in rows, flags and
  // indices.
  if (index == ctx->options->stop_at_row) return ctx->options->stop_result;
  return FLT_OK;
}

}  // namespace

// The record is filled in place in the returned run, and the handle is closed whatever the result.
ProbeRun run_probe(RecordingKernel& kernel, const std::string& name, const FileInfoRecord& initial) {
  ProbeRun run{0, initial};
  ProbeRequest request{};
  request.file = kernel.open_for_test(name);
  request.file_info = &run.info;
  run.result = fltInfo(&request);
  kernel.close_for_test(request.file);
  return run;
}

LoadRun run_load_with_info(RecordingKernel& kernel, const FileInfoRecord* info, LoadOptions options,
                           const std::string& name) {
  LoadRun run;
  if (info != nullptr) run.info = *info;
  run.bitmap = options.bitmap;
  // Fill the bytes the module must not read with a pattern.
  LoadRequest request;
  memset(&request, 0xEE, sizeof request);
  request.file_name = name.c_str();
  request.bitmap = &run.bitmap;
  request.row_callback = record_row;
  request.read_buffer_size = options.buffer_size;
  // With no info the request carries null, yet the context still expects &run.info, so a row
  // callback that got null would clear arguments_ok.
  request.file_info = info != nullptr ? &run.info : nullptr;
  LoadContext ctx{&kernel, &options, &run, &run.info, &run.bitmap};
  request.user_data = reinterpret_cast<uintptr_t>(&ctx);
  run.result = fltLoad(&request);
  return run;
}

LoadRun run_load(RecordingKernel& kernel, const Bytes& file, LoadOptions options) {
  kernel.add_file("in.ras", file);
  ProbeRun probe = run_probe(kernel, "in.ras");
  kernel.clear_calls();
  // A failed probe hands the load a null record rather than a half-filled one.
  return run_load_with_info(kernel, probe.result == FLT_OK ? &probe.info : nullptr, options);
}

// ---- Save -----------------------------------------------------------------
namespace {

// The slot pointers stay null until prepare stores the addresses it was given; fetch and release
// compare against them.
struct SaveContext {
  RecordingKernel* kernel;
  const SaveOptions* options;
  SaveRun* run;
  BitmapRecord* bitmap;
  BitmapRecord image;
  std::vector<uint8_t> palette_storage;
  Bytes row_buffer;
  BitmapRecord** image_slot = nullptr;
  uint8_t** row_slot = nullptr;
  PaletteBlock** palette_slot = nullptr;
  uint32_t* flags = nullptr;
  int fetch_calls = 0;
};

// The save callbacks find their context through the aux_a word's partner:
// the request is laid out by the harness, so a file-scope pointer per thread
// is simplest and keeps aux_a/aux_b the test's own values.
thread_local SaveContext* t_save = nullptr;

int32_t TS_CALL prepare(BitmapRecord* bitmap, BitmapRecord** image, int32_t depth, uint32_t* flags,
                        uint8_t** row_buffer, int32_t row_count, uintptr_t aux_a, uintptr_t aux_b,
                        PaletteBlock** palette) {
  SaveContext& ctx = *t_save;
  const SaveOptions& o = *ctx.options;
  ctx.kernel->note("prepare");
  ++ctx.run->prepare_calls;
  if (bitmap != ctx.bitmap || depth != o.depth || row_count != 1 || aux_a != o.aux_a || aux_b != o.aux_b ||
      *image != nullptr || *row_buffer != nullptr || *palette != nullptr)
    ctx.run->arguments_ok = false;
  // Taken before the OR below, so it shows the flags as the save passed them in.
  ctx.run->prepare_saw_flags = *flags;
  *flags |= o.prepare_sets_flags;
  ctx.image_slot = image;
  ctx.row_slot = row_buffer;
  ctx.palette_slot = palette;
  ctx.flags = flags;
  if (o.store_image) *image = &ctx.image;
  if (o.store_row_buffer) *row_buffer = ctx.row_buffer.data();
  if (o.store_palette) *palette = reinterpret_cast<PaletteBlock*>(ctx.palette_storage.data());
  return o.prepare_result;
}

int32_t TS_CALL fetch(BitmapRecord* bitmap, BitmapRecord* image, uint8_t* row_buffer, int32_t row, int32_t row_count,
                      uint32_t flags, uintptr_t aux_a, uintptr_t aux_b, PaletteBlock* palette) {
  SaveContext& ctx = *t_save;
  const SaveOptions& o = *ctx.options;
  ctx.kernel->note("fetch " + std::to_string(row));
  // The slots are read again on each call, so fetch must get what they hold now. This dereferences
  // them, so prepare has to run first.
  if (bitmap != ctx.bitmap || image != *ctx.image_slot || row_buffer != *ctx.row_slot || palette != *ctx.palette_slot ||
      row_count != 1 || aux_a != o.aux_a || aux_b != o.aux_b)
    ctx.run->arguments_ok = false;
  ctx.run->fetched.push_back(row);
  ctx.run->fetch_flags.push_back(flags);
  // Counts calls, not rows: fetch_fail_call = 2 fails the third call, whichever row it asks for.
  // The default -1 never matches.
  if (ctx.fetch_calls++ == o.fetch_fail_call) return o.fetch_result;
  // A row outside the table still succeeds but leaves the buffer as it was.
  if (row >= 0 && static_cast<size_t>(row) < o.rows.size()) {
    const Bytes& src = o.rows[static_cast<size_t>(row)];
    std::copy(src.begin(), src.end(), row_buffer);
  }
  return FLT_OK;
}

int32_t TS_CALL release(BitmapRecord* bitmap, BitmapRecord** image, uint32_t* flags, uint8_t** row_buffer,
                        PaletteBlock** palette) {
  SaveContext& ctx = *t_save;
  ctx.kernel->note("release");
  ++ctx.run->release_calls;
  if (bitmap != ctx.bitmap) ctx.run->arguments_ok = false;
  // Compares the slot addresses, not their contents; a later release overwrites the answer.
  ctx.run->release_got_slots =
      image == ctx.image_slot && row_buffer == ctx.row_slot && palette == ctx.palette_slot && flags == ctx.flags;
  return 7;  // not used by the save
}

}  // namespace

SaveRun run_save(RecordingKernel& kernel, const SaveOptions& o) {
  SaveRun run;
  BitmapRecord bitmap{};
  bitmap.height = o.bitmap_height == -1000 ? o.height : o.bitmap_height;
  bitmap.row_order = o.row_order;
  bitmap.width = 12345;  // the save reads width from the prepared image only

  SaveContext ctx{&kernel, &o, &run, &bitmap, BitmapRecord{}, {}, {}};
  ctx.image.width = o.width;
  ctx.image.height = o.height;
  ctx.image.color_count = o.color_count;
  // Entries start 8 bytes in and take 4 bytes each: 3 entries give 20 bytes, and an empty palette
  // still gets room for one, 12 bytes. Whatever is not copied over stays 0x99.
  ctx.palette_storage.assign(8 + 4 * std::max<size_t>(o.palette.size(), 1), 0x99);
  if (!o.palette.empty()) memcpy(ctx.palette_storage.data() + 8, o.palette.data(), 4 * o.palette.size());
  size_t longest = 0;
  for (const Bytes& r : o.rows) longest = std::max(longest, r.size());
  // Leaves at least 64 bytes of 0x77 after the longest row, so the buffer is never empty.
  ctx.row_buffer.assign(longest + 64, 0x77);
  // Must be set before fltSave, since the callbacks dereference it unchecked.
  t_save = &ctx;

  SaveRequest request;
  memset(&request, 0xEE, sizeof request);
  request.file_name = o.name.c_str();
  request.bitmap = &bitmap;
  request.bits_per_pixel = o.depth;
  request.flags = o.flags;
  request.aux_a = o.aux_a;
  request.aux_b = o.aux_b;
  request.prepare = prepare;
  request.release = release;
  request.fetch_row = fetch;
  run.result = fltSave(&request);
  run.flags_after = request.flags;
  t_save = nullptr;
  return run;
}

Bytes rows_of(const std::vector<Bytes>& rows) {
  Bytes out;
  for (const Bytes& r : rows) out.insert(out.end(), r.begin(), r.end());
  return out;
}

}  // namespace tstest
