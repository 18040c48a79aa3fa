// SPDX-License-Identifier: MIT
// The row reader's defining model, one byte at a time: what the kernel must
// see (the sequence of reads) and the rows that must come out, for pixel data
// held in memory. The module's fast reader is checked against it.
#ifndef TSRASTER_TESTS_REFERENCE_READER_H
#define TSRASTER_TESTS_REFERENCE_READER_H

#include <stdint.h>

#include <vector>

#include "tests/support/raster_builder.h"

namespace tstest {

struct ReferenceRows {
  std::vector<Bytes> rows;
  std::vector<int32_t> read_results;  // one per krnRead of the whole buffer, in order
};

// Reads `height` rows of `row_length` bytes from `data` through a buffer of
// `buffer_size` bytes, copying plain rows or expanding byte-run packets as one
// stream across rows. Bytes past the data read as zero.
ReferenceRows reference_rows(const Bytes& data, uint32_t buffer_size, size_t row_length, int32_t height,
                             bool encoded);

}  // namespace tstest

#endif  // TSRASTER_TESTS_REFERENCE_READER_H
