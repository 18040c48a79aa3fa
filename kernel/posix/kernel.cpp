// SPDX-License-Identifier: MIT
// libtskernel on POSIX: the kernel services over open/read/lseek/write/close
// and malloc.
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <tsraster/tskernel.h>
#include "kernel/posix/emptying_open.h"

namespace {

constexpr int32_t kKnownFlags = KRN_O_WRONLY | KRN_O_RDWR | KRN_O_APPEND | KRN_O_CREAT | KRN_O_TRUNC |
                                KRN_O_EXCL | KRN_O_TEXT | KRN_O_BINARY;
constexpr int32_t kKnownPermissions = KRN_S_IREAD | KRN_S_IWRITE;

// The Win32 runtime's open flags as POSIX ones; false for bits it does not
// know or an access mode that is both write-only and read-write.
bool translate_flags(int32_t flags, int* out) {
  if ((flags & ~kKnownFlags) != 0) return false;
  int access = O_RDONLY;
  switch (flags & (KRN_O_WRONLY | KRN_O_RDWR)) {
    case 0: access = O_RDONLY; break;
    case KRN_O_WRONLY: access = O_WRONLY; break;
    case KRN_O_RDWR: access = O_RDWR; break;
    default: return false;
  }
  if ((flags & KRN_O_TEXT) && (flags & KRN_O_BINARY)) return false;
  int result = access | O_CLOEXEC;
  if (flags & KRN_O_APPEND) result |= O_APPEND;
  if (flags & KRN_O_CREAT) result |= O_CREAT;
  if (flags & KRN_O_TRUNC) result |= O_TRUNC;
  if (flags & KRN_O_EXCL) result |= O_EXCL;
  *out = result;
  return true;
}

// A file is always readable on the platform these values come from, so the
// write permission alone means read and write; the umask applies as usual.
mode_t translate_permission(int32_t permission) {
  return (permission & KRN_S_IWRITE) ? 0666 : 0444;
}

}  // namespace

extern "C" {

KRN_API int32_t TS_CALL krnOpen(const char* name, int32_t flags, int32_t permission) {
  int posix_flags = 0;
  if (name == nullptr || !translate_flags(flags, &posix_flags)) return -1;
  if ((permission & ~kKnownPermissions) != 0) return -1;
  // An empty file is not truncated (emptying_open says why).
  return tsraster::kernel::emptying_open(name, posix_flags, translate_permission(permission));
}

KRN_API int32_t TS_CALL krnRead(int32_t handle, void* buffer, int32_t count) {
  if (count < 0) return -1;
  int32_t done = 0;
  while (done < count) {
    const ssize_t got = read(handle, static_cast<uint8_t*>(buffer) + done, static_cast<size_t>(count - done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return done > 0 ? done : -1;
    if (got == 0) break;
    done += static_cast<int32_t>(got);
  }
  return done;
}

KRN_API int32_t TS_CALL krnSeek(int32_t handle, int32_t offset, int32_t origin) {
  int whence;
  switch (origin) {
    case KRN_SEEK_SET: whence = SEEK_SET; break;
    case KRN_SEEK_CUR: whence = SEEK_CUR; break;
    case KRN_SEEK_END: whence = SEEK_END; break;
    default: return -1;
  }
  if (whence == SEEK_SET && offset >= 0) {
    // The target fits in 32 bits by its type: one system call.
    const off_t at = lseek(handle, offset, SEEK_SET);
    return at < 0 ? -1 : static_cast<int32_t>(at);
  }
  const off_t before = lseek(handle, 0, SEEK_CUR);
  if (before < 0) return -1;
  const off_t after = lseek(handle, offset, whence);
  if (after < 0) return -1;
  if (after > INT32_MAX) {
    // A position the caller cannot hold: stay where the file was.
    lseek(handle, before, SEEK_SET);
    return -1;
  }
  return static_cast<int32_t>(after);
}

KRN_API int32_t TS_CALL krnWrite(int32_t handle, const void* buffer, int32_t count) {
  if (count <= 0) return 0;
  int32_t done = 0;
  while (done < count) {
    const ssize_t put = write(handle, static_cast<const uint8_t*>(buffer) + done, static_cast<size_t>(count - done));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) break;
    done += static_cast<int32_t>(put);
  }
  return done;
}

KRN_API int32_t TS_CALL krnClose(int32_t handle) { return close(handle) == 0 ? 1 : 0; }

// Blocks start on a cache line: copies between them and the page cache then
// keep the alignment that the processor's fast copy paths want.
KRN_API void* TS_CALL krnAlloc(uint32_t size) {
  void* block = nullptr;
  return posix_memalign(&block, 64, size != 0 ? size : 1) == 0 ? block : nullptr;
}

KRN_API int32_t TS_CALL krnFree(void* block) {
  free(block);
  return 1;
}

}  // extern "C"
