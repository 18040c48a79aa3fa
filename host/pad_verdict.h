// SPDX-License-Identifier: MIT
// Whether the pad bytes of a 32-bit file hold alpha, taken a byte at a time
// as a walk of the pixel data meets them: the rule of pad_holds_alpha().
#ifndef TSRASTER_HOST_PAD_VERDICT_H
#define TSRASTER_HOST_PAD_VERDICT_H

#include <stddef.h>
#include <stdint.h>

namespace tsraster {
namespace detail {

constexpr uint64_t kPadPixelBytes = 4;  // a 32-bit pixel: the pad byte, then three colour bytes

// Alpha once a pad byte is neither 0 nor 255, or once two differ; `at`
// says at which decoded offset it became so.
class PadVerdict {
 public:
  // Takes the pad byte at decoded offset `position`; true once the pad bytes are alpha.
  bool take(uint8_t pad, uint64_t position) {
    if (seen_ && pad == fill_) return alpha_;  // the common case: written nothing
    if (alpha_) return true;
    if (!seen_) {
      seen_ = true;
      fill_ = pad;
      if (pad == 0 || pad == 255) return false;
    }
    alpha_ = true;
    at_ = position;
    return true;
  }
  // The pad bytes among the `span` decoded bytes at `bytes`, which begin at
  // decoded offset `position`.
  bool take_span(const uint8_t* bytes, size_t span, uint64_t position) {
    for (size_t i = static_cast<size_t>((kPadPixelBytes - position % kPadPixelBytes) % kPadPixelBytes); i < span;
         i += kPadPixelBytes) {
      if (take(bytes[i], position + i)) return true;
    }
    return false;
  }
  // A run of `count` bytes of `value` from decoded offset `position`, where
  // it covers a pad byte before `end`.
  bool take_run(uint8_t value, uint64_t count, uint64_t position, uint64_t end) {
    const uint64_t stop = end - position < count ? end : position + count;
    const uint64_t pad = (position + kPadPixelBytes - 1) / kPadPixelBytes * kPadPixelBytes;
    return pad < stop && take(value, pad);
  }

  bool alpha() const { return alpha_; }
  bool seen() const { return seen_; }
  uint8_t fill() const { return fill_; }
  uint64_t at() const { return at_; }  // when alpha()

 private:
  bool seen_ = false;
  bool alpha_ = false;
  uint8_t fill_ = 0;
  uint64_t at_ = 0;
};

}  // namespace detail
}  // namespace tsraster

#endif  // TSRASTER_HOST_PAD_VERDICT_H
