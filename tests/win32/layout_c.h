/* SPDX-License-Identifier: MIT */
/* The boundary records' layout as a C translation unit of the 32-bit build
 * sees it, for comparison with the C++ one. */
#ifndef TSRASTER_TESTS_WIN32_LAYOUT_C_H
#define TSRASTER_TESTS_WIN32_LAYOUT_C_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Sizes, then the offsets of the pointer fields, whose place differs between
 * 32- and 64-bit builds. */
typedef struct TsLayout {
  size_t file_info_size, probe_request_size, bitmap_size, load_request_size, save_request_size;
  size_t probe_file_info, bitmap_palette_handle, load_row_callback, load_file_info, save_prepare,
      save_fetch_row;
} TsLayout;

TsLayout ts_layout_seen_by_c(void);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* TSRASTER_TESTS_WIN32_LAYOUT_C_H */
