// SPDX-License-Identifier: MIT
// The words of the host's messages about files.
#ifndef TSRASTER_HOST_FILE_TEXT_H
#define TSRASTER_HOST_FILE_TEXT_H

#include <stdint.h>
#include <string.h>

#include <string>

#include <tsraster/host.h>
#include <tsraster/sunras.h>

namespace tsraster {
namespace detail {

// 'name', as messages quote a file.
inline std::string quoted(const std::string& file) { return "'" + file + "'"; }

// A message about `file` that does not name it otherwise: "'x.ras': text".
inline std::string about(const std::string& file, const std::string& text) { return quoted(file) + ": " + text; }

// `message` without the "'file': " that about() puts first, for callers that
// name the file themselves.
inline std::string unnamed(const std::string& file, const std::string& message) {
  const std::string prefix = quoted(file) + ": ";
  return message.compare(0, prefix.size(), prefix) == 0 ? message.substr(prefix.size()) : message;
}

// A problem that stops a read of `file`, with the one code of its kind: not
// a Sun Raster file, or a header the module would read as another image
// (FLT_ERR_FORMAT); a file cut short in its header, colormap or data
// (FLT_ERR_READ); a depth the module does not load (FLT_ERR_BITS_PER_PIXEL).
inline Status problem_status(const std::string& file, const Problem& problem) {
  int32_t code = FLT_ERR_READ;
  switch (problem.kind) {
    case Problem::Kind::NotSunRaster:
    case Problem::Kind::FieldTooWide: code = FLT_ERR_FORMAT; break;
    case Problem::Kind::DepthUnsupported: code = FLT_ERR_BITS_PER_PIXEL; break;
    case Problem::Kind::Refused: code = FLT_FAILURE; break;
    default: break;
  }
  return Status(code, about(file, problem_text(problem)));
}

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
