// SPDX-License-Identifier: MIT
// What a read takes from two kinds of damaged file, shared by the pixel API
// and the WebAssembly build: the palette of a colormap the file cuts short,
// and padded rows gathered again from a stream the module read as unpadded.
#ifndef TSRASTER_HOST_DAMAGED_ROWS_H
#define TSRASTER_HOST_DAMAGED_ROWS_H

#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <utility>
#include <vector>

#include <tsraster/host.h>
#include <tsraster/sunras.h>

namespace tsraster {
namespace detail {

// The palette of an equal-rgb colormap of `map_length` bytes of which the
// file holds the first `present` (at `bytes`), the missing ones read as 0:
// n = map_length / 3 entries a plane, the first 256 kept, as the loader
// reads a whole colormap.
inline std::vector<Rgb> cut_colormap_palette(const uint8_t* bytes, size_t present, uint32_t map_length) {
  std::vector<uint8_t> map(map_length, 0);
  std::copy(bytes, bytes + std::min<size_t>(present, map_length), map.begin());
  const uint32_t n = map_length / 3;
  std::vector<Rgb> palette(n < sunras::kMaxColors ? n : sunras::kMaxColors);
  sunras::get_colormap(map.data(), n, palette.data(), static_cast<uint32_t>(palette.size()));
  return palette;
}

// The image a header describes, with the colours its cut colormap holds.
inline Image header_image(const FileMeasure& measure, std::vector<Rgb> palette) {
  Image image;
  image.width = static_cast<int32_t>(measure.width);
  image.height = static_cast<int32_t>(measure.height);
  image.depth = static_cast<int32_t>(measure.depth);
  image.palette = std::move(palette);
  image.color_order = measure.type == sunras::RT_FORMAT_RGB ? BITMAP_COLOR_ORDER_RGB : BITMAP_COLOR_ORDER_BGR;
  image.row_bytes = static_cast<size_t>(measure.row_bytes);
  return image;
}

// The module reads a file of exactly its unpadded rows' size as unpadded
// rows. Where the length field says padded rows (FileMeasure::pad_disputed())
// a read that takes what is there reads those: the module's rows are one
// stream, cut again here into rows of the padded stride, each pad byte
// dropped. The stream falls short of the last rows, which are the missing
// ones.
class PaddedRows {
 public:
  explicit PaddedRows(size_t row_bytes) : row_bytes_(row_bytes) { row_.reserve(row_bytes); }

  // Takes the module's next row (row_bytes bytes) and calls `whole` for
  // each padded row it completes: at most one, as a padded row is longer.
  template <typename Whole>
  Status take(const uint8_t* row, const Whole& whole) {
    size_t at = 0;
    while (at < row_bytes_) {
      if (skip_pad_) {
        skip_pad_ = false;
        ++at;
        continue;
      }
      const size_t n = std::min(row_bytes_ - row_.size(), row_bytes_ - at);
      row_.insert(row_.end(), row + at, row + at + n);
      at += n;
      if (row_.size() < row_bytes_) break;
      Status status = whole(row_.data());
      if (!status.ok()) return status;
      row_.clear();
      skip_pad_ = true;
    }
    return Status();
  }

 private:
  size_t row_bytes_;
  std::vector<uint8_t> row_;  // the padded row being gathered
  bool skip_pad_ = false;     // the next byte of the stream is a pad byte
};

}  // namespace detail
}  // namespace tsraster

#endif  // TSRASTER_HOST_DAMAGED_ROWS_H
