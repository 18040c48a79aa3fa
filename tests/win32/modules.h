// SPDX-License-Identifier: MIT
// TSRASTER.DLL and TSKERNEL.DLL loaded at run time, as a host loads them, the
// kernel services resolved by ordinal, and scratch files for the tests.
#ifndef TSRASTER_TESTS_WIN32_MODULES_H
#define TSRASTER_TESTS_WIN32_MODULES_H

#include <windows.h>

#include <stdint.h>

#include <string>
#include <vector>

#include <tsraster/filter.h>
#include <tsraster/tskernel.h>
#include "tests/support/kernel_contract.h"

namespace tswin {

using Bytes = std::vector<uint8_t>;

// TSRASTER.DLL, loaded once from the test program's directory; null when it
// does not load (the caller's test then fails with the system's error code).
HMODULE raster_module();
// TSKERNEL.DLL, the instance the module imported.
HMODULE kernel_module();
// The system's last error after raster_module() failed; 0 otherwise.
DWORD load_error();

// An export by ordinal, null when that ordinal has no address.
FARPROC by_ordinal(HMODULE module, unsigned ordinal);

// The nine services by their ordinals and the two extras by name. Members
// are null where the export is missing.
struct KernelServices : tstest::KernelServices {
  bool complete() const;
};
const KernelServices& kernel();

// The module's entry points by name.
struct EntryPoints {
  FltInfoProc info;
  FltLoadProc load;
  FltSaveProc save;
  bool complete() const { return info != nullptr && load != nullptr && save != nullptr; }
};
const EntryPoints& entry_points();

// A file name in the temporary directory, unique to this process and call;
// the file, if made, is deleted when the object goes.
class TempFile {
 public:
  explicit TempFile(const char* stem);
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const char* name() const { return name_.c_str(); }
  void write(const Bytes& bytes) const;
  Bytes read() const;  // empty when the file does not exist

 private:
  std::string name_;
};

}  // namespace tswin

#endif  // TSRASTER_TESTS_WIN32_MODULES_H
