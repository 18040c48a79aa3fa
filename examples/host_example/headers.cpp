// SPDX-License-Identifier: MIT
// Every installed header, by the name a user writes, in one translation unit:
// each must stand on its own and go with the others.
#include <tsraster/filter.h>
#include <tsraster/host.h>
#include <tsraster/kernel.h>
#include <tsraster/sunras.h>
#include <tsraster/tskernel.h>

#include <type_traits>

static_assert(sunras::padded_row_bytes(8, 5) == 6, "sunras.h: row arithmetic at compile time");
static_assert(KRN_OPEN_READ_FLAGS == 0x8000, "kernel.h: the module's open flags");
static_assert(std::is_same<decltype(krnFreePalette(0)), int32_t>::value, "tskernel.h: libtskernel's extras");
static_assert(BITMAP_COLOR_ORDER_BGR == 1, "filter.h: the bitmap record's values");
