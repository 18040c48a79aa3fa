// SPDX-License-Identifier: MIT
// TSKERNEL.DLL: the kernel services over the Win32 C runtime's low-level
// _open/_read/_lseeki64/_write/_close and malloc.
#include <fcntl.h>
#include <io.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <tsraster/tskernel.h>

// The module's open flags, permissions and seek origins are this runtime's
// own values, so they pass through untranslated.
static_assert(KRN_O_RDONLY == _O_RDONLY && KRN_O_WRONLY == _O_WRONLY && KRN_O_RDWR == _O_RDWR,
              "access modes");
static_assert(KRN_O_APPEND == _O_APPEND && KRN_O_CREAT == _O_CREAT && KRN_O_TRUNC == _O_TRUNC &&
                  KRN_O_EXCL == _O_EXCL && KRN_O_TEXT == _O_TEXT && KRN_O_BINARY == _O_BINARY,
              "open flags");
static_assert(KRN_S_IREAD == _S_IREAD && KRN_S_IWRITE == _S_IWRITE, "permissions");
static_assert(KRN_SEEK_SET == SEEK_SET && KRN_SEEK_CUR == SEEK_CUR && KRN_SEEK_END == SEEK_END,
              "seek origins");

extern "C" {

int32_t TS_CALL krnOpen(const char* name, int32_t flags, int32_t permission) {
  if (name == nullptr) return -1;
  // Not inherited by child processes, as O_CLOEXEC does on POSIX; the
  // module's flags never carry this bit.
  return _open(name, flags | _O_NOINHERIT, permission);
}

int32_t TS_CALL krnRead(int32_t handle, void* buffer, int32_t count) {
  if (count < 0) return -1;
  int32_t done = 0;
  while (done < count) {
    const int got = _read(handle, static_cast<uint8_t*>(buffer) + done, static_cast<unsigned>(count - done));
    if (got < 0) return done > 0 ? done : -1;
    if (got == 0) break;
    done += got;
  }
  return done;
}

int32_t TS_CALL krnSeek(int32_t handle, int32_t offset, int32_t origin) {
  if (origin != KRN_SEEK_SET && origin != KRN_SEEK_CUR && origin != KRN_SEEK_END) return -1;
  const int64_t before = _lseeki64(handle, 0, SEEK_CUR);
  if (before < 0) return -1;
  const int64_t after = _lseeki64(handle, offset, origin);
  if (after < 0) return -1;
  if (after > INT32_MAX) {
    // A position the caller cannot hold: stay where the file was.
    _lseeki64(handle, before, SEEK_SET);
    return -1;
  }
  return static_cast<int32_t>(after);
}

int32_t TS_CALL krnWrite(int32_t handle, const void* buffer, int32_t count) {
  if (count <= 0) return 0;
  int32_t done = 0;
  while (done < count) {
    const int put = _write(handle, static_cast<const uint8_t*>(buffer) + done, static_cast<unsigned>(count - done));
    if (put <= 0) break;
    done += put;
  }
  return done;
}

int32_t TS_CALL krnClose(int32_t handle) { return _close(handle) == 0 ? 1 : 0; }

void* TS_CALL krnAlloc(uint32_t size) { return malloc(size != 0 ? size : 1); }

int32_t TS_CALL krnFree(void* block) {
  free(block);
  return 1;
}

}  // extern "C"
