// SPDX-License-Identifier: MIT
#include "sunras/row_reader.h"

#include <string.h>

#include <tsraster/kernel.h>
#include <tsraster/sunras.h>
#include "sunras/copy.h"

namespace sunras {

void RowReader::begin() noexcept {
  position_ = 0;
  refill();
}

void RowReader::refill() noexcept {
  // The count is the buffer size, which the loader took from a positive
  // int32_t, so it converts back without loss.
  int32_t got = krnRead(file_, buffer_, static_cast<int32_t>(size_));
  if (got < 0) got = 0;
  const uint32_t filled = static_cast<uint32_t>(got) < size_ ? static_cast<uint32_t>(got) : size_;
  if (filled < size_) memset(buffer_ + filled, 0, size_ - filled);
  position_ = 0;
}

void RowReader::read_plain_row(uint8_t* row, size_t length) noexcept {
  size_t done = 0;
  while (done < length) {
    const size_t avail = size_ - position_;
    const size_t span = avail < length - done ? avail : length - done;
    copy_span(row + done, buffer_ + position_, span);
    done += span;
    position_ += static_cast<uint32_t>(span);
    if (position_ == size_) refill();
  }
}

void RowReader::emit_run(uint8_t* row, size_t length, size_t* filled, size_t count,
                         uint8_t value) noexcept {
  const size_t room = length - *filled;
  const size_t take = count < room ? count : room;
  memset(row + *filled, value, take);
  *filled += take;
  run_left_ = count - take;
  run_value_ = value;
}

void RowReader::decode_run_row(uint8_t* row, size_t length) noexcept {
  size_t filled = 0;
  if (run_left_ != 0) emit_run(row, length, &filled, run_left_, run_value_);

  while (filled < length) {
    const uint32_t avail = size_ - position_;
    if (avail > kMaxPacketBytes) {
      // Fast path: the buffer holds more than one worst-case packet, so no
      // packet taken here consumes the buffer's last byte and no refill is due.
      const uint8_t* src = buffer_ + position_;
      if (src[0] != kEscape) {
        // A literal span, up to the next escape, the row's end, or the byte
        // before the buffer's last (which the slow path takes).
        const size_t limit_row = length - filled;
        const size_t limit = limit_row < avail - 1 ? limit_row : avail - 1;
        const void* escape = memchr(src, kEscape, limit);
        const size_t span = escape ? static_cast<size_t>(static_cast<const uint8_t*>(escape) - src) : limit;
        copy_span(row + filled, src, span);
        filled += span;
        skip_within(static_cast<uint32_t>(span));
      } else if (src[1] == 0) {
        row[filled++] = kEscape;
        skip_within(2);
      } else {
        const size_t count = size_t{src[1]} + 1;
        const uint8_t value = src[2];
        skip_within(3);
        emit_run(row, length, &filled, count, value);
      }
      continue;
    }
    // Slow path near the buffer's end: one byte at a time, refilling the
    // moment the last buffered byte is taken, so a packet may straddle it.
    const uint8_t byte = next_byte();
    if (byte != kEscape) {
      row[filled++] = byte;
      continue;
    }
    const uint8_t n = next_byte();
    if (n == 0) {
      row[filled++] = kEscape;
      continue;
    }
    const uint8_t value = next_byte();
    emit_run(row, length, &filled, size_t{n} + 1, value);
  }
}

}  // namespace sunras
