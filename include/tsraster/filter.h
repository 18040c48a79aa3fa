/* SPDX-License-Identifier: MIT */
/*
 * filter.h - the whole C boundary of the Sun Raster filter module.
 *
 * A host (the toolkit kernel, or this project's host library) loads the
 * module, fills one request record and calls one of three operations:
 *
 *   fltInfo  probe an open file and describe it in a FileInfoRecord;
 *   fltLoad  read a probed file into a bitmap, one row at a time;
 *   fltSave  write a bitmap, fetched row by row through callbacks.
 *
 * Every record here belongs to the caller. The module reads the fields named
 * below, writes only those documented as written, and leaves every other byte
 * alone. Offsets in the comments are those of a 32-bit build, where each
 * field is 4 bytes wide; on 64-bit builds pointer-sized fields grow to 8 bytes
 * and the offsets follow from natural alignment.
 *
 * Plain C99; usable from C and C++.
 */
#ifndef TSRASTER_FILTER_H
#define TSRASTER_FILTER_H

#include <stddef.h>
#include <stdint.h>

/* Calling convention of the entry points, the callbacks and the kernel
 * services. 32-bit Windows uses __stdcall, the convention of the system's
 * own DLL interface and of DllMain; elsewhere there is only one. */
#if defined(_WIN32) && !defined(_WIN64)
#define TS_CALL __stdcall
#else
#define TS_CALL
#endif

/* Export marker of the module's entry points. On Windows the module-definition
 * file fixes the exports (with their ordinals), so nothing is needed there. */
#if defined(_WIN32)
#define TS_EXPORT
#elif defined(__GNUC__)
#define TS_EXPORT __attribute__((visibility("default")))
#else
#define TS_EXPORT
#endif

/* The entry points never throw. */
#ifdef __cplusplus
#define TS_NOEXCEPT noexcept
#else
#define TS_NOEXCEPT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Result codes ------------------------------------------------------ */
/* Every operation returns one of these, or a callback's own value passed
 * through unchanged: 1 is success, anything else a failure. */
#define FLT_OK 1                  /* success; from a callback: go on */
#define FLT_FAILURE 0             /* generic failure */
#define FLT_ERR_NO_MEMORY (-1)    /* krnAlloc null, or krnCreatePalette 0 */
#define FLT_ERR_WRITE (-5)        /* a krnWrite fell short, or a save's krnClose failed */
#define FLT_ERR_READ (-7)         /* a header or colormap read fell short, or a seek failed */
#define FLT_ERR_FORMAT (-9)       /* not Sun Raster, or a depth not read */
#define FLT_ERR_OPEN (-10)        /* krnOpen for reading failed */
#define FLT_ERR_CREATE (-14)      /* krnOpen for creating failed */
#define FLT_ERR_BITS_PER_PIXEL (-27) /* bitmap or requested depth refused */

/* ---- Constants ---------------------------------------------------------- */
#define FORMAT_ID_SUN_RASTER 55        /* FileInfoRecord.format_id */
#define BITMAP_FLAG_INITIALIZED 0x1u   /* BitmapRecord.flags: already set up */
#define BITMAP_ROW_ORDER_TOP_DOWN 0    /* BitmapRecord.row_order: row 0 on top */
#define BITMAP_ROW_ORDER_BOTTOM_UP 2   /* BitmapRecord.row_order: row 0 at bottom */
#define BITMAP_COLOR_ORDER_RGB 0       /* BitmapRecord.color_order: R,G,B bytes */
#define BITMAP_COLOR_ORDER_BGR 1       /* BitmapRecord.color_order: B,G,R bytes */
#define ROW_FLAG_FIRST 0x4u            /* row_flags: row 0 */
#define ROW_FLAG_LAST 0x8u             /* row_flags: bitmap height - row - 1 == 0 */
#define ROW_FLAG_ALWAYS 0x3u           /* row_flags: bits set on every row */
#define SAVE_FLAG_DEEP 0x1000u         /* SaveRequest.flags: 24 or 32 bits */

/* ---- Records ------------------------------------------------------------ */

/* The host's description of a file, filled by fltInfo, read by fltLoad.
 * 68 bytes; no pointers, so the layout is the same on every build. */
