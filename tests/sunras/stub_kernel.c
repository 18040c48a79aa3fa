/* SPDX-License-Identifier: MIT */
/* A kernel library that lacks krnCreatePalette: the other eight services,
 * none of which does anything. Built under libtskernel's own name, so that
 * once loaded it is what the module's dependency on libtskernel finds. */
#include <tsraster/kernel.h>

#if defined(__GNUC__)
#define STUB_API __attribute__((visibility("default")))
#else
#define STUB_API
#endif

STUB_API int32_t TS_CALL krnOpen(const char* name, int32_t flags, int32_t permission) {
  (void)name, (void)flags, (void)permission;
  return -1;
}
STUB_API int32_t TS_CALL krnRead(int32_t handle, void* buffer, int32_t count) {
  (void)handle, (void)buffer, (void)count;
  return -1;
}
STUB_API int32_t TS_CALL krnSeek(int32_t handle, int32_t offset, int32_t origin) {
  (void)handle, (void)offset, (void)origin;
  return -1;
}
STUB_API int32_t TS_CALL krnWrite(int32_t handle, const void* buffer, int32_t count) {
  (void)handle, (void)buffer, (void)count;
  return 0;
}
STUB_API int32_t TS_CALL krnClose(int32_t handle) {
  (void)handle;
  return -1;
}
STUB_API void* TS_CALL krnAlloc(uint32_t size) {
  (void)size;
  return 0;
}
STUB_API int32_t TS_CALL krnFree(void* block) {
  (void)block;
  return 0;
}
STUB_API int32_t TS_CALL krnInitBitmap(BitmapRecord* bitmap, int32_t width, int32_t height, int32_t bits_per_pixel) {
  (void)bitmap, (void)width, (void)height, (void)bits_per_pixel;
  return 0;
}
