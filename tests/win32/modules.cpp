// SPDX-License-Identifier: MIT
#include "tests/win32/modules.h"

#include <stdio.h>

#include <fstream>
#include <iterator>

namespace tswin {
namespace {

// FARPROC to a typed pointer; void (*)() converts to any function type
// without a cast warning.
template <class F>
F as(FARPROC proc) {
  return reinterpret_cast<F>(reinterpret_cast<void (*)()>(proc));
}

std::string program_directory() {
  char path[MAX_PATH];
  const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string text(path, length);
  // Keeps the trailing separator, so a leaf name can be appended directly. With no separator, npos
  // + 1 wraps to 0 and the result is empty.
  return text.substr(0, text.find_last_of("\\/") + 1);
}

// Written only while raster_module() initialises its static, so it stays 0 until that function has
// run and failed.
DWORD g_load_error = 0;

}  // namespace

// The static's initialiser runs on the first call only, so a failed load is remembered as null and
// not tried again.
HMODULE raster_module() {
  // A full path, so no other copy on the search path is taken; the loader
  // finds TSKERNEL.DLL in the program's directory.
  static const HMODULE module = [] {
    const HMODULE loaded = LoadLibraryA((program_directory() + "TSRASTER.DLL").c_str());
    // Read at once, because a later system call may replace the thread's last error.
    if (loaded == nullptr) g_load_error = GetLastError();
    return loaded;
  }();
  return module;
}

HMODULE kernel_module() {
  // GetModuleHandleA() finds only modules already in the process, so the raster module has to be
  // loaded first.
  if (raster_module() == nullptr) return nullptr;
  return GetModuleHandleA("TSKERNEL.DLL");
}

DWORD load_error() { return g_load_error; }

FARPROC by_ordinal(HMODULE module, unsigned ordinal) {
  // MAKEINTRESOURCEA puts the ordinal where a name pointer would go; GetProcAddress() takes a
  // value with a zero high word as an ordinal, so only 16 bits count.
  return GetProcAddress(module, MAKEINTRESOURCEA(ordinal));
}

bool KernelServices::complete() const {
  return open && read && seek && write && close && alloc && free && init_bitmap && create_palette &&
         palette_entries && free_palette;
}

const KernelServices& kernel() {
  static const KernelServices services = [] {
    // Value-initialised, so without a module each member is null and complete() is false.
    KernelServices s{};
    const HMODULE m = kernel_module();
    if (m == nullptr) return s;
    s.open = as<decltype(s.open)>(by_ordinal(m, 189));
    s.read = as<decltype(s.read)>(by_ordinal(m, 190));
    s.seek = as<decltype(s.seek)>(by_ordinal(m, 191));
    s.write = as<decltype(s.write)>(by_ordinal(m, 192));
    s.close = as<decltype(s.close)>(by_ordinal(m, 188));
    s.alloc = as<decltype(s.alloc)>(by_ordinal(m, 174));
    s.free = as<decltype(s.free)>(by_ordinal(m, 179));
    s.init_bitmap = as<decltype(s.init_bitmap)>(by_ordinal(m, 134));
    s.create_palette = as<decltype(s.create_palette)>(by_ordinal(m, 163));
    s.palette_entries = as<decltype(s.palette_entries)>(GetProcAddress(m, "krnPaletteEntries"));
    s.free_palette = as<decltype(s.free_palette)>(GetProcAddress(m, "krnFreePalette"));
    return s;
  }();
  return services;
}

const EntryPoints& entry_points() {
  static const EntryPoints entries = [] {
    EntryPoints e{};
    const HMODULE m = raster_module();
    if (m == nullptr) return e;
    e.info = as<FltInfoProc>(GetProcAddress(m, "fltInfo"));
    e.load = as<FltLoadProc>(GetProcAddress(m, "fltLoad"));
    e.save = as<FltSaveProc>(GetProcAddress(m, "fltSave"));
    return e;
  }();
  return entries;
}

TempFile::TempFile(const char* stem) {
  static unsigned serial = 0;
  char directory[MAX_PATH];
  const DWORD length = GetTempPathA(MAX_PATH, directory);
  char leaf[96];
  // For stem "a" in process 1234 the first object gets "a-1234-1.ras".
  snprintf(leaf, sizeof leaf, "%s-%lu-%u.ras", stem, static_cast<unsigned long>(GetCurrentProcessId()), ++serial);
  name_ = std::string(directory, length) + leaf;
  // Process ids are reused, so an earlier run may have left a file of this name.
  DeleteFileA(name_.c_str());
}

TempFile::~TempFile() { DeleteFileA(name_.c_str()); }

void TempFile::write(const Bytes& bytes) const {
  // Each call replaces the whole content; binary mode keeps newline bytes from being expanded.
  std::ofstream out(name_, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes TempFile::read() const {
  std::ifstream in(name_, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace tswin
