// SPDX-License-Identifier: MIT
// The words of the host's messages about files.
#ifndef TSRASTER_HOST_FILE_TEXT_H
#define TSRASTER_HOST_FILE_TEXT_H

#include <stdint.h>
#include <string.h>

#include <string>

#include <tsraster/sunras.h>

namespace tsraster {
namespace detail {

// 'name', as messages quote a file.
inline std::string quoted(const std::string& file) { return "'" + file + "'"; }

// strerror's text for `error`, or "unknown error" for 0.
inline std::string errno_text(int error) { return error != 0 ? strerror(error) : "unknown error"; }

// Why a header cannot hold an image of `width` x `height` with `colors`
// palette entries, or "" when it can.
inline std::string header_limits_text(int64_t width, int64_t height, size_t colors) {
  const auto too_big = [](int64_t value) { return value < 0 || value > sunras::kMaxDimension; };
  const std::string range = " does not fit a Sun Raster header (0 to " + std::to_string(sunras::kMaxDimension) + ")";
  if (too_big(width)) return "width " + std::to_string(width) + range;
  if (too_big(height)) return "height " + std::to_string(height) + range;
  if (colors > sunras::kMaxColors)
    return "palette of " + std::to_string(colors) + " entries (at most " + std::to_string(sunras::kMaxColors) + ")";
  return std::string();
}

}  // namespace detail
}  // namespace tsraster

#endif  // TSRASTER_HOST_FILE_TEXT_H
