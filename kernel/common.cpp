// SPDX-License-Identifier: MIT
// The services that are the same on every platform: bitmap set-up and
// palettes, which are plain memory.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <tsraster/tskernel.h>

namespace {

// Keeps each palette as one heap block with a count and room for 256 entries, and uses its address
// as the integer handle, so 0 can mean failure. Entries are copied in and out, and the block lives
// until krnFreePalette gets the handle.
struct Palette {
  int32_t count;
  PaletteEntry entries[256];
};

}  // namespace

extern "C" {

KRN_API int32_t TS_CALL krnInitBitmap(BitmapRecord* bitmap, int32_t width, int32_t height,
                                      int32_t bits_per_pixel) {
  if (bitmap == nullptr) return 0;
  bitmap->width = width;
  bitmap->height = height;
  bitmap->bits_per_pixel = bits_per_pixel;
  return 1;
}

KRN_API uintptr_t TS_CALL krnCreatePalette(const void* entries, int32_t count) {
  // Bounding the count first keeps the memcpy below inside the fixed array and stops a negative
  // count from turning into a huge size_t.
  if (entries == nullptr || count < 1 || count > 256) return 0;
  Palette* palette = static_cast<Palette*>(calloc(1, sizeof(Palette)));
  if (palette == nullptr) return 0;
  palette->count = count;
  memcpy(palette->entries, entries, static_cast<size_t>(count) * sizeof(PaletteEntry));
  return reinterpret_cast<uintptr_t>(palette);
}

KRN_API int32_t TS_CALL krnPaletteEntries(uintptr_t handle, PaletteEntry* entries, int32_t capacity) {
  const Palette* palette = reinterpret_cast<const Palette*>(handle);
  if (palette == nullptr) return 0;
  // Clamped to 0..count: with 16 entries held, capacity 4 copies 4, 20 copies 16 and -1 copies
  // none. The return value is 16 each time, so a call with null entries just asks for the size.
  const int32_t copied = capacity < palette->count ? (capacity > 0 ? capacity : 0) : palette->count;
  if (entries != nullptr && copied > 0)
    memcpy(entries, palette->entries, static_cast<size_t>(copied) * sizeof(PaletteEntry));
  return palette->count;
}

KRN_API int32_t TS_CALL krnFreePalette(uintptr_t handle) {
  // free ignores null, so a 0 handle needs no test.
  free(reinterpret_cast<Palette*>(handle));
  return 1;
}

}  // extern "C"
