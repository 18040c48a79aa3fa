// SPDX-License-Identifier: MIT
// libtskernel on POSIX: open flags and permissions, whole transfers, 32-bit
// positions, blocks and palettes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <tsraster/tskernel.h>

#include "tests/support/temp_dir.h"

namespace {

class TempDir : public tstest::TempDir {
 public:
  TempDir() : tstest::TempDir("tskernel") {}
  std::string file(const char* name) const { return *this / name; }
};

// One open to try: create_first puts an empty file at the path beforehand, and want_ok says
// whether a handle of 0 or more is expected.
struct OpenCase {
  const char* name;
  int32_t flags, permission;
  bool create_first;
  bool want_ok;
};
// Flags are written as raw numbers, so the values themselves are pinned and not just the header's
// names. The rows with bad bits create the file first, so that only the bits can make the open
// fail.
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
    // A new directory for each row, so a file made by one row cannot satisfy the next.
    TempDir dir;
    const std::string path = dir.file("f");
    if (c.create_first) close(open(path.c_str(), O_CREAT | O_WRONLY, 0644));
    const int32_t handle = krnOpen(path.c_str(), c.flags, c.permission);
    EXPECT_EQ(handle >= 0, c.want_ok) << "handle " << handle;
    if (handle >= 0) krnClose(handle);
  }
}

TEST(PosixKernel, CreateGivesMode0666UnderTheUmaskAndTruncates) {
  TempDir dir;
  const std::string path = dir.file("new");
  // The umask belongs to the whole process, so it is put back right after the open, before an
  // assertion can leave the test. With 022, 0666 becomes 0644.
  const mode_t old = umask(022);
  int32_t h = krnOpen(path.c_str(), KRN_OPEN_CREATE_FLAGS, KRN_OPEN_CREATE_PERMISSION);
  umask(old);
  ASSERT_GE(h, 0);
  EXPECT_EQ(krnWrite(h, "hello", 5), 5);
  krnClose(h);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  h = krnOpen(path.c_str(), KRN_OPEN_CREATE_FLAGS, KRN_OPEN_CREATE_PERMISSION);
  ASSERT_GE(h, 0);
  // Seeking to the end returns the size: 0 here, where the first open left 5 bytes.
  EXPECT_EQ(krnSeek(h, 0, KRN_SEEK_END), 0) << "an existing file is emptied";
  krnClose(h);
}

// Byte i of the file holds the value i, so a byte read back tells its own position. The write
// leaves the position at 100; the seeks move it to 10 and then 15, and 100 - 15 = 85 bytes remain
// for the read.
TEST(PosixKernel, ReadWriteSeek) {
  TempDir dir;
  const std::string path = dir.file("rw");
  const int32_t h = krnOpen(path.c_str(), KRN_OPEN_CREATE_FLAGS, KRN_OPEN_CREATE_PERMISSION);
  ASSERT_GE(h, 0);
  uint8_t data[100];
  for (int i = 0; i < 100; ++i) data[i] = uint8_t(i);
  EXPECT_EQ(krnWrite(h, data, 100), 100);
  EXPECT_EQ(krnSeek(h, 10, KRN_SEEK_SET), 10);
  EXPECT_EQ(krnSeek(h, 5, KRN_SEEK_CUR), 15);
  uint8_t got[200] = {};
  EXPECT_EQ(krnRead(h, got, 200), 85) << "short at the end of the file";
  EXPECT_EQ(got[0], 15);
  // At the end of the file a read returns 0, which differs from the negative result of a failed
  // read.
  EXPECT_EQ(krnRead(h, got, 10), 0);
  EXPECT_EQ(krnSeek(h, 0, KRN_SEEK_END), 100);
  EXPECT_EQ(krnSeek(h, 0, 3), -1) << "unknown origin";
  EXPECT_EQ(krnSeek(h, -1, KRN_SEEK_SET), -1);
  EXPECT_EQ(krnWrite(h, data, 0), 0);
  krnClose(h);
  // The two calls report failure differently: a read gives a negative number, a write gives a
  // count of 0.
  EXPECT_LT(krnRead(h, got, 1), 0) << "closed handle";
  EXPECT_EQ(krnWrite(h, data, 1), 0) << "closed handle: nothing written";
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
  // The end is at 3221225472, above INT32_MAX (2147483647), so it cannot be returned. The next
  // call asks for the current position and shows that the failed seek did not move it from 1000.
  EXPECT_EQ(krnSeek(h, 0, KRN_SEEK_END), -1);
  EXPECT_EQ(krnSeek(h, 0, KRN_SEEK_CUR), 1000);
  // 1000 plus this offset is 2147483648, though the offset itself fits in 32 bits.
  EXPECT_EQ(krnSeek(h, INT32_MAX - 1000 + 1, KRN_SEEK_CUR), -1) << "one past INT32_MAX";
  krnClose(h);
}

// The pipe's descriptor is passed to krnRead directly as a handle. The writer sends 64 pieces of 7
// bytes, 448 in all, each starting with its own number, so the last piece starts at 7 * 63 and
// holds 63.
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
    // Closing the write end lets a waiting read finish even if the loop stopped early.
    close(fd);
  });
  static uint8_t got[448];
  EXPECT_EQ(krnRead(fds[0], got, 448), 448);
  EXPECT_EQ(got[7 * 63], 63);
  // The writer is joined before the read end closes, as writing to a pipe with no reader raises
  // SIGPIPE.
  writer.join();
  close(fds[0]);
}

TEST(PosixKernel, BlocksBitmapsPalettes) {
  void* zero = krnAlloc(0);
  EXPECT_NE(zero, nullptr) << "a block of 0 bytes is still a block";
  krnFree(zero);

  BitmapRecord bitmap{};
  // A value other than zero, so that krnInitBitmap clearing the field would show.
  bitmap.color_count = 9;
  krnInitBitmap(&bitmap, 3, 4, 24);
  EXPECT_EQ(bitmap.width, 3);
  EXPECT_EQ(bitmap.height, 4);
  EXPECT_EQ(bitmap.bits_per_pixel, 24);
  EXPECT_EQ(bitmap.color_count, 9) << "nothing else is touched";

  PaletteEntry entries[3] = {{1, 2, 3, 0}, {4, 5, 6, 0}, {7, 8, 9, 0}};
  const uintptr_t palette = krnCreatePalette(entries, 3);
  ASSERT_NE(palette, 0u);
  entries[0].blue = 99;  // the palette keeps its own copy
  PaletteEntry back[4] = {};
  EXPECT_EQ(krnPaletteEntries(palette, back, 4), 3);
  // The first byte of an entry is blue and the third is red, so {7, 8, 9, 0} has red 9.
  EXPECT_EQ(back[0].blue, 1);
  EXPECT_EQ(back[2].red, 9);
  EXPECT_EQ(krnPaletteEntries(palette, back, 1), 3) << "count, even when fewer are copied";
  krnFreePalette(palette);
  // A palette needs 1 to 256 entries, and 0 is the failure result. The array holds just 3, so a
  // count of 257 has to be refused before the entries are read.
  EXPECT_EQ(krnCreatePalette(entries, 0), 0u);
  EXPECT_EQ(krnCreatePalette(entries, 257), 0u);
}

}  // namespace
