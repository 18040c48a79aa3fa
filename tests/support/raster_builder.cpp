// SPDX-License-Identifier: MIT
#include "tests/support/raster_builder.h"

#include <stdexcept>
#include <string>

namespace tstest {
namespace {

void put_word(Bytes& out, uint32_t value) {
  out.push_back(static_cast<uint8_t>(value >> 24));
  out.push_back(static_cast<uint8_t>(value >> 16));
  out.push_back(static_cast<uint8_t>(value >> 8));
  out.push_back(static_cast<uint8_t>(value));
}

}  // namespace

Bytes RasterBuilder::bytes() const {
  Bytes out;
  put_word(out, magic);
  put_word(out, width);
  put_word(out, height);
  put_word(out, depth);
  put_word(out, length);
  put_word(out, type);
  put_word(out, map_type);
  put_word(out, map_length < 0 ? static_cast<uint32_t>(colormap.size()) : static_cast<uint32_t>(map_length));
  out.insert(out.end(), colormap.begin(), colormap.end());
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

Bytes colormap_planes(const std::vector<std::array<uint8_t, 3>>& rgb) {
  Bytes out;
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
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x >> 24);
  }
  return out;
}

}  // namespace tstest
