// SPDX-License-Identifier: MIT
#include "tests/tool/support/tool_support.h"

#include <ctype.h>
#include <png.h>
#include <string.h>

#include <algorithm>

#include "tests/support/samples.h"

namespace tstest {

using tsras_samples::Bytes;

namespace {

// Reads back image files for the tests to compare. PNG pixels are decoded by libpng, while the PNG
// layout and the netpbm files are parsed by hand from the raw bytes, so the stored form is seen
// before any conversion. A PNG or netpbm reader that reports a problem does so in the error field
// of its result, which callers should look at before the pixels.
uint32_t be32(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }

}  // namespace

Pixels read_png_rgba(const std::string& path) {
  Pixels pixels;
  png_image image;
  memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) {
    pixels.error = image.message;
    return pixels;
  }
  // Beginning the read fills in the file's own format, so RGBA is set after it, and before
  // PNG_IMAGE_SIZE, which depends on it: 4 bytes a pixel here.
  image.format = PNG_FORMAT_RGBA;
  pixels.width = image.width;
  pixels.height = image.height;
  pixels.rgba.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.rgba.data(), 0, nullptr)) pixels.error = image.message;
  png_image_free(&image);
  return pixels;
}

PngLayout read_png_layout(const std::string& path) {
  PngLayout layout;
  const Bytes file = tsras_samples::read_file(path);
  // Signature, then chunks: length, type, data, CRC.
  size_t at = 8;
  // A file that ends early stops the walk, and fields not yet found keep their defaults.
  while (at + 8 <= file.size()) {
    const uint32_t length = be32(&file[at]);
    const std::string type(file.begin() + static_cast<long>(at) + 4, file.begin() + static_cast<long>(at) + 8);
    if (type == "IHDR" && at + 8 + 13 <= file.size()) {
      // The chunk data starts 8 bytes in, and width and height take 8 more.
      layout.bit_depth = file[at + 16];
      layout.color_type = file[at + 17];
    } else if (type == "PLTE") {
      layout.palette_entries = length / 3;
    } else if (type == "IDAT") {
      // PLTE must come before IDAT, so nothing of interest follows.
      break;
    }
    // 12 is the length, type and CRC fields: an IHDR of 13 data bytes at 8 puts the next chunk at
    // 33.
    at += 12 + size_t{length};
  }
  return layout;
}

Pnm read_pnm(const std::string& path) {
  Pnm pnm;
  const Bytes file = tsras_samples::read_file(path);
  if (file.size() < 3 || file[0] != 'P') {
    pnm.error = "not netpbm";
    return pnm;
  }
  pnm.type = static_cast<char>(file[1]);
  size_t at = 2;
  // Skips white space and comments, then stops on the byte after the word without consuming it; at
  // the end of the file the word is empty.
  const auto token = [&]() {
    while (at < file.size() && (isspace(file[at]) || file[at] == '#')) {
      if (file[at] == '#') {
        while (at < file.size() && file[at] != '\n') ++at;
      } else {
        ++at;
      }
    }
    std::string word;
    while (at < file.size() && !isspace(file[at])) word.push_back(static_cast<char>(file[at++]));
    return word;
  };
  if (pnm.type == '7') {
    for (std::string key = token(); !key.empty() && key != "ENDHDR"; key = token()) {
      const std::string value = token();
      if (key == "WIDTH") pnm.width = static_cast<uint32_t>(std::stoul(value));
      else if (key == "HEIGHT") pnm.height = static_cast<uint32_t>(std::stoul(value));
      else if (key == "DEPTH") pnm.depth = static_cast<uint32_t>(std::stoul(value));
      else if (key == "MAXVAL") pnm.maxval = static_cast<uint32_t>(std::stoul(value));
      else if (key == "TUPLTYPE") pnm.tuple_type = value;
    }
  } else {
    pnm.width = static_cast<uint32_t>(std::stoul(token()));
    pnm.height = static_cast<uint32_t>(std::stoul(token()));
    // P4 has no maxval in its header; asking for one would eat into the raster.
    pnm.maxval = pnm.type == '4' ? 1 : static_cast<uint32_t>(std::stoul(token()));
    pnm.depth = pnm.type == '6' ? 3 : 1;
  }
  ++at;  // the one white-space byte before the raster
  // The clamp covers a header that ends with the file, where the step above goes one past the end;
  // the raster is then empty.
  pnm.raster.assign(file.begin() + static_cast<long>(std::min(at, file.size())), file.end());
  return pnm;
}

}  // namespace tstest
