/* SPDX-License-Identifier: MIT */
/* The C headers compile as C99 with warnings on. */
#include <tsraster/filter.h>
#include <tsraster/kernel.h>
#include <tsraster/tskernel.h>

/* Assigning this handler to row_callback makes the C compiler check its signature and calling
   convention against the header, while main's exit status reports whether FileInfoRecord is 68
   bytes. */
static int32_t TS_CALL on_row(FileInfoRecord* info, BitmapRecord* bitmap, uint8_t* row, uint32_t flags, int32_t index,
                              int32_t count, uintptr_t user) {
  (void)info; (void)bitmap; (void)row; (void)flags; (void)index; (void)count; (void)user;
  return FLT_OK;
}

int main(void) {
  LoadRequest request = {0};
  request.row_callback = on_row;
  return (sizeof(FileInfoRecord) == 68 && request.row_callback != 0) ? 0 : 1;
}
