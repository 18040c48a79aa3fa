// SPDX-License-Identifier: MIT
// The module binds all of its kernel services when it is loaded: against a
// kernel that lacks one, dlopen fails even with RTLD_LAZY, so a host learns
// it at once rather than in the middle of a load. This program defines no
// kernel service and does not link libtskernel.
#include <dlfcn.h>

#include <string>

#include <gtest/gtest.h>

namespace {

TEST(ModuleBinding, MissingServiceRefusesTheModuleAtLoad) {
  ASSERT_EQ(dlopen(TS_KERNEL_SONAME, RTLD_LAZY | RTLD_NOLOAD), nullptr) << "a kernel is loaded already";
  // The stub carries libtskernel's soname. A loaded object of that soname
  // satisfies the module's dependency before any directory is searched, so
  // the module meets the stub whatever its $ORIGIN run path and the
  // environment's library path hold.
  void* stub = dlopen(TS_STUB_KERNEL_PATH, RTLD_LAZY | RTLD_LOCAL);
  ASSERT_NE(stub, nullptr) << dlerror();
  void* loaded = dlopen(TS_KERNEL_SONAME, RTLD_LAZY | RTLD_NOLOAD);
  ASSERT_EQ(loaded, stub) << "the stub is not the loaded " TS_KERNEL_SONAME;
  dlclose(loaded);

  void* module = dlopen(TS_MODULE_PATH, RTLD_LAZY | RTLD_LOCAL);
  const char* error = module == nullptr ? dlerror() : nullptr;
  EXPECT_EQ(module, nullptr) << "the module loaded beside a kernel without krnCreatePalette";
  ASSERT_NE(error, nullptr);
  EXPECT_NE(std::string(error).find("undefined symbol: krnCreatePalette"), std::string::npos) << error;
  if (module != nullptr) dlclose(module);
  dlclose(stub);
}

}  // namespace
