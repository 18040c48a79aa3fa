// SPDX-License-Identifier: MIT
// measure_file() over a file's bytes held in memory, for builds without a
// file system (the WebAssembly module); not part of the library's ABI.
#ifndef TSRASTER_HOST_MEASURE_BYTES_H
#define TSRASTER_HOST_MEASURE_BYTES_H

#include <stddef.h>
#include <stdint.h>

#include <string>

#include <tsraster/host.h>

namespace tsraster {

// The measure of the `size` bytes at `bytes`; `name` is what its messages
// call the file. Never fails for want of reading.
Result<FileMeasure> measure_bytes(const std::string& name, const uint8_t* bytes, size_t size);

}  // namespace tsraster

#endif  // TSRASTER_HOST_MEASURE_BYTES_H
