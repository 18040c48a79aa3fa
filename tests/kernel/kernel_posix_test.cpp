// SPDX-License-Identifier: MIT
// libtskernel on POSIX: the kernel contract's cases over the services called
// directly, and what is POSIX's alone: open flags and permissions, transfers
// through a pipe, files beyond 32 bits.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <tsraster/tskernel.h>

#include "tests/support/delayed_allocation.h"
#include "tests/support/kernel_contract.h"
#include "tests/support/temp_dir.h"

namespace {

class TempDir : public tstest::TempDir {
 public:
  TempDir() : tstest::TempDir("tskernel") {}
  std::string file(const char* name) const { return *this / name; }
};

// ---- The contract ----------------------------------------------------------

const tstest::KernelServices kServices = {krnOpen,          krnRead,          krnSeek,        krnWrite,
                                          krnClose,         krnAlloc,         krnFree,        krnInitBitmap,
                                          krnCreatePalette, krnPaletteEntries, krnFreePalette};

// Scratch files in one temporary directory, read and written with iostreams.
class PosixFiles : public tstest::ContractFiles {
 public:
  std::string name(const char* stem) override { return dir_ / (std::string(stem) + std::to_string(++made_)); }
  void write(const std::string& name, const Bytes& bytes) override {
    std::ofstream(name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), long(bytes.size()));
  }
  Bytes read(const std::string& name) override {
    std::ifstream in(name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

 private:
  TempDir dir_;
  int made_ = 0;
};

class PosixKernelContract : public ::testing::TestWithParam<tstest::KernelContractCase> {};

TEST_P(PosixKernelContract, Holds) {
  SCOPED_TRACE(GetParam().name);
  PosixFiles files;
  GetParam().check(kServices, files);
}

INSTANTIATE_TEST_SUITE_P(Services, PosixKernelContract, ::testing::ValuesIn(tstest::kKernelContract),
                         tstest::contract_case_id);

// ---- POSIX alone ------------------------------------------------------------

struct OpenCase {
  const char* name;
  int32_t flags, permission;
  bool create_first;
  bool want_ok;
};
constexpr OpenCase kOpens[] = {
    {"read-only open of an existing file", 0x8000, 0x100, true, true},
    {"read-only open of a missing file", 0x8000, 0x100, false, false},
    {"create, truncate, read-write", 0x8302, 0x80, false, true},
    {"unknown flag bit 0x10", 0x8010, 0x100, true, false},
    {"unknown flag bit 0x10000", 0x18000, 0x100, true, false},
    {"write-only and read-write at once", 0x8003, 0x100, true, false},
    {"text and binary at once", 0xC000, 0x100, true, false},
    {"unknown permission bit", 0x8000, 0x101, true, false},
};

TEST(PosixKernel, OpenFlags) {
  for (const auto& c : kOpens) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("f");
    if (c.create_first) close(open(path.c_str(), O_CREAT | O_WRONLY, 0644));
    const int32_t handle = krnOpen(path.c_str(), c.flags, c.permission);
    EXPECT_EQ(handle >= 0, c.want_ok) << "handle " << handle;
    if (handle >= 0) krnClose(handle);
  }
}

// Truncation is the contract's CreateEmptiesAnExistingFile.
TEST(PosixKernel, CreateGivesMode0666UnderTheUmask) {
  TempDir dir;
  const std::string path = dir.file("new");
  const mode_t old = umask(022);
  const int32_t h = krnOpen(path.c_str(), KRN_OPEN_CREATE_FLAGS, KRN_OPEN_CREATE_PERMISSION);
  umask(old);
  ASSERT_GE(h, 0);
  EXPECT_EQ(krnWrite(h, "hello", 5), 5);
  krnClose(h);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// A create over an empty file (what a saver gets: an unnamed temporary file
// by its /proc/self/fd name) empties it with no truncation, which on ext4
// would make the close write the whole file back; a file holding bytes is
// still emptied (CreateEmptiesAnExistingFile), and an empty one gets the
// times a truncation gives.
TEST(PosixKernel, CreateOverAnEmptyFileLeavesItsWriteBackToTheSystem) {
  TempDir dir;
  const std::vector<uint8_t> bytes(256 * 1024, 0x5A);
  const auto create_and_write = [&](const std::string& path) {
    const int32_t h = krnOpen(path.c_str(), KRN_OPEN_CREATE_FLAGS, KRN_OPEN_CREATE_PERMISSION);
    ASSERT_GE(h, 0);
    EXPECT_EQ(krnWrite(h, bytes.data(), static_cast<int32_t>(bytes.size())), static_cast<int32_t>(bytes.size()));
    krnClose(h);
  };
  const std::string fresh = dir.file("fresh");
  create_and_write(fresh);
  if (!tstest::still_delayed(fresh)) GTEST_SKIP() << "this file system allocates blocks before the close, or cannot say";
  const std::string empty = dir.file("empty");
  close(open(empty.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
  const struct timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, empty.c_str(), past, 0), 0);
  const int32_t h = krnOpen(empty.c_str(), KRN_OPEN_CREATE_FLAGS, KRN_OPEN_CREATE_PERMISSION);
  ASSERT_GE(h, 0);
  struct stat st;
  ASSERT_EQ(stat(empty.c_str(), &st), 0);
  EXPECT_EQ(st.st_atim.tv_sec, 1000000000) << "a truncation leaves the access time";
  EXPECT_GT(st.st_mtim.tv_sec, 1000000000) << "a truncation sets the modification time";
  krnClose(h);
  create_and_write(empty);
  EXPECT_TRUE(tstest::still_delayed(empty)) << "the close wrote the file back";
}

TEST(PosixKernel, SeekBeyond32BitsFailsAndStaysPut) {
  TempDir dir;
  const std::string path = dir.file("big");
  const int fd = open(path.c_str(), O_CREAT | O_RDWR, 0644);
  ASSERT_EQ(ftruncate(fd, (off_t(3) << 30)), 0);  // sparse, 3 GiB
  close(fd);
  const int32_t h = krnOpen(path.c_str(), KRN_OPEN_READ_FLAGS, KRN_OPEN_READ_PERMISSION);
  ASSERT_GE(h, 0);
  EXPECT_EQ(krnSeek(h, 1000, KRN_SEEK_SET), 1000);
  EXPECT_EQ(krnSeek(h, 0, KRN_SEEK_END), -1);
  EXPECT_EQ(krnSeek(h, 0, KRN_SEEK_CUR), 1000);
  EXPECT_EQ(krnSeek(h, INT32_MAX - 1000 + 1, KRN_SEEK_CUR), -1) << "one past INT32_MAX";
  krnClose(h);
}

TEST(PosixKernel, PartialTransfersAreCompleted) {
  // A pipe delivers in small pieces; the read waits for the whole count.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::thread writer([fd = fds[1]] {
    for (int i = 0; i < 64; ++i) {
      const uint8_t piece[7] = {uint8_t(i), 1, 2, 3, 4, 5, 6};
      if (write(fd, piece, sizeof piece) != 7) break;
      usleep(200);
    }
    close(fd);
  });
  static uint8_t got[448];
  EXPECT_EQ(krnRead(fds[0], got, 448), 448);
  EXPECT_EQ(got[7 * 63], 63);
  writer.join();
  close(fds[0]);
}

}  // namespace
