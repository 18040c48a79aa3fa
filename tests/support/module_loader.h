// SPDX-License-Identifier: MIT
// The one dlopen loader of the programs that meet the real shared objects as
// a host does (the dynamic and concurrency tests, the module benchmark):
// libtsraster's entry points and libtskernel's services, resolved by name.
// Header only, so the benchmarks use it in builds without the tests.
#ifndef TSRASTER_TESTS_SUPPORT_MODULE_LOADER_H
#define TSRASTER_TESTS_SUPPORT_MODULE_LOADER_H

#include <dlfcn.h>

#include <string>

#include <tsraster/filter.h>
#include <tsraster/tskernel.h>

namespace tstest {

// The module's entry points.
struct ModuleEntries {
  void* library = nullptr;  // null when it did not open
  std::string error;        // why it did not open, or the first name not found
  FltInfoProc info = nullptr;
  FltLoadProc load = nullptr;
  FltSaveProc save = nullptr;
  decltype(&DllMain) main = nullptr;
};

// The kernel services a host calls itself.
struct KernelEntries {
  void* library = nullptr;
  std::string error;
  decltype(&krnOpen) open = nullptr;
  decltype(&krnRead) read = nullptr;
  decltype(&krnSeek) seek = nullptr;
  decltype(&krnClose) close = nullptr;
  decltype(&krnPaletteEntries) palette_entries = nullptr;
  decltype(&krnFreePalette) free_palette = nullptr;
};

namespace loader_detail {

inline void* open_library(const char* path, std::string& error) {
  void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* why = dlerror();
    error = why != nullptr ? why : std::string("cannot open ") + path;
  }
  return library;
}

// `name` in `library` or the objects it depends on; a name not found is
// noted in `error` (the first one only) and leaves `to` null.
template <typename T>
void resolve(void* library, const char* name, T& to, std::string& error) {
  to = reinterpret_cast<T>(dlsym(library, name));
  if (to == nullptr && error.empty()) error = std::string(name) + " not found";
}

inline void resolve_kernel(KernelEntries& k) {
  resolve(k.library, "krnOpen", k.open, k.error);
  resolve(k.library, "krnRead", k.read, k.error);
  resolve(k.library, "krnSeek", k.seek, k.error);
  resolve(k.library, "krnClose", k.close, k.error);
  resolve(k.library, "krnPaletteEntries", k.palette_entries, k.error);
  resolve(k.library, "krnFreePalette", k.free_palette, k.error);
}

}  // namespace loader_detail

// Opens the module at `path` (RTLD_NOW | RTLD_LOCAL, for the process's life)
// and resolves its entry points.
inline ModuleEntries open_module(const char* path) {
  ModuleEntries m;
  m.library = loader_detail::open_library(path, m.error);
  if (m.library == nullptr) return m;
  loader_detail::resolve(m.library, "fltInfo", m.info, m.error);
  loader_detail::resolve(m.library, "fltLoad", m.load, m.error);
  loader_detail::resolve(m.library, "fltSave", m.save, m.error);
  loader_detail::resolve(m.library, "DllMain", m.main, m.error);
  return m;
}

// Opens the kernel at `path` on its own handle and resolves its services.
inline KernelEntries open_kernel(const char* path) {
  KernelEntries k;
  k.library = loader_detail::open_library(path, k.error);
  if (k.library != nullptr) loader_detail::resolve_kernel(k);
  return k;
}

// The services of the kernel `module` bound to, found through its handle.
inline KernelEntries kernel_of(const ModuleEntries& module) {
  KernelEntries k;
  k.library = module.library;
  if (k.library == nullptr) {
    k.error = module.error;
    return k;
  }
  loader_detail::resolve_kernel(k);
  return k;
}

}  // namespace tstest

#endif  // TSRASTER_TESTS_SUPPORT_MODULE_LOADER_H
