// SPDX-License-Identifier: MIT
#include "pixels/colours.h"

#include <algorithm>

namespace tsraster {
namespace pixels {
namespace {

// Packs each pixel into one 32-bit key, R in the top byte and A in the lowest, so that numeric
// order is R, G, B, A order. ColourSet keeps the distinct keys sorted, and index_row() searches
// them for each pixel's position, which is also that colour's place in colours(). Three-byte
// pixels get alpha 255, so they match opaque four-byte ones.
uint32_t key_of(const uint8_t* pixel, uint32_t bytes) {
  return uint32_t{pixel[0]} << 24 | uint32_t{pixel[1]} << 16 | uint32_t{pixel[2]} << 8 | (bytes == 4 ? pixel[3] : 255);
}

}  // namespace

bool ColourSet::add_row(const uint8_t* row, uint32_t width, uint32_t bytes) {
  uint32_t last = 0;
  bool have_last = false;
  for (uint32_t x = 0; x < width; ++x) {
    const uint32_t key = key_of(row + size_t{x} * bytes, bytes);
    if (have_last && key == last) continue;  // runs of a colour are common
    last = key;
    have_last = true;
    const auto at = std::lower_bound(keys_.begin(), keys_.end(), key);
    if (at != keys_.end() && *at == key) continue;
    // Tested only for a new colour, so a full set still accepts rows of colours it holds. On
    // false, keys added earlier stay.
    if (keys_.size() == limit_) return false;
    keys_.insert(at, key);
  }
  return true;
}

std::vector<Rgba> ColourSet::colours() const {
  std::vector<Rgba> out;
  out.reserve(keys_.size());
  for (uint32_t key : keys_)
    out.push_back(Rgba{static_cast<uint8_t>(key >> 24), static_cast<uint8_t>(key >> 16), static_cast<uint8_t>(key >> 8),
                       static_cast<uint8_t>(key)});
  return out;
}

bool index_row(const std::vector<uint32_t>& keys, const uint8_t* in, uint32_t width, uint32_t bytes, uint8_t* out) {
  for (uint32_t x = 0; x < width; ++x) {
    const uint32_t key = key_of(in + size_t{x} * bytes, bytes);
    const auto at = std::lower_bound(keys.begin(), keys.end(), key);
    if (at == keys.end() || *at != key) return false;
    out[x] = static_cast<uint8_t>(at - keys.begin());
  }
  return true;
}

}  // namespace pixels
}  // namespace tsraster
