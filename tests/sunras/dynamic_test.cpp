// SPDX-License-Identifier: MIT
// The module as a host meets it: libtsraster.so loaded with dlopen, its entry
// points resolved by name, its kernel services bound at load time. This
// program defines krnSeek and krnRead itself, so the module must call these
// (which count and pass on to libtskernel) and libtskernel for the rest.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tsraster/sunras.h>
#include <tsraster/tskernel.h>
#include "tests/support/module_loader.h"
#include "tests/support/temp_dir.h"

namespace {

// libtskernel on a handle of its own, whose services this program's own
// krnSeek and krnRead pass on to.
const tstest::KernelEntries& real() {
  static const tstest::KernelEntries k = tstest::open_kernel(TS_KERNEL_PATH);
  return k;
}

int g_seeks = 0;
int g_reads = 0;

}  // namespace

// The host's own services, exported from this executable.
extern "C" __attribute__((visibility("default"))) int32_t krnSeek(int32_t handle, int32_t offset, int32_t origin) {
  ++g_seeks;
  return real().seek(handle, offset, origin);
}
extern "C" __attribute__((visibility("default"))) int32_t krnRead(int32_t handle, void* buffer, int32_t count) {
  ++g_reads;
  return real().read(handle, buffer, count);
}

namespace {

const tstest::ModuleEntries& module() {
  static const tstest::ModuleEntries m = tstest::open_module(TS_MODULE_PATH);
  return m;
}

// Writes `bytes` to a file in `dir`; returns its path.
std::string write_file(const tstest::TempDir& dir, const std::vector<uint8_t>& bytes) {
  const std::string path = dir / "image.ras";
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
    throw std::runtime_error("cannot write " + path);
  close(fd);
  return path;
}

// An 8-bit 3 x 2 image with a two-entry colormap, rows padded to 4 bytes.
const std::vector<uint8_t> kImage = {
    sunras::kMagicBytes[0], sunras::kMagicBytes[1], sunras::kMagicBytes[2], sunras::kMagicBytes[3],  //
    0,    0,    0,    3,    0, 0, 0, 2, 0, 0, 0, 8,  //
    0,    0,    0,    8,    0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 6,  //
    10,   11,   20,   21,   30, 31,                              // colormap planes
    1,    0,    1,    0xEE, 0, 1, 0, 0xEE,                       // rows
};

TEST(DynamicModule, ResolvesEveryEntryPointByName) {
  ASSERT_NE(module().library, nullptr) << module().error;
  EXPECT_NE(module().info, nullptr);
  EXPECT_NE(module().load, nullptr);
  EXPECT_NE(module().save, nullptr);
  ASSERT_NE(module().main, nullptr);
  EXPECT_EQ(module().main(nullptr, 1, nullptr), 1);
  EXPECT_EQ(dlsym(module().library, "_ZN6sunras4loadEP11LoadRequest"), nullptr) << "internals are hidden";
}

TEST(DynamicModule, ProbeCallsTheHostsOwnServices) {
  ASSERT_NE(module().info, nullptr);
  const tstest::TempDir dir("tsraster-dyn");
  const std::string path = write_file(dir, kImage);
  const int32_t handle = real().open(path.c_str(), KRN_OPEN_READ_FLAGS, KRN_OPEN_READ_PERMISSION);
  ASSERT_GE(handle, 0);
  FileInfoRecord info{};
  ProbeRequest request{};
  request.file = handle;
  request.file_info = &info;
  g_seeks = g_reads = 0;
  EXPECT_EQ(module().info(&request), FLT_OK);
  EXPECT_EQ(g_seeks, 1) << "the module bound krnSeek to this program";
  EXPECT_EQ(g_reads, 1) << "the module bound krnRead to this program";
  EXPECT_EQ(info.width, 3);
  EXPECT_EQ(info.height, 2);
  EXPECT_STREQ(info.compression_name, "None");
  real().close(handle);
}

struct Collected {
  std::vector<std::vector<uint8_t>> rows;
};

int32_t collect(FileInfoRecord*, BitmapRecord*, uint8_t* row, uint32_t, int32_t, int32_t, uintptr_t user) {
  reinterpret_cast<Collected*>(user)->rows.emplace_back(row, row + 4);
  return FLT_OK;
}

TEST(DynamicModule, LoadsAndSavesThroughLibtskernel) {
  ASSERT_NE(module().load, nullptr);
  const tstest::TempDir dir("tsraster-dyn");
  const std::string path = write_file(dir, kImage);
  FileInfoRecord info{};
  info.format_id = FORMAT_ID_SUN_RASTER;
  info.width = 3;
  info.height = 2;
  info.bits_per_pixel = 8;
  BitmapRecord bitmap{};
  bitmap.bits_per_pixel = 8;
  Collected collected;
  LoadRequest request{};
  request.file_name = path.c_str();
  request.bitmap = &bitmap;
  request.row_callback = collect;
  request.user_data = reinterpret_cast<uintptr_t>(&collected);
  request.read_buffer_size = 65536;
  request.file_info = &info;
  g_reads = 0;
  ASSERT_EQ(module().load(&request), FLT_OK);
  EXPECT_EQ(g_reads, 3) << "header tail, colormap, one buffer-full";
  EXPECT_EQ(collected.rows, (std::vector<std::vector<uint8_t>>{{1, 0, 1, 0xEE}, {0, 1, 0, 0xEE}}));
  PaletteEntry entries[256];
  ASSERT_EQ(real().palette_entries(bitmap.palette_handle, entries, 256), 2);
  EXPECT_EQ(entries[1].red, 11);
  EXPECT_EQ(entries[1].green, 21);
  EXPECT_EQ(entries[1].blue, 31);
  real().free_palette(bitmap.palette_handle);
}

}  // namespace
