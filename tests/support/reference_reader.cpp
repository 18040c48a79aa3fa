// SPDX-License-Identifier: MIT
#include "tests/support/reference_reader.h"

#include <algorithm>

#include <tsraster/sunras.h>

namespace tstest {
namespace {

// Produces pixel rows one byte at a time and logs the buffer reads needed to get them.
// reference_rows draws bytes from a ByteReader, which refills its whole buffer from memory and
// appends each read's length to the result's read_results. The buffer size must be at least 1, and
// both the data and the log must outlive the reader.
class ByteReader {
 public:
  ByteReader(const Bytes& data, uint32_t size, std::vector<int32_t>* reads)
      : data_(data), buffer_(size), reads_(reads) {
    refill();
  }
  uint8_t next() {
    const uint8_t b = buffer_[position_++];
    // Refills as soon as the last byte is taken, not when the next is wanted: using exactly 4
    // bytes of a 4-byte buffer already logs a second read.
    if (position_ == buffer_.size()) refill();
    return b;
  }

 private:
  void refill() {
    const size_t left = data_.size() - std::min(data_.size(), offset_);
    const size_t got = std::min(left, buffer_.size());
    std::fill(buffer_.begin(), buffer_.end(), 0);
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(std::min(data_.size(), offset_)), got, buffer_.begin());
    offset_ += got;
    reads_->push_back(static_cast<int32_t>(got));
    position_ = 0;
  }
  const Bytes& data_;
  Bytes buffer_;
  std::vector<int32_t>* reads_;
  size_t offset_ = 0;
  size_t position_ = 0;
};

}  // namespace

ReferenceRows reference_rows(const Bytes& data, uint32_t buffer_size, size_t row_length, int32_t height,
                             bool encoded) {
  ReferenceRows out;
  ByteReader reader(data, buffer_size, &out.read_results);
  // Kept outside the row loop so a run can cross rows: with rows of 4, the packet escape, 5, 7
  // gives six 7s, four in one row and two in the next.
  size_t run_left = 0;
  uint8_t run_value = 0;
  for (int32_t r = 0; r < height; ++r) {
    Bytes row;
    while (row.size() < row_length) {
      if (!encoded) {
        row.push_back(reader.next());
        continue;
      }
      if (run_left > 0) {
        row.push_back(run_value);
        --run_left;
        continue;
      }
      const uint8_t b = reader.next();
      if (b != sunras::kEscape) {
        row.push_back(b);
        continue;
      }
      const uint8_t n = reader.next();
      // A zero count stands for one literal escape byte and has no value byte after it.
      if (n == 0) {
        row.push_back(sunras::kEscape);
        continue;
      }
      run_value = reader.next();
      run_left = size_t{n} + 1;
    }
    out.rows.push_back(std::move(row));
  }
  return out;
}

}  // namespace tstest
