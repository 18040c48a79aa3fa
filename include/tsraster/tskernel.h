/* SPDX-License-Identifier: MIT */
/*
 * tskernel.h - what libtskernel offers its hosts beyond the nine services of
 * kernel.h. The filter module never calls these.
 */
#ifndef TSRASTER_TSKERNEL_H
#define TSRASTER_TSKERNEL_H

#include <tsraster/kernel.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Copies up to `capacity` entries of the palette behind `palette` into
 * `entries` and returns how many the palette holds (0 for a null handle). */
KRN_API int32_t TS_CALL krnPaletteEntries(uintptr_t palette, PaletteEntry* entries,
                                          int32_t capacity);

/* Releases a palette made by krnCreatePalette; a null handle is ignored. */
KRN_API int32_t TS_CALL krnFreePalette(uintptr_t palette);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* TSRASTER_TSKERNEL_H */
