// SPDX-License-Identifier: MIT
// fltLoad: read a probed Sun Raster file into the host's bitmap, row by row.
#include <string.h>

#include <tsraster/kernel.h>
#include <tsraster/sunras.h>
#include "sunras/codec.h"
#include "sunras/guards.h"
#include "sunras/row_reader.h"

namespace sunras {
namespace {

// The header's tail, bytes 22 to 31, which the loader reads itself: the low
// half of the type, the map type and the map length, none of them in the
// probe's record.
constexpr uint32_t kTailOffset = 22;
constexpr uint32_t kTailSize = 10;

bool accepted_bitmap_depth(int32_t depth) { return depth == 16 || supported_depth(depth); }

// The palette of a file, as the entries the bitmap receives.
struct Palette {
  PaletteEntry entries[kMaxColors];  // zeroed at the start of every load
  uint32_t count = 0;
};

// Reads the ras_maplength bytes of an RMT_EQUAL_RGB colormap and takes the
// palette from its three planes of n = length / 3 bytes. The map is read in
// pieces of at most the colormap storage, so a map longer than 256 entries is
// still consumed whole (the pixel data follows it) while only the first 256
// entries of each plane are kept. Returns false when a read falls short.
bool read_colormap(int32_t file, uint32_t length, Palette* palette) {
  uint8_t storage[kColormapStorage];
  const uint32_t n = length / 3;
  const uint32_t kept = n < kMaxColors ? n : kMaxColors;
  for (uint32_t offset = 0; offset < length;) {
    const uint32_t piece = length - offset < kColormapStorage ? length - offset : kColormapStorage;
    if (krnRead(file, storage, static_cast<int32_t>(piece)) != static_cast<int32_t>(piece))
      return false;
    // n <= 21845, so a plane's offset fits in 32 bits.
    for (uint32_t plane = 0; plane < 3; ++plane) {
      const uint32_t first = static_cast<uint32_t>(plane_offset(plane, n));
      const uint32_t begin = offset > first ? offset : first;
      const uint32_t end_plane = first + kept;
      const uint32_t end = offset + piece < end_plane ? offset + piece : end_plane;
      for (uint32_t at = begin; at < end; ++at) {
        PaletteEntry& entry = palette->entries[at - first];
        const uint8_t byte = storage[at - offset];
        if (plane == 0) entry.red = byte;
        else if (plane == 1) entry.green = byte;
        else entry.blue = byte;
      }
    }
    offset += piece;
  }
  palette->count = kept;
  return true;
}

void set_grey(PaletteEntry* entry, uint8_t level) {
  entry->red = entry->green = entry->blue = level;
}

// The palette of a file whose colormap is not used, from its map type and
// depth. Ink is stored as 1 bits in a monochrome file without colormap, so
// bit 0 is white and bit 1 black there.
void synthetic_palette(uint32_t map_type, int32_t depth, Palette* palette) {
  if (map_type == RMT_RAW) {
    if (depth == 1) {
      palette->entries[0] = PaletteEntry{2, 1, 0, 0};
      palette->entries[1] = PaletteEntry{5, 4, 3, 0};
      palette->count = 2;
    } else if (depth == 8) {
      for (uint32_t k = 0; k < 16; ++k) set_grey(&palette->entries[k], static_cast<uint8_t>(17 * k));
      palette->count = 16;
    }
    return;
  }
  if (depth == 1) {
    set_grey(&palette->entries[0], 255);
    set_grey(&palette->entries[1], 0);
    palette->count = 2;
  } else if (depth == 8) {
    for (uint32_t k = 0; k < kMaxColors; ++k) set_grey(&palette->entries[k], static_cast<uint8_t>(k));
    palette->count = kMaxColors;
  }
}

// Both row-path blocks, freed input buffer first.
struct LoadBuffers {
  BlockGuard input;
  BlockGuard row;
  ~LoadBuffers() {
    input.reset();
    row.reset();
  }
};

// The loader's own fields of the header tail, each a header field's low 16
// bits: 0 to 65535.
struct Tail {
  uint32_t type = 0;
  uint32_t map_type = 0;
  uint32_t map_length = 0;
};

// The request's checks that come before the file is opened.
int32_t check_request(const LoadRequest* request) {
  if (!accepted_bitmap_depth(request->bitmap->bits_per_pixel)) return FLT_ERR_BITS_PER_PIXEL;
  const FileInfoRecord* info = request->file_info;
  if (info == nullptr || info->format_id != FORMAT_ID_SUN_RASTER) return FLT_ERR_FORMAT;
  return FLT_OK;
}

// A seek that fails leaves the position unknown: no byte read after it
// could be trusted.
int32_t read_tail(int32_t file, Tail* tail) {
  uint8_t bytes[kTailSize];
  if (krnSeek(file, static_cast<int32_t>(kTailOffset), KRN_SEEK_SET) < 0) return FLT_ERR_READ;
  if (krnRead(file, bytes, kTailSize) != static_cast<int32_t>(kTailSize)) return FLT_ERR_READ;
  tail->type = header_field(bytes, kTypeOffset - kTailOffset);
  tail->map_type = header_field(bytes, kMapTypeOffset - kTailOffset);
  tail->map_length = header_field(bytes, kMapLengthOffset - kTailOffset);
  return FLT_OK;
}

// The palette from the colormap, or made from the map type and depth with
// the colormap skipped; either way the file is left at the pixel data.
int32_t take_palette(int32_t file, const Tail& tail, int32_t depth, Palette* palette) {
  memset(palette->entries, 0, sizeof palette->entries);
  if (tail.map_type == RMT_EQUAL_RGB && tail.map_length != 0) {
    if (!read_colormap(file, tail.map_length, palette)) return FLT_ERR_READ;
    return FLT_OK;
  }
  synthetic_palette(tail.map_type, depth, palette);
  if (tail.map_length != 0 &&
      krnSeek(file, static_cast<int32_t>(kHeaderSize + tail.map_length), KRN_SEEK_SET) < 0)
    return FLT_ERR_READ;
  return FLT_OK;
}

// Width and height come from the probe's record, which holds 0 to 65535;
// a host's own record may hold anything, so negatives are refused here.
int32_t check_geometry(const FileInfoRecord* info) {
  if (!supported_depth(info->bits_per_pixel) || info->width < 0 || info->height < 0) return FLT_ERR_FORMAT;
  return FLT_OK;
}

// The length of a stored row. Byte-run rows are always padded to an even
// length; plain rows carry no pad byte when the data after the colormap is
// exactly height unpadded rows long, a test that costs three seeks and no
// read.
int32_t stored_row_length(int32_t file, uint32_t type, const FileInfoRecord* info, uint64_t* row_length) {
  // width <= 2^31 - 1, so the row length is below 2^33 in 64 bits.
  const uint64_t unpadded = row_bytes(info->bits_per_pixel, static_cast<uint64_t>(info->width));
  *row_length = round_even(unpadded);
  if (type == RT_BYTE_ENCODED) return FLT_OK;
  const int32_t position = krnSeek(file, 0, KRN_SEEK_CUR);
  if (position < 0) return FLT_ERR_READ;
  const int32_t end = krnSeek(file, 0, KRN_SEEK_END);
  if (end < 0) return FLT_ERR_READ;
  if (krnSeek(file, position, KRN_SEEK_SET) < 0) return FLT_ERR_READ;
  if (rows_unpadded(int64_t{end} - position, unpadded, static_cast<uint64_t>(info->height))) *row_length = unpadded;
  return FLT_OK;
}

// Fills in the bitmap: its geometry unless the host did, the palette, and
// the row and colour orders.
int32_t describe_bitmap(const FileInfoRecord* info, uint32_t type, const Palette& palette, BitmapRecord* bitmap) {
  if ((bitmap->flags & BITMAP_FLAG_INITIALIZED) == 0)
    krnInitBitmap(bitmap, info->width, info->height, info->bits_per_pixel);
  // Both palette fields are written together, and only for a palette made.
  if (palette.count != 0) {
    const uintptr_t palette_handle = krnCreatePalette(palette.entries, static_cast<int32_t>(palette.count));
    if (palette_handle == 0) return FLT_ERR_NO_MEMORY;
    bitmap->color_count = static_cast<int32_t>(palette.count);
    bitmap->palette_handle = palette_handle;
  }
  bitmap->row_order = BITMAP_ROW_ORDER_TOP_DOWN;
  bitmap->color_order = type == RT_FORMAT_RGB ? BITMAP_COLOR_ORDER_RGB : BITMAP_COLOR_ORDER_BGR;
  return FLT_OK;
}

// Takes the input buffer of the request's size, then the row buffer.
int32_t take_buffers(const LoadRequest* request, LoadBuffers* buffers) {
  const int32_t buffer_size = request->read_buffer_size;
  if (buffer_size <= 0) return FLT_ERR_NO_MEMORY;
  if (!buffers->input.alloc(static_cast<uint32_t>(buffer_size))) return FLT_ERR_NO_MEMORY;
  // Room for four bytes a pixel at the wider of the two widths, plus 16: below
  // 2^33, and refused when the allocator's 32-bit size cannot hold it.
  const int32_t bitmap_width = request->bitmap->width;
  const int32_t file_width = request->file_info->width;
  const int32_t wider = bitmap_width > file_width ? bitmap_width : file_width;
  const uint64_t row_size = 4 * static_cast<uint64_t>(wider) + 16;
  if (row_size > 0xFFFFFFFFu) return FLT_ERR_NO_MEMORY;
  if (!buffers->row.alloc(static_cast<uint32_t>(row_size))) return FLT_ERR_NO_MEMORY;
  return FLT_OK;
}

// Reads each row and hands it to the host; the first result other than
// FLT_OK stops the load.
int32_t deliver_rows(const LoadRequest* request, int32_t file, uint32_t type, uint64_t row_length,
                     const LoadBuffers& buffers) {
  FileInfoRecord* info = request->file_info;
  BitmapRecord* bitmap = request->bitmap;
  uint8_t* row_buffer = buffers.row.get();
  RowReader reader(file, buffers.input.get(), static_cast<uint32_t>(request->read_buffer_size));
  reader.begin();
  const bool encoded = type == RT_BYTE_ENCODED;
  const int32_t height = info->height;
  for (int32_t row = 0; row < height; ++row) {
    if (encoded) reader.decode_run_row(row_buffer, static_cast<size_t>(row_length));
    else reader.read_plain_row(row_buffer, static_cast<size_t>(row_length));
    uint32_t flags = ROW_FLAG_ALWAYS;
    if (row == 0) flags |= ROW_FLAG_FIRST;
    if (int64_t{bitmap->height} - row - 1 == 0) flags |= ROW_FLAG_LAST;
    const int32_t result = request->row_callback(info, bitmap, row_buffer, flags, row, 1, request->user_data);
    if (result != FLT_OK) return result;
  }
  return FLT_OK;
}

}  // namespace

// Each step returns FLT_OK or the code that ends the load; they run in the
// order their checks are defined.
int32_t load(LoadRequest* request) noexcept {
  int32_t result = check_request(request);
  if (result != FLT_OK) return result;

  const int32_t handle = krnOpen(request->file_name, KRN_OPEN_READ_FLAGS, KRN_OPEN_READ_PERMISSION);
  if (handle < 0) return FLT_ERR_OPEN;
  FileGuard file(handle);

  Tail tail;
  result = read_tail(handle, &tail);
  if (result != FLT_OK) return result;
  Palette palette;
  result = take_palette(handle, tail, request->file_info->bits_per_pixel, &palette);
  if (result != FLT_OK) return result;
  result = check_geometry(request->file_info);
  if (result != FLT_OK) return result;
  uint64_t row_length = 0;
  result = stored_row_length(handle, tail.type, request->file_info, &row_length);
  if (result != FLT_OK) return result;
  result = describe_bitmap(request->file_info, tail.type, palette, request->bitmap);
  if (result != FLT_OK) return result;
  // Declared after the file, so both blocks are freed before it is closed.
  LoadBuffers buffers;
  result = take_buffers(request, &buffers);
  if (result != FLT_OK) return result;
  return deliver_rows(request, handle, tail.type, row_length, buffers);
}

}  // namespace sunras
