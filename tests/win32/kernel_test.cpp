// SPDX-License-Identifier: MIT
// TSKERNEL.DLL's services, called through the ordinals the module imports.
#include <windows.h>

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tsraster/tskernel.h>
#include "tests/win32/modules.h"

namespace tswin {
namespace {

struct KernelExport {
  const char* name;
  unsigned ordinal;
};
constexpr KernelExport kServices[] = {
    {"krnInitBitmap", 134}, {"krnCreatePalette", 163}, {"krnAlloc", 174}, {"krnFree", 179}, {"krnClose", 188},
    {"krnOpen", 189},       {"krnRead", 190},          {"krnSeek", 191},  {"krnWrite", 192},
};

TEST(Win32KernelExports, ServicesByOrdinalOnly) {
  const HMODULE m = kernel_module();
  ASSERT_NE(m, nullptr);
  for (const auto& c : kServices) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(by_ordinal(m, c.ordinal), nullptr) << "nothing at ordinal " << c.ordinal;
    EXPECT_EQ(GetProcAddress(m, c.name), nullptr) << c.name << " is exported by name too";
  }
}

TEST(Win32KernelExports, ExtrasByNameAndOrdinal) {
  const HMODULE m = kernel_module();
  ASSERT_NE(m, nullptr);
  for (const KernelExport& c : {KernelExport{"krnPaletteEntries", 200}, KernelExport{"krnFreePalette", 201}}) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(GetProcAddress(m, c.name), nullptr);
    EXPECT_EQ(by_ordinal(m, c.ordinal), GetProcAddress(m, c.name));
  }
}

// A kernel file opened with the module's flags, closed when it goes.
class KernelFile {
 public:
  KernelFile(const char* name, int32_t flags, int32_t permission)
      : handle_(kernel().open(name, flags, permission)) {}
  ~KernelFile() {
    if (handle_ >= 0) kernel().close(handle_);
  }
  KernelFile(const KernelFile&) = delete;
  KernelFile& operator=(const KernelFile&) = delete;
  int32_t handle() const { return handle_; }

 private:
  int32_t handle_;
};

class Win32Kernel : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(kernel().complete()) << "TSKERNEL.DLL did not load or lacks a service"; }
};

TEST_F(Win32Kernel, OpenOfAMissingFileFails) {
  TempFile missing("missing");
  EXPECT_LT(kernel().open(missing.name(), KRN_OPEN_READ_FLAGS, KRN_OPEN_READ_PERMISSION), 0);
  EXPECT_LT(kernel().open(nullptr, KRN_OPEN_READ_FLAGS, KRN_OPEN_READ_PERMISSION), 0);
}

// Bytes that a text-mode open would change: CR LF pairs, a lone LF, and
// 0x1A, where a text-mode read stops.
const Bytes kTextHostile = {'a', '\r', '\n', 'b', '\n', 0x1A, 'c', '\r', 0x00, 0xFF};

TEST_F(Win32Kernel, FilesAreBinaryBothWays) {
  TempFile file("binary");
  {
    KernelFile out(file.name(), KRN_OPEN_CREATE_FLAGS, KRN_OPEN_CREATE_PERMISSION);
    ASSERT_GE(out.handle(), 0);
    EXPECT_EQ(kernel().write(out.handle(), kTextHostile.data(), static_cast<int32_t>(kTextHostile.size())),
              static_cast<int32_t>(kTextHostile.size()));
  }
  EXPECT_EQ(file.read(), kTextHostile) << "the write translated bytes";
  KernelFile in(file.name(), KRN_OPEN_READ_FLAGS, KRN_OPEN_READ_PERMISSION);
  ASSERT_GE(in.handle(), 0);
  Bytes back(32, 0xEE);
  EXPECT_EQ(kernel().read(in.handle(), back.data(), 32), static_cast<int32_t>(kTextHostile.size()))
      << "a read past the end returns what the file holds";
  back.resize(kTextHostile.size());
  EXPECT_EQ(back, kTextHostile) << "the read translated bytes";
  EXPECT_EQ(kernel().read(in.handle(), back.data(), 4), 0) << "at the end";
}

TEST_F(Win32Kernel, CreateEmptiesAnExistingFile) {
  TempFile file("truncate");
  file.write(Bytes(100, 0x55));
  {
    KernelFile out(file.name(), KRN_OPEN_CREATE_FLAGS, KRN_OPEN_CREATE_PERMISSION);
    ASSERT_GE(out.handle(), 0);
    EXPECT_EQ(kernel().write(out.handle(), "xyz", 3), 3);
  }
  EXPECT_EQ(file.read(), (Bytes{'x', 'y', 'z'}));
  const DWORD attributes = GetFileAttributesA(file.name());
  EXPECT_EQ(attributes & FILE_ATTRIBUTE_READONLY, 0u) << "a created file stays writable";
}

