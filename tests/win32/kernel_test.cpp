// SPDX-License-Identifier: MIT
// TSKERNEL.DLL's services, called through the ordinals the module imports:
// their exports, the kernel contract's cases, and what is Win32's alone.
#include <windows.h>

#include <stdint.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tsraster/tskernel.h>
#include "tests/support/kernel_contract.h"
#include "tests/win32/modules.h"

namespace tswin {
namespace {

struct KernelExport {
  const char* name;
  unsigned ordinal;
};
// Each name serves twice: as the trace label and as the string that a lookup by name must not
// find.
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
    // The null result is the expected one here: a service must resolve by ordinal while the same
    // name finds nothing.
    EXPECT_EQ(GetProcAddress(m, c.name), nullptr) << c.name << " is exported by name too";
  }
}

TEST(Win32KernelExports, ExtrasByNameAndOrdinal) {
  const HMODULE m = kernel_module();
  ASSERT_NE(m, nullptr);
  for (const KernelExport& c : {KernelExport{"krnPaletteEntries", 200}, KernelExport{"krnFreePalette", 201}}) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(GetProcAddress(m, c.name), nullptr);
    // Two failed lookups would compare equal, so the null check above is what gives this
    // comparison its meaning.
    EXPECT_EQ(by_ordinal(m, c.ordinal), GetProcAddress(m, c.name));
  }
}

// Scratch files as TempFile makes them, deleted when this goes.
class Win32Files : public tstest::ContractFiles {
 public:
  // Each call makes a new file, even for a stem used before. The string returned is the key that
  // write() and read() look up later, so callers must pass it back unchanged.
  std::string name(const char* stem) override {
    made_.push_back(std::make_unique<TempFile>(stem));
    return made_.back()->name();
  }
  void write(const std::string& name, const Bytes& bytes) override { find(name).write(bytes); }
  Bytes read(const std::string& name) override { return find(name).read(); }

 private:
  // Compares against the full name that name() returned, not the stem.
  const TempFile& find(const std::string& name) const {
    for (const auto& f : made_)
      if (name == f->name()) return *f;
    ADD_FAILURE() << name << " was not made by name()";
    return *made_.front();
  }
  std::vector<std::unique_ptr<TempFile>> made_;
};

class Win32KernelContract : public ::testing::TestWithParam<tstest::KernelContractCase> {
 protected:
  // A fatal failure in SetUp makes GoogleTest skip the test body, so no contract case runs against
  // an incomplete kernel.
  void SetUp() override { ASSERT_TRUE(kernel().complete()) << "TSKERNEL.DLL did not load or lacks a service"; }
};

TEST_P(Win32KernelContract, Holds) {
  SCOPED_TRACE(GetParam().name);
  // Built afresh for each case, so its scratch files go when the case ends and none carry over to
  // the next.
  Win32Files files;
  GetParam().check(kernel(), files);
}

// Turns each row of the contract table into a test of its own, with contract_case_id supplying its
// name.
INSTANTIATE_TEST_SUITE_P(Services, Win32KernelContract, ::testing::ValuesIn(tstest::kKernelContract),
                         tstest::contract_case_id);

// ---- Win32 alone ---------------------------------------------------------------

// Truncation itself is the contract's CreateEmptiesAnExistingFile.
TEST(Win32Kernel, CreatedFileStaysWritable) {
  ASSERT_TRUE(kernel().complete()) << "TSKERNEL.DLL did not load or lacks a service";
  TempFile file("writable");
  file.write(Bytes(100, 0x55));
  const int32_t h = kernel().open(file.name(), KRN_OPEN_CREATE_FLAGS, KRN_OPEN_CREATE_PERMISSION);
  ASSERT_GE(h, 0);
  EXPECT_EQ(kernel().write(h, "xyz", 3), 3);
  kernel().close(h);
  const DWORD attributes = GetFileAttributesA(file.name());
  // GetFileAttributesA reports failure as a value with every bit set, so a file that cannot be
  // queried fails this check as well.
  EXPECT_EQ(attributes & FILE_ATTRIBUTE_READONLY, 0u) << "a created file stays writable";
}

}  // namespace
}  // namespace tswin
