// SPDX-License-Identifier: MIT
// The kernel services over files held in memory: a table of named byte
// arrays (memory_files.h) and a table of handles, each a file and a
// position. For hosts without a file system, such as a WebAssembly page.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include <tsraster/tskernel.h>
#include "kernel/memory/memory_files.h"

namespace tsraster {
namespace kernel {
namespace memory {
namespace {

using Bytes = std::vector<uint8_t>;

struct Handle {
  std::shared_ptr<Bytes> file;  // null: the slot is free
  int64_t position = 0;
  bool readable = false;
  bool writable = false;
};

// The open flags the services know, as in the POSIX kernel: anything else
// is refused rather than guessed at.
constexpr int32_t kKnownFlags = KRN_O_WRONLY | KRN_O_RDWR | KRN_O_APPEND | KRN_O_CREAT | KRN_O_TRUNC |
                                KRN_O_EXCL | KRN_O_TEXT | KRN_O_BINARY;
constexpr int32_t kKnownPermissions = KRN_S_IREAD | KRN_S_IWRITE;

struct Tables {
  std::mutex lock;
  std::map<std::string, std::shared_ptr<Bytes>> files;
  std::vector<Handle> handles;
};

Tables& tables() {
  static Tables* t = new Tables;  // never destroyed: services may run at exit
  return *t;
}

// The open handle `h`, or null; the caller holds the lock.
Handle* find(Tables& t, int32_t h) {
  if (h < 0 || static_cast<size_t>(h) >= t.handles.size()) return nullptr;
  Handle* handle = &t.handles[static_cast<size_t>(h)];
  return handle->file ? handle : nullptr;
}

}  // namespace

uint8_t* create_file(const std::string& name, size_t size) {
  if (size > static_cast<size_t>(INT32_MAX)) return nullptr;
  try {
    auto bytes = std::make_shared<Bytes>(size);
    Tables& t = tables();
    std::lock_guard<std::mutex> hold(t.lock);
    t.files[name] = bytes;
    return bytes->data();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void put_file(const std::string& name, Bytes bytes) {
  auto file = std::make_shared<Bytes>(std::move(bytes));
  Tables& t = tables();
  std::lock_guard<std::mutex> hold(t.lock);
  t.files[name] = std::move(file);
}

std::optional<Bytes> file_bytes(const std::string& name) {
  Tables& t = tables();
  std::lock_guard<std::mutex> hold(t.lock);
  const auto it = t.files.find(name);
  if (it == t.files.end()) return std::nullopt;
  return *it->second;
}

std::shared_ptr<const Bytes> file_view(const std::string& name) {
  Tables& t = tables();
  std::lock_guard<std::mutex> hold(t.lock);
  const auto it = t.files.find(name);
  if (it == t.files.end()) return nullptr;
  return it->second;
}

std::optional<Bytes> take_file(const std::string& name) {
  Tables& t = tables();
  std::lock_guard<std::mutex> hold(t.lock);
  const auto it = t.files.find(name);
  if (it == t.files.end()) return std::nullopt;
  std::shared_ptr<Bytes> file = std::move(it->second);
  t.files.erase(it);
  // Moved out only when no handle shares the bytes; otherwise copied.
  if (file.use_count() == 1) return std::move(*file);
  return *file;
}

void remove_file(const std::string& name) {
  Tables& t = tables();
  std::lock_guard<std::mutex> hold(t.lock);
  t.files.erase(name);
}

}  // namespace memory
}  // namespace kernel
}  // namespace tsraster

using tsraster::kernel::memory::Bytes;
using tsraster::kernel::memory::Handle;
using tsraster::kernel::memory::kKnownFlags;
using tsraster::kernel::memory::kKnownPermissions;
using tsraster::kernel::memory::tables;
using tsraster::kernel::memory::Tables;

extern "C" {

KRN_API int32_t TS_CALL krnOpen(const char* name, int32_t flags, int32_t permission) {
  if (name == nullptr || (flags & ~kKnownFlags) != 0 || (permission & ~kKnownPermissions) != 0) return -1;
  if ((flags & KRN_O_TEXT) && (flags & KRN_O_BINARY)) return -1;
  const int32_t access = flags & (KRN_O_WRONLY | KRN_O_RDWR);
  if (access == (KRN_O_WRONLY | KRN_O_RDWR)) return -1;
  try {
    Tables& t = tables();
    std::lock_guard<std::mutex> hold(t.lock);
    auto it = t.files.find(name);
    if (it == t.files.end()) {
      if (!(flags & KRN_O_CREAT)) return -1;
      it = t.files.emplace(name, std::make_shared<Bytes>()).first;
    } else if ((flags & KRN_O_CREAT) && (flags & KRN_O_EXCL)) {
      return -1;
    }
    if ((flags & KRN_O_TRUNC) && access != 0) it->second->clear();
    size_t slot = 0;
    while (slot < t.handles.size() && t.handles[slot].file) ++slot;
    if (slot > static_cast<size_t>(INT32_MAX)) return -1;
    if (slot == t.handles.size()) t.handles.emplace_back();
    Handle& h = t.handles[slot];
    h.file = it->second;
    h.position = 0;
    h.readable = access != KRN_O_WRONLY;
    h.writable = access != 0;
    return static_cast<int32_t>(slot);
  } catch (const std::bad_alloc&) {
    return -1;
  }
}

KRN_API int32_t TS_CALL krnRead(int32_t handle, void* buffer, int32_t count) {
  if (count < 0) return -1;
  Tables& t = tables();
  std::lock_guard<std::mutex> hold(t.lock);
  Handle* h = tsraster::kernel::memory::find(t, handle);
  if (h == nullptr || !h->readable) return -1;
  const int64_t size = static_cast<int64_t>(h->file->size());
  const int64_t left = h->position < size ? size - h->position : 0;
  const int32_t n = static_cast<int32_t>(left < count ? left : count);
  if (n > 0) memcpy(buffer, h->file->data() + h->position, static_cast<size_t>(n));
  h->position += n;
  return n;
}

KRN_API int32_t TS_CALL krnSeek(int32_t handle, int32_t offset, int32_t origin) {
  Tables& t = tables();
  std::lock_guard<std::mutex> hold(t.lock);
  Handle* h = tsraster::kernel::memory::find(t, handle);
  if (h == nullptr) return -1;
  int64_t base;
  switch (origin) {
    case KRN_SEEK_SET: base = 0; break;
    case KRN_SEEK_CUR: base = h->position; break;
    case KRN_SEEK_END: base = static_cast<int64_t>(h->file->size()); break;
    default: return -1;
  }
  const int64_t at = base + offset;
  // Before the start, or a position the caller cannot hold: no move.
  if (at < 0 || at > INT32_MAX) return -1;
  h->position = at;
  return static_cast<int32_t>(at);
}

KRN_API int32_t TS_CALL krnWrite(int32_t handle, const void* buffer, int32_t count) {
  if (count <= 0) return 0;
  Tables& t = tables();
  std::lock_guard<std::mutex> hold(t.lock);
  Handle* h = tsraster::kernel::memory::find(t, handle);
  if (h == nullptr || !h->writable) return 0;
  // A file never grows past the largest 32-bit position; a gap left by a
  // seek past the end reads as zeros.
  const int64_t room = INT32_MAX - h->position;
  const int32_t n = static_cast<int32_t>(room < count ? room : count);
  if (n <= 0) return 0;
  const size_t end = static_cast<size_t>(h->position + n);
  try {
    if (h->file->size() < end) h->file->resize(end);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  memcpy(h->file->data() + h->position, buffer, static_cast<size_t>(n));
  h->position += n;
  return n;
}

KRN_API int32_t TS_CALL krnClose(int32_t handle) {
  Tables& t = tables();
  std::lock_guard<std::mutex> hold(t.lock);
  Handle* h = tsraster::kernel::memory::find(t, handle);
  if (h == nullptr) return 0;
  *h = Handle();
  return 1;
}

KRN_API void* TS_CALL krnAlloc(uint32_t size) {
  void* block = nullptr;
  return posix_memalign(&block, 64, size != 0 ? size : 1) == 0 ? block : nullptr;
}

KRN_API int32_t TS_CALL krnFree(void* block) {
  free(block);
  return 1;
}

}  // extern "C"
