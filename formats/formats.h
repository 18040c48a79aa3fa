// SPDX-License-Identifier: MIT
// The formats tsras reads and writes, by --to name and by file extension.
#ifndef TSRASTER_FORMATS_FORMATS_H
#define TSRASTER_FORMATS_FORMATS_H

#include <stddef.h>
#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

namespace tsras_tool {

enum class Format { SunRaster, Png, Pbm, Pgm, Ppm, Pam, Pnm };

// "ras", "png", "pbm", ...
const char* format_name(Format format);
// From a --to value: ras, sun, png, pbm, pgm, ppm, pam, pnm.
std::optional<Format> format_from_name(const std::string& name);
// From a file name's extension (case-insensitive): .ras .sun .rs .im1 .im8
// .im24 .im32, .png, .pbm .pgm .ppm .pam .pnm.
std::optional<Format> format_from_path(const std::string& path);
// The extension batch output gets: ".ras", ".png", ...
const char* format_extension(Format format);
// Every extension format_from_path knows `format` by, with its dot, in the
// order the table lists them (".ras .sun .rs .im1 .im8 .im24 .im32" for Sun
// Raster; the Python package registers these).
std::vector<std::string> format_extensions(Format format);

// The eight bytes every PNG file starts with.
constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// An input recognised by its first `size` bytes: SunRaster by the magic, Png
// by the signature's first four bytes, Pnm for any netpbm header (P1 to P7);
// none for anything else.
std::optional<Format> format_of_head(const uint8_t* head, size_t size);

}  // namespace tsras_tool

#endif  // TSRASTER_FORMATS_FORMATS_H
