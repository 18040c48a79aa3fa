// SPDX-License-Identifier: MIT
// The in-memory kernel: the kernel contract's cases over its services, with
// scratch files put in and read out through its file table, and what is its
// own: files handed in by the host, handles that outlive a removed file.
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tsraster/tskernel.h>

#include "kernel/memory/memory_files.h"
#include "tests/support/kernel_contract.h"

namespace {

namespace memory = tsraster::kernel::memory;
using Bytes = std::vector<uint8_t>;

// The services are listed by position, so their order here has to stay the one KernelServices
// expects. A contract case gets the kernel under test from this table.
const tstest::KernelServices kServices = {krnOpen,          krnRead,          krnSeek,        krnWrite,
                                          krnClose,         krnAlloc,         krnFree,        krnInitBitmap,
                                          krnCreatePalette, krnPaletteEntries, krnFreePalette};

// Scratch files in the kernel's own table, removed with this object.
class MemoryFiles : public tstest::ContractFiles {
 public:
  // Removes names as handed out, whether or not a case ever put a file under them.
  ~MemoryFiles() override {
    for (const auto& name : made_) memory::remove_file(name);
  }
  // The number is the count of names made so far, taken before the new one is added: asking twice
  // for "a" gives "mem/a0", then "mem/a1". The name is recorded here, not in write(), so a file
  // that a case creates through krnOpen is removed too.
  std::string name(const char* stem) override {
    made_.push_back("mem/" + std::string(stem) + std::to_string(made_.size()));
    return made_.back();
  }
  void write(const std::string& name, const Bytes& bytes) override { memory::put_file(name, bytes); }
  // A missing file reads as empty, so a case cannot tell the two apart through this call.
  Bytes read(const std::string& name) override { return memory::file_bytes(name).value_or(Bytes()); }

 private:
  std::vector<std::string> made_;
};

class MemoryKernelContract : public ::testing::TestWithParam<tstest::KernelContractCase> {};

// The files object lives for one case, and its destructor clears that case's names out of the
// kernel's table before the next case runs.
TEST_P(MemoryKernelContract, Holds) {
  SCOPED_TRACE(GetParam().name);
  MemoryFiles files;
  GetParam().check(kServices, files);
}

INSTANTIATE_TEST_SUITE_P(Services, MemoryKernelContract, ::testing::ValuesIn(tstest::kKernelContract),
                         tstest::contract_case_id);

// ---- The memory kernel alone ----------------------------------------------

TEST(MemoryKernel, ReadsAFileTheHostFilled) {
  // The host gets a pointer to the file's 4 bytes and fills them in place, with no handle open.
  uint8_t* bytes = memory::create_file("host/in", 4);
  ASSERT_NE(bytes, nullptr);
  memcpy(bytes, "abcd", 4);
  const int32_t h = krnOpen("host/in", KRN_OPEN_READ_FLAGS, KRN_OPEN_READ_PERMISSION);
  ASSERT_GE(h, 0);
  uint8_t got[8] = {};
  // Asking for 8 bytes of a 4-byte file gives a short count, not an error.
  EXPECT_EQ(krnRead(h, got, 8), 4);
  EXPECT_EQ(memcmp(got, "abcd", 4), 0);
  EXPECT_EQ(krnWrite(h, "x", 1), 0) << "a read-only handle writes nothing";
  EXPECT_EQ(krnClose(h), 1);
  EXPECT_EQ(krnClose(h), 0) << "a handle closes once";
  memory::remove_file("host/in");
}

TEST(MemoryKernel, AViewIsTheFileItself) {
  memory::put_file("host/view", Bytes{1, 2, 3});
  const auto view = memory::file_view("host/view");
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(*view, (Bytes{1, 2, 3}));
  // The view is held across the removal: the name is gone from the table, and a new lookup gives
  // null, while the bytes live on through the view.
  memory::remove_file("host/view");
  EXPECT_EQ(view->size(), 3u) << "the view keeps a removed file's bytes";
  EXPECT_EQ(memory::file_view("host/view"), nullptr);
}

TEST(MemoryKernel, TakesASavedFileOut) {
  const int32_t h = krnOpen("host/out", KRN_OPEN_CREATE_FLAGS, KRN_OPEN_CREATE_PERMISSION);
  ASSERT_GE(h, 0);
  // The new file is empty, so this seek goes 2 bytes past its end; the 1-byte write then makes it
  // 3 bytes long.
  EXPECT_EQ(krnSeek(h, 2, KRN_SEEK_SET), 2);
  EXPECT_EQ(krnWrite(h, "z", 1), 1);
  EXPECT_EQ(krnClose(h), 1);
  EXPECT_EQ(memory::take_file("host/out"), (Bytes{0, 0, 'z'})) << "a gap past the end reads as zeros";
  EXPECT_FALSE(memory::file_bytes("host/out").has_value()) << "taken out";
}

TEST(MemoryKernel, AnOpenHandleKeepsARemovedFile) {
  memory::put_file("host/gone", Bytes{7, 8});
  const int32_t h = krnOpen("host/gone", KRN_OPEN_READ_FLAGS, KRN_OPEN_READ_PERMISSION);
  ASSERT_GE(h, 0);
  memory::remove_file("host/gone");
  // The name can no longer be opened, yet the handle from before the removal still reads both
  // bytes.
  EXPECT_LT(krnOpen("host/gone", KRN_OPEN_READ_FLAGS, KRN_OPEN_READ_PERMISSION), 0);
  uint8_t got[2] = {};
  EXPECT_EQ(krnRead(h, got, 2), 2);
  EXPECT_EQ(got[1], 8);
  EXPECT_EQ(krnClose(h), 1);
}

TEST(MemoryKernel, RefusesFlagsItDoesNotKnow) {
  // The file exists, so a refused open below comes from the flags or the permission and not from a
  // missing name.
  memory::put_file("host/flags", Bytes{1});
  // The first two values add an unknown bit to 0x8000 (0x10, then 0x10000); the last two join
  // flags that exclude each other.
  for (int32_t flags : {0x8010, 0x18000, KRN_O_WRONLY | KRN_O_RDWR, KRN_O_TEXT | KRN_O_BINARY}) {
    SCOPED_TRACE(flags);
    EXPECT_LT(krnOpen("host/flags", flags, KRN_OPEN_READ_PERMISSION), 0);
  }
  EXPECT_LT(krnOpen("host/flags", KRN_OPEN_READ_FLAGS, 0x1), 0) << "unknown permission bit";
  memory::remove_file("host/flags");
}

}  // namespace