typedef struct FileInfoRecord {
  int32_t format_id;          /*  0  4  probe: 55; load: must be 55       */
  uint8_t reserved_4[16];     /*  4 16  host's                             */
  int32_t width;              /* 20  4  probe: header width, 0..65535      */
  int32_t height;             /* 24  4  probe: header height, 0..65535     */
  int32_t bits_per_pixel;     /* 28  4  probe: header depth, 0..65535      */
  uint8_t reserved_32[4];     /* 32  4  host's                             */
  uint32_t image_size;        /* 36  4  probe: bytes at 4-byte rows, saturated
                                           to 0xFFFFFFFF when it does not fit */
  char compression_name[24];  /* 40 24  probe: zero-terminated name; bytes
                                           after the zero are not written   */
  int32_t deep_pixels;        /* 64  4  probe: 1 when depth > 8, else 0    */
} FileInfoRecord;

/* fltInfo's request. The probe reads `file` and `file_info` only. */
typedef struct ProbeRequest {
  uint8_t reserved_0[4];      /*  0  4  host's                             */
  int32_t file;               /*  4  4  open kernel file handle; the host's */
  FileInfoRecord* file_info;  /*  8  4  record to fill                     */
} ProbeRequest;

/* A host bitmap. A load reads bits_per_pixel, flags, width and height and
 * writes color_count, palette_handle, row_order and color_order; a save reads
 * height and row_order of the request's bitmap and width, height and
 * color_count of the prepared image. All other bytes are the host's. */
typedef struct BitmapRecord {
  uint8_t reserved_0[8];      /*  0  8  host's                             */
  int32_t width;              /*  8  4  pixels per row                     */
  int32_t height;             /* 12  4  rows                               */
  int32_t bits_per_pixel;     /* 16  4  depth                              */
  uint8_t reserved_20[12];    /* 20 12  host's                             */
  uint32_t flags;             /* 32  4  BITMAP_FLAG_INITIALIZED; rest host's */
  int32_t color_count;        /* 36  4  palette entries in use             */
  uintptr_t palette_handle;   /* 40  4  from krnCreatePalette; host owns it */
  int32_t row_order;          /* 44  4  BITMAP_ROW_ORDER_*                 */
  int32_t color_order;        /* 48  4  BITMAP_COLOR_ORDER_*               */
} BitmapRecord;

/* One palette entry, in the order blue, green, red, spare. The loader sets
 * spare to 0; the saver does not read it. */
typedef struct PaletteEntry {
  uint8_t blue;
  uint8_t green;
  uint8_t red;
  uint8_t spare;
} PaletteEntry;

/* The palette a save's prepare callback hands out: an 8-byte head the module
 * does not read, then the entries. The saver reads exactly the prepared
 * image's color_count entries (at most 256) and only at depths 1, 4 and 8;
 * a host may allocate the block for just that many. */
typedef struct PaletteBlock {
  uint8_t head[8];            /*  0  8  host's                             */
  PaletteEntry entries[256];  /*  8 4n  entry i at 8 + 4i                  */
} PaletteBlock;

/* Called once per row of a load, in file order, after the row is complete.
 * row_buffer holds the stored row: its pixels first, then the pad byte of an
 * even-rounded row. Valid until the callback returns. row_flags carry
 * ROW_FLAG_ALWAYS, plus ROW_FLAG_FIRST and ROW_FLAG_LAST. row_count is 1.
 * FLT_OK goes on; any other value ends the load and becomes its result. */
typedef int32_t(TS_CALL* RowCallback)(FileInfoRecord* file_info, BitmapRecord* bitmap,
                                      uint8_t* row_buffer, uint32_t row_flags, int32_t row,
                                      int32_t row_count, uintptr_t user_data);

/* fltLoad's request. The module reads these fields and writes none. */
typedef struct LoadRequest {
  const char* file_name;      /*    0  4  passed to krnOpen unchanged      */
  BitmapRecord* bitmap;       /*    4  4  the bitmap to load into          */
  RowCallback row_callback;   /*    8  4  called once per row              */
  uintptr_t user_data;        /*   12  4  passed to every row callback     */
  uint8_t reserved_16[1080];  /*   16 1080 host's                          */
  int32_t read_buffer_size;   /* 1096  4  input buffer size; at least 1    */
  uint8_t reserved_1100[32];  /* 1100 32  host's                           */
  FileInfoRecord* file_info;  /* 1132  4  the probe's record; must be 55   */
} LoadRequest;

/* Save callbacks. The three out-slots (image, row_buffer, palette_block) are
 * null when prepare is called; release gets their addresses afterwards. */

/* Hands out the prepared image, a one-row buffer of at least the padded row
 * length, and for depths up to 8 with colours a palette block. row_count is 1.
 * A result of 1 or more goes on; below 1 ends the save with that value. */
