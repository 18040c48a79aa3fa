// SPDX-License-Identifier: MIT
// The contract of the kernel services as one table of cases, the same on
// every platform: each kernel's suite runs every case over its own services
// (called directly on POSIX, through TSKERNEL.DLL's ordinals on Win32) and
// its own scratch files, and keeps only what is its platform's alone.
#ifndef TSRASTER_TESTS_SUPPORT_KERNEL_CONTRACT_H
#define TSRASTER_TESTS_SUPPORT_KERNEL_CONTRACT_H

#include <stdint.h>
#include <string.h>

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tsraster/tskernel.h>

namespace tstest {

// The nine services and the two extras, with the types kernel.h and
// tskernel.h declare.
struct KernelServices {
  decltype(&krnOpen) open;
  decltype(&krnRead) read;
  decltype(&krnSeek) seek;
  decltype(&krnWrite) write;
  decltype(&krnClose) close;
  decltype(&krnAlloc) alloc;
  decltype(&krnFree) free;
  decltype(&krnInitBitmap) init_bitmap;
  decltype(&krnCreatePalette) create_palette;
  decltype(&krnPaletteEntries) palette_entries;
  decltype(&krnFreePalette) free_palette;
};

// Scratch files as the platform makes and reads them, without the kernel.
class ContractFiles {
 public:
  using Bytes = std::vector<uint8_t>;
  virtual ~ContractFiles() = default;
  // A name no file has yet; whatever is made under it goes with this object.
  virtual std::string name(const char* stem) = 0;
  virtual void write(const std::string& name, const Bytes& bytes) = 0;
  virtual Bytes read(const std::string& name) = 0;  // empty when there is no file
};

struct KernelContractCase {
  const char* id;    // the test's name
  const char* name;  // what is wrong if it fails
  void (*check)(const KernelServices& k, ContractFiles& files);
};
// GoogleTest shows a case by its id, not by its bytes (which hold pointers
// and so differ from build to build, and would rename the test in reports).
inline void PrintTo(const KernelContractCase& c, std::ostream* out) { *out << c.id; }

namespace contract {

using Bytes = ContractFiles::Bytes;

// A kernel file, closed when it goes.
class File {
 public:
  File(const KernelServices& k, const std::string& name, int32_t flags, int32_t permission)
      : k_(k), handle_(k.open(name.c_str(), flags, permission)) {}
  ~File() {
    if (handle_ >= 0) k_.close(handle_);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  int32_t handle() const { return handle_; }

 private:
  const KernelServices& k_;
  int32_t handle_;
};

inline void open_of_a_missing_file_fails(const KernelServices& k, ContractFiles& files) {
  EXPECT_LT(k.open(files.name("missing").c_str(), KRN_OPEN_READ_FLAGS, KRN_OPEN_READ_PERMISSION), 0);
  EXPECT_LT(k.open(nullptr, KRN_OPEN_READ_FLAGS, KRN_OPEN_READ_PERMISSION), 0);
}

inline void create_empties_an_existing_file(const KernelServices& k, ContractFiles& files) {
  const std::string name = files.name("truncate");
  files.write(name, Bytes(100, 0x55));
  {
    File out(k, name, KRN_OPEN_CREATE_FLAGS, KRN_OPEN_CREATE_PERMISSION);
    ASSERT_GE(out.handle(), 0);
    EXPECT_EQ(k.seek(out.handle(), 0, KRN_SEEK_END), 0) << "an existing file is emptied";
    EXPECT_EQ(k.write(out.handle(), "xyz", 3), 3);
  }
  EXPECT_EQ(files.read(name), (Bytes{'x', 'y', 'z'}));
}

// Bytes that a text-mode open would change: CR LF pairs, a lone LF, and
// 0x1A, where a text-mode read stops.
inline void files_are_binary_both_ways(const KernelServices& k, ContractFiles& files) {
  const Bytes text_hostile = {'a', '\r', '\n', 'b', '\n', 0x1A, 'c', '\r', 0x00, 0xFF};
  const int32_t size = static_cast<int32_t>(text_hostile.size());
  const std::string name = files.name("binary");
  {
    File out(k, name, KRN_OPEN_CREATE_FLAGS, KRN_OPEN_CREATE_PERMISSION);
    ASSERT_GE(out.handle(), 0);
    EXPECT_EQ(k.write(out.handle(), text_hostile.data(), size), size);
  }
  EXPECT_EQ(files.read(name), text_hostile) << "the write translated bytes";
  File in(k, name, KRN_OPEN_READ_FLAGS, KRN_OPEN_READ_PERMISSION);
  ASSERT_GE(in.handle(), 0);
  Bytes back(32, 0xEE);
  EXPECT_EQ(k.read(in.handle(), back.data(), 32), size) << "a read past the end returns what the file holds";
  back.resize(text_hostile.size());
  EXPECT_EQ(back, text_hostile) << "the read translated bytes";
  EXPECT_EQ(k.read(in.handle(), back.data(), 4), 0) << "at the end";
}

inline void read_write_seek_on_one_handle(const KernelServices& k, ContractFiles& files) {
  const int32_t h = k.open(files.name("rw").c_str(), KRN_OPEN_CREATE_FLAGS, KRN_OPEN_CREATE_PERMISSION);
  ASSERT_GE(h, 0);
  uint8_t data[100];
  for (int i = 0; i < 100; ++i) data[i] = uint8_t(i);
  EXPECT_EQ(k.write(h, data, 100), 100);
  EXPECT_EQ(k.seek(h, 10, KRN_SEEK_SET), 10);
  EXPECT_EQ(k.seek(h, 5, KRN_SEEK_CUR), 15);
  uint8_t got[200] = {};
  EXPECT_EQ(k.read(h, got, 200), 85) << "short at the end of the file";
  EXPECT_EQ(got[0], 15);
  EXPECT_EQ(k.read(h, got, 10), 0);
  EXPECT_EQ(k.seek(h, 0, KRN_SEEK_END), 100);
  EXPECT_EQ(k.seek(h, 0, 3), -1) << "unknown origin";
  EXPECT_EQ(k.seek(h, -1, KRN_SEEK_SET), -1);
  EXPECT_EQ(k.write(h, data, 0), 0);
  k.close(h);
  EXPECT_LT(k.read(h, got, 1), 0) << "closed handle";
  EXPECT_EQ(k.write(h, data, 1), 0) << "closed handle: nothing written";
}

inline void read_and_write_counts(const KernelServices& k, ContractFiles& files) {
  File f(k, files.name("counts"), KRN_OPEN_CREATE_FLAGS, KRN_OPEN_CREATE_PERMISSION);
  ASSERT_GE(f.handle(), 0);
  uint8_t byte = 0;
  EXPECT_EQ(k.write(f.handle(), &byte, 0), 0) << "write of nothing";
  EXPECT_EQ(k.write(f.handle(), &byte, -1), 0) << "write of a negative count";
  EXPECT_EQ(k.read(f.handle(), &byte, -1), -1) << "read of a negative count";
  EXPECT_EQ(k.read(f.handle(), &byte, 0), 0) << "read of nothing";
  EXPECT_EQ(k.write(-1, &byte, 1), 0) << "write to a bad handle";
  EXPECT_EQ(k.read(-1, &byte, 1), -1) << "read from a bad handle";
  // A 1 MiB transfer each way, in one call.
  const Bytes big(1u << 20, 0x3C);
  const int32_t size = static_cast<int32_t>(big.size());
  EXPECT_EQ(k.write(f.handle(), big.data(), size), size);
  EXPECT_EQ(k.seek(f.handle(), 0, KRN_SEEK_SET), 0);
  Bytes back(big.size());
  EXPECT_EQ(k.read(f.handle(), back.data(), size), size);
  EXPECT_TRUE(back == big);
}

inline void seek_reports_positions_that_fit_32_bits(const KernelServices& k, ContractFiles& files) {
  const std::string name = files.name("seek");
  files.write(name, Bytes(40, 0));
  File f(k, name, KRN_OPEN_READ_FLAGS, KRN_OPEN_READ_PERMISSION);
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
    EXPECT_EQ(k.seek(f.handle(), s.offset, s.origin), s.want);
  }
}

inline void alloc_gives_usable_blocks(const KernelServices& k, ContractFiles&) {
  for (uint32_t size : {0u, 1u, 4096u, 1u << 24}) {
    SCOPED_TRACE(size);
    void* block = k.alloc(size);
    ASSERT_NE(block, nullptr) << "a block of 0 bytes is still a block";
    if (size > 0) memset(block, 0x5A, size);
    EXPECT_EQ(k.free(block), 1);
  }
}

inline void init_bitmap_writes_size_and_depth_only(const KernelServices& k, ContractFiles&) {
  BitmapRecord bitmap;
  memset(&bitmap, 0xCC, sizeof bitmap);
  bitmap.color_count = 9;
  k.init_bitmap(&bitmap, 640, 480, 24);
  EXPECT_EQ(bitmap.width, 640);
  EXPECT_EQ(bitmap.height, 480);
  EXPECT_EQ(bitmap.bits_per_pixel, 24);
  EXPECT_EQ(bitmap.color_count, 9) << "nothing else is touched";
  BitmapRecord rest;
  memset(&rest, 0xCC, sizeof rest);
  rest.color_count = 9;
  rest.width = 640;
  rest.height = 480;
  rest.bits_per_pixel = 24;
  EXPECT_EQ(memcmp(&bitmap, &rest, sizeof bitmap), 0) << "other fields changed";
}

inline void palette_is_a_copy(const KernelServices& k, ContractFiles&) {
  PaletteEntry source[3] = {{1, 2, 3, 0}, {4, 5, 6, 0}, {7, 8, 9, 0}};
  const uintptr_t palette = k.create_palette(source, 3);
  ASSERT_NE(palette, 0u);
  source[0].blue = 99;  // the kernel must not keep the caller's entries
  PaletteEntry got[4] = {};
  EXPECT_EQ(k.palette_entries(palette, got, 4), 3);
  EXPECT_EQ(got[0].blue, 1);
  EXPECT_EQ(got[2].red, 9);
  PaletteEntry first[1] = {};
  EXPECT_EQ(k.palette_entries(palette, first, 1), 3) << "a short table still learns the count";
  EXPECT_EQ(first[0].green, 2);
  EXPECT_EQ(k.free_palette(palette), 1);
  EXPECT_EQ(k.free_palette(0), 1) << "a null handle is ignored";
  EXPECT_EQ(k.palette_entries(0, got, 4), 0);
}

inline void palette_counts_outside_1_to_256_are_refused(const KernelServices& k, ContractFiles&) {
  const PaletteEntry entries[257] = {};
  for (int32_t count : {0, -1, 257}) {
    SCOPED_TRACE(count);
    EXPECT_EQ(k.create_palette(entries, count), 0u);
  }
  const uintptr_t full = k.create_palette(entries, 256);
  EXPECT_NE(full, 0u);
  k.free_palette(full);
}

}  // namespace contract

inline const KernelContractCase kKernelContract[] = {
    {"OpenOfAMissingFileFails", "open of a missing file or no name must fail", contract::open_of_a_missing_file_fails},
    {"CreateEmptiesAnExistingFile", "the create flags must truncate", contract::create_empties_an_existing_file},
    {"FilesAreBinaryBothWays", "reads and writes must not translate bytes", contract::files_are_binary_both_ways},
    {"ReadWriteSeekOnOneHandle", "transfers and positions on one handle, then on it closed",
     contract::read_write_seek_on_one_handle},
    {"ReadAndWriteCounts", "counts of nothing, negative counts, bad handles, 1 MiB in one call",
     contract::read_and_write_counts},
    {"SeekReportsPositionsThatFit32Bits", "a position beyond 32 bits must fail and stay put",
     contract::seek_reports_positions_that_fit_32_bits},
    {"AllocGivesUsableBlocks", "every size, 0 included, gives a block", contract::alloc_gives_usable_blocks},
    {"InitBitmapWritesSizeAndDepthOnly", "the bitmap set-up must touch nothing but size and depth",
     contract::init_bitmap_writes_size_and_depth_only},
    {"PaletteIsACopy", "a palette keeps its own entries and reports its count", contract::palette_is_a_copy},
    {"PaletteCountsOutsideOneTo256AreRefused", "a palette holds 1 to 256 entries",
     contract::palette_counts_outside_1_to_256_are_refused},
};

// Test names for INSTANTIATE_TEST_SUITE_P.
inline std::string contract_case_id(const ::testing::TestParamInfo<KernelContractCase>& info) {
  return info.param.id;
}

}  // namespace tstest

#endif  // TSRASTER_TESTS_SUPPORT_KERNEL_CONTRACT_H
