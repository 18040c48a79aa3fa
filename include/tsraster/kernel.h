/* SPDX-License-Identifier: MIT */
/*
 * kernel.h - the services the filter module imports from its host kernel.
 *
 * The module reaches files, memory, bitmap set-up and palettes only through
 * these nine functions. It does not contain them: they are resolved when the
 * module is loaded, from libtskernel (this project's implementation, POSIX
 * and Win32) or from any host that defines the same symbols itself.
 *
 * Handles are signed 32-bit integers; a negative handle means failure.
 * Sizes, counts and positions are 32-bit integers.
 *
 * Plain C99; usable from C and C++.
 */
#ifndef TSRASTER_KERNEL_H
#define TSRASTER_KERNEL_H

#include <stdint.h>

#include <tsraster/filter.h>

/* Export marker for libtskernel's own build; importers need nothing. */
#if defined(TSKERNEL_BUILD) && defined(__GNUC__) && !defined(_WIN32)
#define KRN_API __attribute__((visibility("default")))
#else
#define KRN_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Open flags and permissions: the values of the Win32 C runtime's low-level
 * open call, which the kernel passes on (POSIX translates them). */
#define KRN_O_RDONLY 0x0000
#define KRN_O_WRONLY 0x0001
#define KRN_O_RDWR 0x0002
#define KRN_O_APPEND 0x0008
#define KRN_O_CREAT 0x0100
#define KRN_O_TRUNC 0x0200
#define KRN_O_EXCL 0x0400
#define KRN_O_TEXT 0x4000
#define KRN_O_BINARY 0x8000
#define KRN_S_IREAD 0x0100
#define KRN_S_IWRITE 0x0080

/* What the module passes: a read-only open, and a create that empties an
 * existing file. */
#define KRN_OPEN_READ_FLAGS (KRN_O_BINARY | KRN_O_RDONLY)                                 /* 0x8000 */
#define KRN_OPEN_READ_PERMISSION KRN_S_IREAD                                              /* 0x100 */
#define KRN_OPEN_CREATE_FLAGS (KRN_O_BINARY | KRN_O_TRUNC | KRN_O_CREAT | KRN_O_RDWR)     /* 0x8302 */
#define KRN_OPEN_CREATE_PERMISSION KRN_S_IWRITE                                           /* 0x80 */

/* Seek origins. */
#define KRN_SEEK_SET 0
#define KRN_SEEK_CUR 1
#define KRN_SEEK_END 2

/* Opens `name` (passed unchanged) with the flags and permission above.
 * Returns a handle, negative on failure. */
KRN_API int32_t TS_CALL krnOpen(const char* name, int32_t flags, int32_t permission);

/* Reads up to `count` bytes. Returns the bytes read: fewer than asked at the
 * end of the file or on failure (negative when nothing could be read). */
KRN_API int32_t TS_CALL krnRead(int32_t handle, void* buffer, int32_t count);

/* Moves the position by `offset` from `origin` and returns the new position
 * from the start of the file, or -1. */
KRN_API int32_t TS_CALL krnSeek(int32_t handle, int32_t offset, int32_t origin);

/* Writes `count` bytes. Returns the bytes written, never more than `count`;
 * fewer (0 when nothing) on failure. */
KRN_API int32_t TS_CALL krnWrite(int32_t handle, const void* buffer, int32_t count);

/* Closes a handle from krnOpen. */
KRN_API int32_t TS_CALL krnClose(int32_t handle);

/* Returns a block of at least `size` bytes (0 included), or null. Its
 * contents are unspecified. */
KRN_API void* TS_CALL krnAlloc(uint32_t size);

/* Releases a block from krnAlloc. */
KRN_API int32_t TS_CALL krnFree(void* block);

/* Makes `bitmap` describe a bitmap of that size and depth. */
KRN_API int32_t TS_CALL krnInitBitmap(BitmapRecord* bitmap, int32_t width, int32_t height,
                                      int32_t bits_per_pixel);

/* Copies `count` (1 to 256) PaletteEntry values into a new palette and
 * returns its handle; 0 on failure. The caller keeps `entries`. */
KRN_API uintptr_t TS_CALL krnCreatePalette(const void* entries, int32_t count);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* TSRASTER_KERNEL_H */
