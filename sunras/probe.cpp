// SPDX-License-Identifier: MIT
// fltInfo: recognise a Sun Raster file by its magic and describe it.
#include <string.h>

#include <tsraster/kernel.h>
#include <tsraster/sunras.h>
#include "sunras/codec.h"

namespace sunras {
namespace {

// Bytes 0 to 29: all the probe needs, never the map length's low half.
constexpr uint32_t kProbeReadSize = 30;

const char* compression_name(uint32_t type) {
  switch (type) {
    case RT_BYTE_ENCODED: return "Run Length";
    case RT_FORMAT_TIFF: return "Embedded TIFF";
    case RT_FORMAT_IFF: return "Embedded IFF";
    default: return "None";
  }
}

}  // namespace

int32_t probe(ProbeRequest* request) noexcept {
  uint8_t header[kProbeReadSize];
  // The seek's result is not examined: the read that follows decides.
  krnSeek(request->file, 0, KRN_SEEK_SET);
  if (krnRead(request->file, header, kProbeReadSize) != static_cast<int32_t>(kProbeReadSize))
    return FLT_ERR_READ;
  for (uint32_t i = 0; i < 4; ++i) {
    if (header[kMagicOffset + i] != kMagicBytes[i]) return FLT_ERR_FORMAT;
  }

  FileInfoRecord* info = request->file_info;
  // Each value is a header field's low 16 bits: 0 to 65535.
  const uint32_t width = header_field(header, kWidthOffset);
  const uint32_t height = header_field(header, kHeightOffset);
  const uint32_t depth = header_field(header, kDepthOffset);
  info->format_id = FORMAT_ID_SUN_RASTER;
  info->width = static_cast<int32_t>(width);
  info->height = static_cast<int32_t>(height);
  info->bits_per_pixel = static_cast<int32_t>(depth);
  info->image_size = aligned_image_size(width, depth, height);
  const char* name = compression_name(header_field(header, kTypeOffset));
  memcpy(info->compression_name, name, strlen(name) + 1);
  info->deep_pixels = depth > 8 ? 1 : 0;
  return FLT_OK;
}

}  // namespace sunras
