// SPDX-License-Identifier: MIT
// Bulk copies of the row path.
#ifndef TSRASTER_SUNRAS_COPY_H
#define TSRASTER_SUNRAS_COPY_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

namespace sunras {

// memcpy in pieces of at most 2 KiB. Larger copies make the C library switch
// to a string-move instruction that, on some processors, runs at a third of
// the vector loop's speed when source and destination lie at certain
// distances modulo 4 KiB, as the input buffer and the row buffer do whenever
// rows are a multiple of 4 KiB long (measured: 2.2 against 7.7 GB/s loading
// 4096-byte rows). Small pieces keep every copy on the vector loop.
inline void copy_span(uint8_t* to, const uint8_t* from, size_t count) {
  constexpr size_t kPiece = 2048;
  while (count > kPiece) {
    memcpy(to, from, kPiece);
    to += kPiece;
    from += kPiece;
    count -= kPiece;
  }
  memcpy(to, from, count);
}

}  // namespace sunras

#endif  // TSRASTER_SUNRAS_COPY_H
