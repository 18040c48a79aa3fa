/* SPDX-License-Identifier: MIT */
/* The boundary headers compiled as C99 in the 32-bit build: their pinned
 * layout checks (under UINTPTR_MAX == 0xFFFFFFFF) run here too. */
#include <tsraster/filter.h>
#include <tsraster/kernel.h>
#include <tsraster/tskernel.h>
#include "tests/win32/layout_c.h"

#if UINTPTR_MAX != 0xFFFFFFFFu
#error "a 32-bit build is expected here: filter.h's pinned offsets would go unchecked"
#endif

TsLayout ts_layout_seen_by_c(void) {
  TsLayout layout;
  layout.file_info_size = sizeof(FileInfoRecord);
  layout.probe_request_size = sizeof(ProbeRequest);
  layout.bitmap_size = sizeof(BitmapRecord);
  layout.load_request_size = sizeof(LoadRequest);
  layout.save_request_size = sizeof(SaveRequest);
  layout.probe_file_info = offsetof(ProbeRequest, file_info);
  layout.bitmap_palette_handle = offsetof(BitmapRecord, palette_handle);
  layout.load_row_callback = offsetof(LoadRequest, row_callback);
  layout.load_file_info = offsetof(LoadRequest, file_info);
  layout.save_prepare = offsetof(SaveRequest, prepare);
  layout.save_fetch_row = offsetof(SaveRequest, fetch_row);
  return layout;
}