typedef int32_t(TS_CALL* PrepareCallback)(BitmapRecord* bitmap, BitmapRecord** image,
                                          int32_t bits_per_pixel, uint32_t* flags,
                                          uint8_t** row_buffer, int32_t row_count,
                                          uintptr_t aux_a, uintptr_t aux_b,
                                          PaletteBlock** palette_block);

/* Fills row_buffer with row `row` of the bitmap, in the bytes to be stored.
 * FLT_OK goes on; any other value ends the save and becomes its result. */
typedef int32_t(TS_CALL* FetchRowCallback)(BitmapRecord* bitmap, BitmapRecord* image,
                                           uint8_t* row_buffer, int32_t row, int32_t row_count,
                                           uint32_t flags, uintptr_t aux_a, uintptr_t aux_b,
                                           PaletteBlock* palette_block);

/* Takes back what prepare handed out. Called exactly once after every prepare
 * call, as the last outside call of the save. Its result is not used. */
typedef int32_t(TS_CALL* ReleaseCallback)(BitmapRecord* bitmap, BitmapRecord** image,
                                          uint32_t* flags, uint8_t** row_buffer,
                                          PaletteBlock** palette_block);

/* fltSave's request. The module reads these fields and writes only flags. */
typedef struct SaveRequest {
  const char* file_name;      /*    0  4  passed to krnOpen unchanged      */
  BitmapRecord* bitmap;       /*    4  4  height and row_order are read    */
  int32_t bits_per_pixel;     /*    8  4  depth to write: 1,4,8,24,32      */
  uint8_t reserved_12[4];     /*   12  4  host's                           */
  uint32_t flags;             /*   16  4  SAVE_FLAG_DEEP ORed in; rest host's */
  uintptr_t aux_a;            /*   20  4  to prepare and every fetch       */
  uintptr_t aux_b;            /*   24  4  to prepare and every fetch       */
  uint8_t reserved_28[1092];  /*   28 1092 host's                          */
  PrepareCallback prepare;    /* 1120  4  called once, first               */
  ReleaseCallback release;    /* 1124  4  called once, last                */
  FetchRowCallback fetch_row; /* 1128  4  called once per row              */
} SaveRequest;

/* ---- Entry points -------------------------------------------------------- */

/* Seeks request->file to 0 and reads 30 bytes. FLT_ERR_READ when fewer come
 * back, FLT_ERR_FORMAT without the magic (record untouched in both cases),
 * otherwise fills request->file_info and returns FLT_OK. */
TS_EXPORT int32_t TS_CALL fltInfo(ProbeRequest* request) TS_NOEXCEPT;

/* Loads the probed file request->file_name into request->bitmap, delivering
 * every row to request->row_callback. */
TS_EXPORT int32_t TS_CALL fltLoad(LoadRequest* request) TS_NOEXCEPT;

/* Saves request->bitmap as request->file_name through the three callbacks.
 * A prepared image wider or taller than 65535, which the header cannot hold,
 * gives FLT_FAILURE before the file is created. */
TS_EXPORT int32_t TS_CALL fltSave(SaveRequest* request) TS_NOEXCEPT;

/* Module entry; returns 1 for every reason and does nothing else. */
TS_EXPORT int32_t TS_CALL DllMain(void* module, uint32_t reason, void* reserved) TS_NOEXCEPT;

/* Pointer types of the entry points, for hosts that resolve them at run time. */
typedef int32_t(TS_CALL* FltInfoProc)(ProbeRequest* request);
typedef int32_t(TS_CALL* FltLoadProc)(LoadRequest* request);
typedef int32_t(TS_CALL* FltSaveProc)(SaveRequest* request);

#ifdef __cplusplus
} /* extern "C" */
#endif

/* ---- Pinned 32-bit layouts ----------------------------------------------- */
#if defined(__cplusplus)
#define TS_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define TS_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#else
#define TS_STATIC_ASSERT_JOIN2(a, b) a##b
#define TS_STATIC_ASSERT_JOIN(a, b) TS_STATIC_ASSERT_JOIN2(a, b)
#define TS_STATIC_ASSERT(cond, msg) \
  typedef char TS_STATIC_ASSERT_JOIN(ts_static_assert_, __LINE__)[(cond) ? 1 : -1]
#endif

