// SPDX-License-Identifier: MIT
// The host's byte-run encoder writes sunras::encode_row's packets byte for
// byte, at every level the CPU has (16-, 32- and 64-byte steps): on rows of
// every length up to a few hundred, with runs of every length around the
// packet limit, escapes alone, in pairs and in runs, the same bytes ending a
// row, and packets a few bytes apart. The suite runs again under
// TSRASTER_SCALAR=1.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include <tsraster/sunras.h>
#include "host/byte_run_encode.h"
#include "tests/support/raster_builder.h"

using tstest::Bytes;

namespace {

using tsraster::detail::EncodeRowFn;

Bytes encoded(const Bytes& row, EncodeRowFn encode) {
  // Filled beforehand: a store past what the encoder reports shows as a difference in size only.
  Bytes out(static_cast<size_t>(sunras::max_encoded_bytes(row.size())) + 1, 0xA5);
  const size_t n = encode(row.data(), row.size(), out.data());
  EXPECT_LE(n, out.size() - 1);
  EXPECT_EQ(out.back(), 0xA5) << "wrote past max_encoded_bytes";
  out.resize(n);
  return out;
}

// Runs of `lengths` bytes each, alternating between two values; what each
// byte is comes from `pick`.
Bytes runs(std::initializer_list<size_t> lengths, uint8_t a, uint8_t b) {
  Bytes row;
  bool first = true;
  for (size_t n : lengths) {
    row.insert(row.end(), n, first ? a : b);
    first = !first;
  }
  return row;
}

TEST(ByteRunEncode, SamePacketsAsTheReference) {
  struct Case {
    std::string name;
    Bytes row;
  };
  std::vector<Case> cases = {
      {"empty", {}},
      {"one byte", {7}},
      {"runs about the 256 limit", runs({255, 256, 257, 258, 259, 512, 513}, 3, 4)},
      {"runs of 1 to 4 between literals", runs({1, 2, 3, 4, 1, 2, 3, 4, 3, 2, 1, 17, 3, 2}, 9, 10)},
      {"escapes alone, in pairs and in runs", runs({1, 1, 2, 1, 3, 1, 256, 1, 257, 2, 258}, 0x80, 1)},
      {"a run ending the row", runs({40, 19}, 1, 0)},
      {"a pair ending the row", runs({33, 2}, 1, 0)},
      {"an escape ending the row", runs({34, 1}, 1, 0x80)},
  };
  // Runs of every length from 1 to 70, so that a run of each length starts
  // at many places of a step, ends inside it or runs past it.
  Bytes rising, rising_escapes;
  for (size_t n = 1; n <= 70; ++n) {
    rising.insert(rising.end(), n, static_cast<uint8_t>(n % 2 == 0 ? 5 : 6));
    rising_escapes.insert(rising_escapes.end(), n, static_cast<uint8_t>(n % 2 == 0 ? 5 : 0x80));
  }
  cases.push_back({"runs of 1 to 70", rising});
  cases.push_back({"runs of 1 to 70, every other one of escapes", rising_escapes});
  // Noise of every length up to 300, with runs and escapes sprinkled in,
  // so that each falls at every place of a 64-byte step.
  for (uint32_t n = 0; n <= 300; ++n) {
    Bytes row = tstest::noise(n, n + 1);
    for (size_t i = n % 5; i + 4 < row.size(); i += 11 + n % 7) {
      if (i % 3 == 0) row[i] = 0x80;
      if (i % 3 == 1) row[i] = row[i + 1] = row[i + 2] = row[i - 1];
      if (i % 3 == 2) row[i + 1] = row[i];
    }
    cases.push_back({"noise of " + std::to_string(n) + " bytes", row});
  }
  // Packets a few bytes apart, as photographs make them: runs of 1 to 6 of
  // three values, one of them the escape, so that several packets fall in
  // one step and runs end at every place of it.
  uint32_t state = 12345;
  for (uint32_t n = 0; n <= 300; ++n) {
    Bytes row;
    while (row.size() < n) {
      state = state * 1103515245u + 12345u;
      const uint8_t value = static_cast<uint8_t>((state >> 16) % 3 == 0 ? 0x80 : (state >> 16) % 3);
      row.insert(row.end(), std::min<size_t>(1 + (state >> 24) % 6, n - row.size()), value);
    }
    cases.push_back({"short packets, " + std::to_string(n) + " bytes", row});
  }
  std::vector<tsraster::detail::RowEncoder> levels = tsraster::detail::row_encoders();
  levels.push_back({"the one chosen", tsraster::detail::encode_row});
  for (const tsraster::detail::RowEncoder& level : levels) {
    SCOPED_TRACE(level.name);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(encoded(c.row, level.encode), encoded(c.row, sunras::encode_row));
    }
  }
}

}  // namespace
