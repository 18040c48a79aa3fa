// SPDX-License-Identifier: MIT
#include "tests/support/raster_builder.h"

#include <stdexcept>
#include <string>

namespace tstest {
// Builds Sun Raster bytes from the builder's fields, encodes or arranges pixel and colormap data,
// and patches or reads back finished bytes. bytes() fills the header, writes the magic over it,
// then appends colormap and data unchecked, so a header may disagree with what follows. A negative
// map_length takes the colormap's size; 0 or more goes in as given.
Bytes RasterBuilder::bytes() const {
  sunras::HeaderFields fields;
  fields.width = width;
  fields.height = height;
  fields.depth = depth;
  fields.length = length;
  fields.type = type;
  fields.map_type = map_type;
  fields.map_length = map_length < 0 ? static_cast<uint32_t>(colormap.size()) : static_cast<uint32_t>(map_length);
  Bytes out(sunras::kHeaderSize);
  sunras::fill_header(out.data(), fields);
  sunras::put_word(out.data() + sunras::kMagicOffset, magic);  // tests may set a wrong one
  out.insert(out.end(), colormap.begin(), colormap.end());
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

Bytes encode_runs(const Bytes& decoded) {
  Bytes out(static_cast<size_t>(sunras::max_encoded_bytes(decoded.size())));
  // The buffer starts at the worst-case size, and the length encode_row returns then trims it.
  out.resize(sunras::encode_row(decoded.data(), decoded.size(), out.data()));
  return out;
}

Bytes colormap_planes(const std::vector<std::array<uint8_t, 3>>& rgb) {
  Bytes out;
  // Entries (1,2,3) and (4,5,6) come out as 1,4,2,5,3,6.
  for (int plane = 0; plane < 3; ++plane)
    for (const auto& entry : rgb) out.push_back(entry[plane]);
  return out;
}

void patch(Bytes& bytes, size_t offset, uint8_t from, uint8_t to) {
  if (offset >= bytes.size() || bytes[offset] != from)
    throw std::logic_error("patch: byte " + std::to_string(offset) + " is not " + std::to_string(from));
  bytes[offset] = to;
}

Bytes noise(size_t n, uint32_t seed) {
  Bytes out(n);
  // Adding 1 gives seed 0 the state 1; a zero state would stay zero through the shifts.
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x >> 24);
  }
  return out;
}

std::vector<uint32_t> ras_header(const Bytes& file) {
  std::vector<uint32_t> words;
  if (file.size() < sunras::kHeaderSize) return words;
  for (uint32_t i = 0; i < 8; ++i) words.push_back(sunras::header_word(file.data(), 4 * i));
  return words;
}

}  // namespace tstest