TS_STATIC_ASSERT(offsetof(FileInfoRecord, width) == 20, "FileInfoRecord.width");
TS_STATIC_ASSERT(offsetof(FileInfoRecord, height) == 24, "FileInfoRecord.height");
TS_STATIC_ASSERT(offsetof(FileInfoRecord, bits_per_pixel) == 28, "FileInfoRecord.bits_per_pixel");
TS_STATIC_ASSERT(offsetof(FileInfoRecord, image_size) == 36, "FileInfoRecord.image_size");
TS_STATIC_ASSERT(offsetof(FileInfoRecord, compression_name) == 40, "FileInfoRecord.compression_name");
TS_STATIC_ASSERT(offsetof(FileInfoRecord, deep_pixels) == 64, "FileInfoRecord.deep_pixels");
TS_STATIC_ASSERT(sizeof(FileInfoRecord) == 68, "FileInfoRecord size");
TS_STATIC_ASSERT(offsetof(PaletteBlock, entries) == 8, "PaletteBlock.entries");
TS_STATIC_ASSERT(sizeof(PaletteEntry) == 4, "PaletteEntry size");

#if UINTPTR_MAX == 0xFFFFFFFFu
TS_STATIC_ASSERT(offsetof(ProbeRequest, file) == 4, "ProbeRequest.file");
TS_STATIC_ASSERT(offsetof(ProbeRequest, file_info) == 8, "ProbeRequest.file_info");
TS_STATIC_ASSERT(offsetof(BitmapRecord, width) == 8, "BitmapRecord.width");
TS_STATIC_ASSERT(offsetof(BitmapRecord, height) == 12, "BitmapRecord.height");
TS_STATIC_ASSERT(offsetof(BitmapRecord, bits_per_pixel) == 16, "BitmapRecord.bits_per_pixel");
TS_STATIC_ASSERT(offsetof(BitmapRecord, flags) == 32, "BitmapRecord.flags");
TS_STATIC_ASSERT(offsetof(BitmapRecord, color_count) == 36, "BitmapRecord.color_count");
TS_STATIC_ASSERT(offsetof(BitmapRecord, palette_handle) == 40, "BitmapRecord.palette_handle");
TS_STATIC_ASSERT(offsetof(BitmapRecord, row_order) == 44, "BitmapRecord.row_order");
TS_STATIC_ASSERT(offsetof(BitmapRecord, color_order) == 48, "BitmapRecord.color_order");
TS_STATIC_ASSERT(sizeof(BitmapRecord) == 52, "BitmapRecord size");
TS_STATIC_ASSERT(offsetof(LoadRequest, file_name) == 0, "LoadRequest.file_name");
TS_STATIC_ASSERT(offsetof(LoadRequest, bitmap) == 4, "LoadRequest.bitmap");
TS_STATIC_ASSERT(offsetof(LoadRequest, row_callback) == 8, "LoadRequest.row_callback");
TS_STATIC_ASSERT(offsetof(LoadRequest, user_data) == 12, "LoadRequest.user_data");
TS_STATIC_ASSERT(offsetof(LoadRequest, read_buffer_size) == 1096, "LoadRequest.read_buffer_size");
TS_STATIC_ASSERT(offsetof(LoadRequest, file_info) == 1132, "LoadRequest.file_info");
TS_STATIC_ASSERT(sizeof(LoadRequest) == 1136, "LoadRequest size");
TS_STATIC_ASSERT(offsetof(SaveRequest, file_name) == 0, "SaveRequest.file_name");
TS_STATIC_ASSERT(offsetof(SaveRequest, bitmap) == 4, "SaveRequest.bitmap");
TS_STATIC_ASSERT(offsetof(SaveRequest, bits_per_pixel) == 8, "SaveRequest.bits_per_pixel");
TS_STATIC_ASSERT(offsetof(SaveRequest, flags) == 16, "SaveRequest.flags");
TS_STATIC_ASSERT(offsetof(SaveRequest, aux_a) == 20, "SaveRequest.aux_a");
TS_STATIC_ASSERT(offsetof(SaveRequest, aux_b) == 24, "SaveRequest.aux_b");
TS_STATIC_ASSERT(offsetof(SaveRequest, prepare) == 1120, "SaveRequest.prepare");
TS_STATIC_ASSERT(offsetof(SaveRequest, release) == 1124, "SaveRequest.release");
TS_STATIC_ASSERT(offsetof(SaveRequest, fetch_row) == 1128, "SaveRequest.fetch_row");
TS_STATIC_ASSERT(sizeof(SaveRequest) == 1132, "SaveRequest size");
#endif

#endif /* TSRASTER_FILTER_H */