TEST_F(Win32Kernel, ReadAndWriteCounts) {
  TempFile file("counts");
  KernelFile f(file.name(), KRN_OPEN_CREATE_FLAGS, KRN_OPEN_CREATE_PERMISSION);
  ASSERT_GE(f.handle(), 0);
  uint8_t byte = 0;
  EXPECT_EQ(kernel().write(f.handle(), &byte, 0), 0) << "write of nothing";
  EXPECT_EQ(kernel().write(f.handle(), &byte, -1), 0) << "write of a negative count";
  EXPECT_EQ(kernel().read(f.handle(), &byte, -1), -1) << "read of a negative count";
  EXPECT_EQ(kernel().read(f.handle(), &byte, 0), 0) << "read of nothing";
  EXPECT_EQ(kernel().write(-1, &byte, 1), 0) << "write to a bad handle";
  EXPECT_EQ(kernel().read(-1, &byte, 1), -1) << "read from a bad handle";
  // A 1 MiB transfer each way, in one call.
  const Bytes big(1u << 20, 0x3C);
  EXPECT_EQ(kernel().write(f.handle(), big.data(), static_cast<int32_t>(big.size())), static_cast<int32_t>(big.size()));
  EXPECT_EQ(kernel().seek(f.handle(), 0, KRN_SEEK_SET), 0);
  Bytes back(big.size());
  EXPECT_EQ(kernel().read(f.handle(), back.data(), static_cast<int32_t>(back.size())), static_cast<int32_t>(big.size()));
  EXPECT_TRUE(back == big);
}

TEST_F(Win32Kernel, SeekReportsPositionsThatFit32Bits) {
  TempFile file("seek");
  file.write(Bytes(40, 0));
  KernelFile f(file.name(), KRN_OPEN_READ_FLAGS, KRN_OPEN_READ_PERMISSION);
  ASSERT_GE(f.handle(), 0);
  struct Step {
    const char* name;
    int32_t offset, origin, want;
  };
  // In order: each step starts where the one before left the file.
  const Step steps[] = {
      {"from the start", 10, KRN_SEEK_SET, 10},
      {"from here", 5, KRN_SEEK_CUR, 15},
      {"from the end", -3, KRN_SEEK_END, 37},
      {"unknown origin", 0, 3, -1},
      {"unknown origin does not move", 0, KRN_SEEK_CUR, 37},
      {"before the start", -1, KRN_SEEK_SET, -1},
      {"largest 32-bit position", INT32_MAX, KRN_SEEK_SET, INT32_MAX},
      {"one past it does not fit", 1, KRN_SEEK_CUR, -1},
      {"and leaves the position", 0, KRN_SEEK_CUR, INT32_MAX},
      {"far past the end from the end", INT32_MAX, KRN_SEEK_END, -1},
      {"back to the start", 0, KRN_SEEK_SET, 0},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(kernel().seek(f.handle(), s.offset, s.origin), s.want);
  }
}

TEST_F(Win32Kernel, AllocGivesUsableBlocks) {
  for (uint32_t size : {0u, 1u, 4096u, 1u << 24}) {
    SCOPED_TRACE(size);
    void* block = kernel().alloc(size);
    ASSERT_NE(block, nullptr);
    if (size > 0) memset(block, 0x5A, size);
    EXPECT_EQ(kernel().free(block), 1);
  }
}

TEST_F(Win32Kernel, InitBitmapWritesSizeAndDepthOnly) {
  BitmapRecord bitmap;
  memset(&bitmap, 0xCC, sizeof bitmap);
  kernel().init_bitmap(&bitmap, 640, 480, 24);
  EXPECT_EQ(bitmap.width, 640);
  EXPECT_EQ(bitmap.height, 480);
  EXPECT_EQ(bitmap.bits_per_pixel, 24);
  BitmapRecord rest;
  memset(&rest, 0xCC, sizeof rest);
  rest.width = 640;
  rest.height = 480;
  rest.bits_per_pixel = 24;
  EXPECT_EQ(memcmp(&bitmap, &rest, sizeof bitmap), 0) << "other fields changed";
}

TEST_F(Win32Kernel, PaletteIsACopy) {
  PaletteEntry source[3] = {{1, 2, 3, 0}, {4, 5, 6, 0}, {7, 8, 9, 0}};
  const uintptr_t palette = kernel().create_palette(source, 3);
  ASSERT_NE(palette, 0u);
  source[0].blue = 99;  // the kernel must not keep the caller's entries
  PaletteEntry got[4] = {};
  EXPECT_EQ(kernel().palette_entries(palette, got, 4), 3);
  EXPECT_EQ(got[0].blue, 1);
  EXPECT_EQ(got[2].red, 9);
  PaletteEntry first[1] = {};
  EXPECT_EQ(kernel().palette_entries(palette, first, 1), 3) << "a short table still learns the count";
  EXPECT_EQ(first[0].green, 2);
  EXPECT_EQ(kernel().free_palette(palette), 1);
  EXPECT_EQ(kernel().free_palette(0), 1) << "a null handle is ignored";
  EXPECT_EQ(kernel().palette_entries(0, got, 4), 0);
}

TEST_F(Win32Kernel, PaletteCountsOutsideOneTo256AreRefused) {
  const PaletteEntry entries[257] = {};
  for (int32_t count : {0, -1, 257}) {
    SCOPED_TRACE(count);
    EXPECT_EQ(kernel().create_palette(entries, count), 0u);
  }
  const uintptr_t full = kernel().create_palette(entries, 256);
  EXPECT_NE(full, 0u);
  kernel().free_palette(full);
}

}  // namespace
}  // namespace tswin
