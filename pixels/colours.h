// SPDX-License-Identifier: MIT
// The distinct colours of 8-bit RGB or RGBA rows, counted up to a limit, and
// the rows as indices into them: how an image becomes a palette image.
#ifndef TSRASTER_PIXELS_COLOURS_H
#define TSRASTER_PIXELS_COLOURS_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include <tsraster/host.h>

namespace tsraster {
namespace pixels {

class ColourSet {
 public:
  explicit ColourSet(size_t limit) : limit_(limit) {}

  // Takes `width` pixels of `bytes` bytes (3: RGB, 4: RGBA) at `row`; false
  // as soon as there are more colours than the limit.
  bool add_row(const uint8_t* row, uint32_t width, uint32_t bytes);
  // The colours seen, in ascending order of R, G, B, A.
  std::vector<Rgba> colours() const;
  // Them as keys for index_row().
  const std::vector<uint32_t>& keys() const { return keys_; }

 private:
  size_t limit_;
  std::vector<uint32_t> keys_;  // sorted
};

// Each of `width` pixels of `bytes` bytes at `in` as its 8-bit index into
// `keys` (ColourSet::keys(), at most 256); false when a pixel's colour is not
// among them.
bool index_row(const std::vector<uint32_t>& keys, const uint8_t* in, uint32_t width, uint32_t bytes, uint8_t* out);

}  // namespace pixels
}  // namespace tsraster

#endif  // TSRASTER_PIXELS_COLOURS_H
