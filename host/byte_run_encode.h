// SPDX-License-Identifier: MIT
// The byte-run encoder of the host's type 2 writer: the packets of
// sunras::encode_row, byte for byte, found 16, 32 or 64 bytes a step (SSE2,
// AVX2, AVX-512BW: the widest the CPU has, chosen once).
#ifndef TSRASTER_HOST_BYTE_RUN_ENCODE_H
#define TSRASTER_HOST_BYTE_RUN_ENCODE_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace tsraster {
namespace detail {

// sunras::encode_row's packets for `length` bytes of `row`, into `out`
// (sunras::max_encoded_bytes(length) bytes); returns the count written.
using EncodeRowFn = size_t (*)(const uint8_t* row, size_t length, uint8_t* out);

struct RowEncoder {
  const char* name;
  EncodeRowFn encode;
};

// Every encoder this CPU runs, sunras::encode_row first and the widest last,
// so that the tests can run each.
std::vector<RowEncoder> row_encoders();

// The widest of row_encoders(); under TSRASTER_SCALAR=1, or without SSE2,
// sunras::encode_row itself.
size_t encode_row(const uint8_t* row, size_t length, uint8_t* out);

}  // namespace detail
}  // namespace tsraster

#endif  // TSRASTER_HOST_BYTE_RUN_ENCODE_H
