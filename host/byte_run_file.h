// SPDX-License-Identifier: MIT
// The byte-run file writer of the pixel API's writes.
#ifndef TSRASTER_HOST_BYTE_RUN_FILE_H
#define TSRASTER_HOST_BYTE_RUN_FILE_H

#include <stdint.h>

#include <stddef.h>

#include <functional>
#include <string>

#include <tsraster/host.h>
#include "host/byte_run_encode.h"
#include "host/ras_plan.h"

namespace tsraster {
namespace detail {

// Fills `row` with the pixel bytes of row `y` (plan.row_bytes of them, in the
// output depth's layout).
using RowFetch = std::function<Status(uint32_t y, uint8_t* row)>;

// How the rows are encoded: in bands of about `bytes` of padded rows (at
// least one row) on `workers` threads while the calling thread fetches, or
// (workers 0, or an image of fewer than `least` bands) row by row on the
// calling thread; each row by `encode` (one of row_encoders(), for the tests). Below 32 MiB the threads were measured to cost more than
// they gain (a 16 MiB grey image 6 % slower, a 36 MB one 18 % faster).
// Encoding short packets runs at about 0.8 GB/s a thread (16-byte steps), so
// two workers left a 64 MiB photograph-like PGM at 48-60 ms where four take
// 30-33 ms (as six and eight do: the writes in order are then the bound).
constexpr unsigned kMostByteRunWorkers = 4;

struct ByteRunBands {
  size_t bytes = 512 * 1024;
  int workers = -1;  // -1: one fewer than the CPUs the process may use, at most kMostByteRunWorkers
  size_t least = 64;
  EncodeRowFn encode = encode_row;
};

// Writes `file` (created or emptied) as a type 2 file of `width` x `height`
// pixels at plan.depth with plan.colormap, rows fetched top first, in order,
// on the calling thread. The bytes are the same however the rows are
// encoded. A failure leaves what was written.
Status write_byte_run(const std::string& file, const RasOutput& plan, uint32_t width, uint32_t height,
                      const RowFetch& fetch, const ByteRunBands& bands = ByteRunBands());

}  // namespace detail
}  // namespace tsraster

#endif  // TSRASTER_HOST_BYTE_RUN_FILE_H
