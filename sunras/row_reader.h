// SPDX-License-Identifier: MIT
// RowReader: the pixel data of a load, one row at a time, through one input
// buffer.
//
// What the kernel sees is fixed by a byte-at-a-time model: `begin` reads one
// buffer-full; each byte taken advances `position`, and the moment the last
// byte of a buffer-full is taken the whole buffer is read again, before the
// next byte is wanted. The row operations below move spans 16 bytes at a time
// or with memcpy and memset but issue exactly that sequence of reads.
//
// A read that falls short leaves no stale bytes: the part of the buffer it did
// not fill is zeroed, so data past the end of the file reads as zeros.
#ifndef TSRASTER_SUNRAS_ROW_READER_H
#define TSRASTER_SUNRAS_ROW_READER_H

#include <stddef.h>
#include <stdint.h>

namespace sunras {

class RowReader {
 public:
  // `buffer` is a block of `size` (at least 1) bytes; `file` is positioned at
  // the first byte of pixel data. The reader owns neither.
  RowReader(int32_t file, uint8_t* buffer, uint32_t size) noexcept
      : file_(file), buffer_(buffer), size_(size) {}

  // Reads the first buffer-full. Called once, before the first row.
  void begin() noexcept;

  // Copies `length` stored bytes into `row`.
  void read_plain_row(uint8_t* row, size_t length) noexcept;

  // Expands byte-run packets into `row` until it holds exactly `length` bytes.
  // The packets are one stream over the whole image: a run that reaches past
  // the row's end fills it, and its remainder begins the next row. `row` has
  // room for `length` + 16 bytes; the 16 past `length` may be overwritten.
  void decode_run_row(uint8_t* row, size_t length) noexcept;

 private:
  // Takes one byte, refilling when it was the last of the buffer-full.
  uint8_t next_byte() noexcept {
    const uint8_t byte = buffer_[position_];
    if (++position_ == size_) refill();
    return byte;
  }
  // Advances past `count` bytes that are known to end before the buffer does.
  void skip_within(uint32_t count) noexcept { position_ += count; }
  void refill() noexcept;
  // The block path of decode_run_row, while 128 or more bytes are buffered:
  // from `filled` until the row is full or fewer than 128 are left. Returns
  // the new fill.
  size_t decode_blocks(uint8_t* row, size_t length, size_t filled) noexcept;
  // Whether the processor has what the block path's AVX2 form needs.
  static bool wide_vectors() noexcept;
  // Writes up to `count` bytes of `value` at `row + *filled`; keeps the rest
  // of the run for the next row.
  void emit_run(uint8_t* row, size_t length, size_t* filled, size_t count, uint8_t value) noexcept;

  int32_t file_;
  uint8_t* buffer_;
  uint32_t size_;
  uint32_t position_ = 0;  // next byte to take; always below size_
  // The only state carried between byte-run rows: what is left of a run.
  size_t run_left_ = 0;
  uint8_t run_value_ = 0;
  bool wide_ = false;  // the block path takes its AVX2 form (chosen in begin)
};

}  // namespace sunras

#endif  // TSRASTER_SUNRAS_ROW_READER_H
