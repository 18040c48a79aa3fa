// SPDX-License-Identifier: MIT
// fltSave: write the host's bitmap as an uncompressed Sun Raster file.
#include <string.h>

#include <tsraster/kernel.h>
#include <tsraster/sunras.h>
#include "sunras/copy.h"
#include "sunras/codec.h"
#include "sunras/guards.h"

namespace sunras {
namespace {

// The three slots that prepare fills, handed back to release exactly once
// when the guard goes out of scope.
class PreparedSlots {
 public:
  explicit PreparedSlots(SaveRequest* request) noexcept : request_(request) {}
  ~PreparedSlots() { request_->release(request_->bitmap, &image, &request_->flags, &row_buffer, &palette_block); }
  PreparedSlots(const PreparedSlots&) = delete;
  PreparedSlots& operator=(const PreparedSlots&) = delete;

  BitmapRecord* image = nullptr;
  uint8_t* row_buffer = nullptr;
  PaletteBlock* palette_block = nullptr;

 private:
  SaveRequest* request_;
};

// Output through the 32768-byte buffer: whole chunks are written the moment
// the buffer fills; the rest once, at the end.
class ChunkWriter {
 public:
  ChunkWriter(int32_t file, uint8_t* buffer, uint32_t pending) noexcept
      : file_(file), buffer_(buffer), pending_(pending) {}

  // Appends `length` bytes; false when a chunk write falls short.
  bool append(const uint8_t* bytes, uint64_t length) noexcept {
    while (length != 0) {
      const uint32_t room = SAVE_BUFFER_SIZE - pending_;
      const uint32_t span = length < room ? static_cast<uint32_t>(length) : room;
      copy_span(buffer_ + pending_, bytes, span);
      pending_ += span;
      bytes += span;
      length -= span;
      if (pending_ == SAVE_BUFFER_SIZE) {
        if (krnWrite(file_, buffer_, static_cast<int32_t>(SAVE_BUFFER_SIZE)) < static_cast<int32_t>(SAVE_BUFFER_SIZE))
          return false;
        pending_ = 0;
      }
    }
    return true;
  }

  // Writes what is pending, even nothing; false unless it all went out.
  bool finish() noexcept {
    return krnWrite(file_, buffer_, static_cast<int32_t>(pending_)) == static_cast<int32_t>(pending_);
  }

 private:
  int32_t file_;
  uint8_t* buffer_;
  uint32_t pending_;
};

// Writes the header, the colormap and the rows into the created file through
// one output buffer, freed before this returns; `result` is prepare's, the
// result when no row replaces it.
int32_t write_image(SaveRequest* request, const PreparedSlots& slots, int32_t handle, int32_t result) noexcept {
  const int32_t depth = request->bits_per_pixel;
  const bool mapped = depth <= 8;
  const BitmapRecord* image = slots.image;
  // width <= 65535, so the padded row length is at most 262140 bytes.
  const uint64_t row_length = padded_row_bytes(depth, static_cast<uint64_t>(image->width));

  BlockGuard output;
  if (!output.alloc(SAVE_BUFFER_SIZE)) return FLT_ERR_NO_MEMORY;
  uint8_t* buffer = output.get();

  // A pixel of 8 bits or fewer indexes at most 256 colours.
  int32_t colors = mapped ? image->color_count : 0;
  if (colors < 0) colors = 0;
  if (colors > static_cast<int32_t>(kMaxColors)) colors = static_cast<int32_t>(kMaxColors);
  const uint32_t n = static_cast<uint32_t>(colors);

  // The stored size of the pixel data, saturated where 32 bits cannot hold it.
  // Width, height and depth were checked to fit 16 bits.
  const uint64_t data_length = row_length * static_cast<uint64_t>(image->height);
  HeaderFields fields;
  fields.width = static_cast<uint32_t>(image->width);
  fields.height = static_cast<uint32_t>(image->height);
  fields.depth = static_cast<uint32_t>(depth);
  fields.length = data_length > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(data_length);
  // No colours, no colormap: readers refuse an RGB map of length 0.
  if (n != 0) {
    fields.map_type = RMT_EQUAL_RGB;
    fields.map_length = 3 * n;
  }
  fill_header(buffer, fields);
  if (n != 0) put_colormap(buffer + kHeaderSize, slots.palette_block->entries, n);

  // 32 + 3 * 256 = 800 bytes at most, well inside the buffer.
  ChunkWriter writer(handle, buffer, kHeaderSize + 3 * n);
  const int32_t rows = request->bitmap->height;
  const bool downward = request->bitmap->row_order == BITMAP_ROW_ORDER_BOTTOM_UP;
  const int32_t end = downward ? -1 : rows;
  const int32_t step = downward ? -1 : 1;
  for (int32_t row = downward ? rows - 1 : 0; row != end; row += step) {
    const int32_t fetched = request->fetch_row(request->bitmap, slots.image, slots.row_buffer, row, 1,
                                               request->flags, request->aux_a, request->aux_b, slots.palette_block);
    if (fetched != FLT_OK) return fetched;
    if (!writer.append(slots.row_buffer, row_length)) return FLT_ERR_WRITE;
    result = FLT_OK;
  }
  if (result != FLT_OK) return result;
  return writer.finish() ? FLT_OK : FLT_ERR_WRITE;
}

}  // namespace

int32_t save(SaveRequest* request) noexcept {
  const int32_t depth = request->bits_per_pixel;
  if (!supported_depth(depth)) return FLT_ERR_BITS_PER_PIXEL;
  if (depth == 24 || depth == 32) request->flags |= SAVE_FLAG_DEEP;

  PreparedSlots slots(request);
  const int32_t result = request->prepare(request->bitmap, &slots.image, depth, &request->flags,
                                          &slots.row_buffer, 1, request->aux_a, request->aux_b,
                                          &slots.palette_block);
  if (result < 1) return result;

  // A prepared save must describe an image whose rows can be walked and
  // whose size the header's 16-bit fields hold.
  const BitmapRecord* image = slots.image;
  const bool mapped = depth <= 8;
  if (image == nullptr || slots.row_buffer == nullptr) return FLT_FAILURE;
  if (mapped && image->color_count > 0 && slots.palette_block == nullptr) return FLT_FAILURE;
  if (image->width < 0 || image->height < 0 || request->bitmap->height < 0) return FLT_FAILURE;
  if (image->width > kMaxDimension || image->height > kMaxDimension) return FLT_FAILURE;

  const int32_t handle = krnOpen(request->file_name, KRN_OPEN_CREATE_FLAGS, KRN_OPEN_CREATE_PERMISSION);
  if (handle < 0) return FLT_ERR_CREATE;
  FileGuard file(handle);
  const int32_t written = write_image(request, slots, handle, result);
  // A close that fails may lose what the writes handed over, so it fails a
  // save that had succeeded; an earlier failure stays the result. The slots
  // go back to release after this, last.
  const int32_t closed = file.close();
  if (written == FLT_OK && closed < 0) return FLT_ERR_WRITE;
  return written;
}

}  // namespace sunras
