// SPDX-License-Identifier: MIT
// The byte-run encoder of the host's type 2 writer: the packets of
// sunras::encode_row, byte for byte, found sixteen bytes a step.
#ifndef TSRASTER_HOST_BYTE_RUN_ENCODE_H
#define TSRASTER_HOST_BYTE_RUN_ENCODE_H

#include <stddef.h>
#include <stdint.h>

namespace tsraster {
namespace detail {

// sunras::encode_row's packets for `length` bytes of `row`, into `out`
// (sunras::max_encoded_bytes(length) bytes); returns the count written.
// Under TSRASTER_SCALAR=1, or without SSE2, sunras::encode_row itself.
size_t encode_row(const uint8_t* row, size_t length, uint8_t* out);

}  // namespace detail
}  // namespace tsraster

#endif  // TSRASTER_HOST_BYTE_RUN_ENCODE_H
