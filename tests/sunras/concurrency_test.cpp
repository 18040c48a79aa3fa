// SPDX-License-Identifier: MIT
// Eight threads probe, load and save different files at once through the
// real shared objects: libtsraster.so loaded with dlopen, bound to
// libtskernel's services. Each thread's results must equal the results of
// the same work done on one thread, and (in the ThreadSanitizer build) no
// access may race. This program defines no kernel service itself.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <tsraster/tskernel.h>
#include "tests/support/module_loader.h"
#include "tests/support/raster_builder.h"
#include "tests/support/temp_dir.h"

using tstest::Bytes;
using tstest::RasterBuilder;

namespace {

struct Library {
  tstest::ModuleEntries module;
  tstest::KernelEntries kernel;
};

// Loaded once, before any thread starts.
const Library& library() {
  // Initialisation of a function-local static runs once even under contention. The test still
  // calls this first on the main thread, and the worker threads then only read the entry pointers.
  static const Library lib{tstest::open_module(TS_MODULE_PATH), tstest::open_kernel(TS_KERNEL_PATH)};
  return lib;
}

// Everything a probe, load and save of one file produce.
struct Outcome {
  // The zero defaults give a job that stops early a defined outcome, so two such outcomes compare
  // equal.
  int32_t probe = 0, load = 0, save = 0;
  int32_t width = 0, height = 0, depth = 0;
  uint32_t image_size = 0;
  int32_t color_order = 0, color_count = 0;
  std::vector<Bytes> rows;
  std::vector<uint8_t> palette;  // entries as bytes
  Bytes saved;                   // the file the save wrote
  // A field added to Outcome must be compared here as well, or a difference in it between threads
  // would pass unnoticed.
  bool operator==(const Outcome& o) const {
    return probe == o.probe && load == o.load && save == o.save && width == o.width && height == o.height &&
           depth == o.depth && image_size == o.image_size && color_order == o.color_order &&
           color_count == o.color_count && rows == o.rows && palette == o.palette && saved == o.saved;
  }
};

struct Job {
  std::string input, output;
  int32_t buffer_size;
};

// A file that cannot be opened gives empty bytes and no error.
Bytes read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int32_t TS_CALL keep_row(FileInfoRecord* info, BitmapRecord*, uint8_t* row, uint32_t, int32_t, int32_t,
                         uintptr_t user_data) {
  auto* out = reinterpret_cast<Outcome*>(user_data);
  // The bit count is rounded up to whole bytes and then to an even length: 75 pixels at 8 bits are
  // 75 bytes, stored as 76. The width comes from the record that the probe filled in, so the probe
  // has to run before the load.
  const size_t bytes = (size_t(info->width) * size_t(info->bits_per_pixel) + 7) / 8;
  out->rows.emplace_back(row, row + bytes + bytes % 2);
  return FLT_OK;
}

// The save writes the loaded image back: prepare hands out a copy of the
// bitmap and its palette, fetch copies each loaded row.
struct SaveSource {
  const Outcome* loaded = nullptr;
  BitmapRecord image{};
  Bytes row_buffer;
  std::vector<uint8_t> palette_block;
};

int32_t TS_CALL prepare(BitmapRecord*, BitmapRecord** image, int32_t, uint32_t*, uint8_t** row_buffer, int32_t,
                        uintptr_t aux_a, uintptr_t, PaletteBlock** palette) {
  // aux_a carries the SaveSource of the calling job, which keeps the callbacks free of globals.
  // The pointers handed out lead into that object, so it must outlive the save call.
  auto* s = reinterpret_cast<SaveSource*>(aux_a);
  *image = &s->image;
  *row_buffer = s->row_buffer.data();
  *palette = reinterpret_cast<PaletteBlock*>(s->palette_block.data());
  return 1;
}

int32_t TS_CALL fetch(BitmapRecord*, BitmapRecord*, uint8_t* row_buffer, int32_t row, int32_t, uint32_t,
                      uintptr_t aux_a, uintptr_t, PaletteBlock*) {
  auto* s = reinterpret_cast<SaveSource*>(aux_a);
  const Bytes& src = s->loaded->rows.at(size_t(row));
  // The copy has the length of the loaded row, so the destination must hold the longest one.
  // run_job sizes row_buffer for that.
  std::copy(src.begin(), src.end(), row_buffer);
  return FLT_OK;
}

// There is nothing to free here: the image, row buffer and palette handed out by prepare belong to
// the SaveSource.
int32_t TS_CALL release(BitmapRecord*, BitmapRecord**, uint32_t*, uint8_t**, PaletteBlock**) { return 1; }

// The steps depend on each other: the probe fills info, the load uses it and collects rows and
// palette in out, and the save writes those back. All state is local to the call apart from the
// library entries, so threads can run it side by side.
Outcome run_job(const Job& job) {
  const Library& lib = library();
  Outcome out;
  FileInfoRecord info{};
  const int32_t handle = lib.kernel.open(job.input.c_str(), KRN_OPEN_READ_FLAGS, KRN_OPEN_READ_PERMISSION);
  if (handle < 0) return out;
  ProbeRequest probe{};
  probe.file = handle;
  probe.file_info = &info;
  out.probe = lib.module.info(&probe);
  // The probe works on an open handle, while the load is given the file name, so this handle is
  // closed first.
  lib.kernel.close(handle);
  out.width = info.width;
  out.height = info.height;
  out.depth = info.bits_per_pixel;
  out.image_size = info.image_size;

  BitmapRecord bitmap{};
  bitmap.bits_per_pixel = info.bits_per_pixel;
  LoadRequest load{};
  load.file_name = job.input.c_str();
  load.bitmap = &bitmap;
  load.row_callback = keep_row;
  load.user_data = reinterpret_cast<uintptr_t>(&out);
  load.read_buffer_size = job.buffer_size;
  load.file_info = &info;
  out.load = lib.module.load(&load);
  out.color_order = bitmap.color_order;
  out.color_count = bitmap.color_count;
  if (bitmap.palette_handle != 0) {
    PaletteEntry entries[256];
    const int32_t n = lib.kernel.palette_entries(bitmap.palette_handle, entries, 256);
    const auto* bytes = reinterpret_cast<const uint8_t*>(entries);
    // The count is capped at the size of the entries array, and each entry is taken as 4 bytes.
    // The colours are copied before the palette is freed, since the save needs them later.
    out.palette.assign(bytes, bytes + 4 * std::min(n, 256));
    lib.kernel.free_palette(bitmap.palette_handle);
  }

  SaveSource source;
  source.loaded = &out;
  source.image = bitmap;
  size_t longest = 0;
  for (const Bytes& r : out.rows) longest = std::max(longest, r.size());
  // The extra byte keeps the buffer non-empty even when no row was loaded.
  source.row_buffer.assign(longest + 1, 0);
  // The block is 8 zero bytes, then the loaded entries, then zeros up to 256 entries, 1032 bytes
  // in total. The fixed size leaves room for a full palette whatever number of colours was loaded.
  source.palette_block.assign(8, 0);
  source.palette_block.insert(source.palette_block.end(), out.palette.begin(), out.palette.end());
  source.palette_block.resize(8 + 4 * 256, 0);
  SaveRequest save{};
  save.file_name = job.output.c_str();
  save.bitmap = &bitmap;
  save.bits_per_pixel = bitmap.bits_per_pixel;
  save.aux_a = reinterpret_cast<uintptr_t>(&source);
  save.prepare = prepare;
  save.release = release;
  save.fetch_row = fetch;
  out.save = lib.module.save(&save);
  out.saved = read_whole(job.output);
  return out;
}

// Files of every depth, plain and byte-run, with and without colormaps.
Bytes make_file(int index) {
  static const uint32_t kDepths[] = {1, 4, 8, 24, 32};
  const uint32_t depth = kDepths[index % 5];
  // Width grows by 7 with each index, so it alternates between odd and even and no two files share
  // it. Index 2 gives 75 pixels at 8 bits, hence 75 data bytes and 76 padded.
  const uint32_t width = 61 + uint32_t(index) * 7, height = 40 + uint32_t(index % 3) * 9;
  const size_t data = (size_t{width} * depth + 7) / 8;
  const size_t padded = data + data % 2;
  RasterBuilder b;
  b.size(width, height, depth);
  if (depth <= 8 && index % 2 == 0) {
    std::vector<std::array<uint8_t, 3>> map;
    // The map has one entry for each pixel value: 2, 16 or 256. The index goes into the third
    // component, so maps of equal size differ between files and a palette taken from another
    // thread's job would show.
    for (int i = 0; i < (1 << std::min<uint32_t>(depth, 8)); ++i)
      map.push_back({uint8_t(i), uint8_t(255 - i), uint8_t(i * 3 + index)});
    b.with_map(1, tstest::colormap_planes(map));
  }
  Bytes pixels = tstest::noise(padded * height, uint32_t(index) + 1);
  if (index % 3 == 1) {
    for (size_t i = 0; i < pixels.size(); i += 5) pixels[i] = pixels[i / 7];  // some runs
    b.with_type(2).with_data(tstest::encode_runs(pixels));
  } else {
    b.with_data(pixels);
  }
  return b.bytes();
}

// Eight threads with three jobs each make 24 files, and four rounds make 96 concurrent jobs.
constexpr int kThreads = 8;
constexpr int kJobsPerThread = 3;
constexpr int kRounds = 4;

TEST(Concurrency, EightThreadsGiveTheSingleThreadedResults) {
  const Library& lib = library();
  ASSERT_NE(lib.module.library, nullptr) << lib.module.error;
  ASSERT_NE(lib.kernel.library, nullptr) << lib.kernel.error;
  ASSERT_TRUE(lib.module.info && lib.module.load && lib.module.save && lib.kernel.open && lib.kernel.palette_entries);
  tstest::TempDir dir("tsraster-threads");

  // Job j of thread t reads its own file and writes its own output.
  std::vector<std::vector<Job>> jobs(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    for (int j = 0; j < kJobsPerThread; ++j) {
      // Numbering across threads keeps file names apart: job 1 of thread 2 gets index 7.
      const int index = t * kJobsPerThread + j;
      const std::string input = dir / ("in" + std::to_string(index) + ".ras");
      const Bytes bytes = make_file(index);
      std::ofstream(input, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
      // Read buffers range from 1 byte for index 0 to 2232 bytes for index 23, so refills fall at
      // different places in each job.
      jobs[size_t(t)].push_back({input, dir / ("out" + std::to_string(index) + ".ras"), 1 + index * 97});
    }
  }

  // One thread first: the results every thread must reproduce.
  std::vector<std::vector<Outcome>> want(kThreads);
  for (int t = 0; t < kThreads; ++t)
    for (const Job& job : jobs[size_t(t)]) {
      want[size_t(t)].push_back(run_job(job));
      // Failures would also compare equal later, so the reference run must succeed before its
      // results are worth matching.
      ASSERT_EQ(want[size_t(t)].back().load, FLT_OK) << job.input;
      ASSERT_EQ(want[size_t(t)].back().save, FLT_OK) << job.output;
    }

  // Then all at once, released together, several rounds.
  std::mutex mutex;
  std::condition_variable go;
  bool started = false;
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it. The rest is captured by
    // reference and stays alive until the joins below.
    threads.emplace_back([&, t] {
      {
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate covers a thread that gets here after the notification: it finds started
        // set and does not wait.
        go.wait(lock, [&] { return started; });
      }
      // Each thread touches only its own files and its own element of mismatches, so the counters
      // need no lock. jobs and want are only read.
      for (int round = 0; round < kRounds; ++round)
        for (size_t j = 0; j < jobs[size_t(t)].size(); ++j)
          if (!(run_job(jobs[size_t(t)][j]) == want[size_t(t)][j])) ++mismatches[size_t(t)];
    });
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    started = true;
  }
  go.notify_all();
  // Joining first makes the counters written by the threads visible to the checks that follow.
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t)
    EXPECT_EQ(mismatches[size_t(t)], 0) << "thread " << t << ": results differ from the single-threaded run";
}

}  // namespace
