// SPDX-License-Identifier: MIT
// Every row of a format reader's source, for the format layer's tests.
#ifndef TSRASTER_TESTS_FORMATS_READ_ALL_H
#define TSRASTER_TESTS_FORMATS_READ_ALL_H

#include <string>
#include <vector>

#include "formats/stream.h"
#include "tests/support/hostile_inputs.h"

namespace tstest {

struct Read {
  tsraster::Status status;   // of the open, or of the row that failed
  tsras_tool::Layout layout;
  std::vector<Bytes> rows;   // each layout.row_bytes() long
  std::string damage;        // what the source says it lacked
};

// Opens `path` with the PNG reader (`png`) or the netpbm reader and takes
// its rows until the last or the first failure.
inline Read read_all(const std::string& path, bool png, const tsras_tool::ConvertOptions& options) {
  Read read;
  auto source = png ? tsras_tool::open_png(path, options) : tsras_tool::open_pnm(path, options);
  if (!source.ok()) {
    read.status = source.status();
    return read;
  }
  read.layout = source.value()->layout();
  for (uint32_t y = 0; y < read.layout.height && read.layout.row_bytes() > 0; ++y) {
    const uint8_t* row = nullptr;
    read.status = source.value()->next_row(&row);
    if (!read.status.ok()) return read;
    read.rows.emplace_back(row, row + read.layout.row_bytes());
  }
  read.damage = source.value()->damage();
  return read;
}

}  // namespace tstest

#endif  // TSRASTER_TESTS_FORMATS_READ_ALL_H
