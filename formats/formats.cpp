// SPDX-License-Identifier: MIT
#include "formats/formats.h"

#include <ctype.h>
#include <string.h>

#include <tsraster/sunras.h>

namespace tsras_tool {
namespace {

struct FormatName {
  const char* name;
  Format format;
};

constexpr FormatName kNames[] = {
    {"ras", Format::SunRaster}, {"sun", Format::SunRaster}, {"png", Format::Png}, {"pbm", Format::Pbm},
    {"pgm", Format::Pgm},       {"ppm", Format::Ppm},       {"pam", Format::Pam}, {"pnm", Format::Pnm},
};

// Entries are lower case and without a dot, because format_from_path lowers its key and
// format_extensions adds the dot. Their order is visible to callers: format_extensions returns
// them as they stand here.
constexpr FormatName kExtensions[] = {
    {"ras", Format::SunRaster},  {"sun", Format::SunRaster}, {"rs", Format::SunRaster}, {"im1", Format::SunRaster},
    {"im8", Format::SunRaster},  {"im24", Format::SunRaster}, {"im32", Format::SunRaster}, {"png", Format::Png},
    {"pbm", Format::Pbm},        {"pgm", Format::Pgm},       {"ppm", Format::Ppm},      {"pam", Format::Pam},
    {"pnm", Format::Pnm},
};

std::string lower(std::string text) {
  // tolower is undefined for negative values other than EOF, which a plain char above 0x7F can be,
  // hence the cast to unsigned char.
  for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

const char* format_name(Format format) {
  switch (format) {
    case Format::SunRaster: return "ras";
    case Format::Png: return "png";
    case Format::Pbm: return "pbm";
    case Format::Pgm: return "pgm";
    case Format::Ppm: return "ppm";
    case Format::Pam: return "pam";
    case Format::Pnm: return "pnm";
  }
  // Reached only by a value that is none of the enumerators.
  return "?";
}

const char* format_extension(Format format) {
  switch (format) {
    case Format::SunRaster: return ".ras";
    case Format::Png: return ".png";
    case Format::Pbm: return ".pbm";
    case Format::Pgm: return ".pgm";
    case Format::Ppm: return ".ppm";
    case Format::Pam: return ".pam";
    case Format::Pnm: return ".pnm";
  }
  return "";
}

std::vector<std::string> format_extensions(Format format) {
  std::vector<std::string> extensions;
  for (const FormatName& entry : kExtensions) {
    if (entry.format == format) extensions.push_back(std::string(".") + entry.name);
  }
  return extensions;
}

std::optional<Format> format_from_name(const std::string& name) {
  const std::string key = lower(name);
  for (const FormatName& entry : kNames) {
    if (key == entry.name) return entry.format;
  }
  return std::nullopt;
}

std::optional<Format> format_of_head(const uint8_t* head, size_t size) {
  // Each size test comes before the bytes are looked at, so a short or empty head simply matches
  // nothing.
  if (size >= 4 && memcmp(head, sunras::kMagicBytes, sizeof sunras::kMagicBytes) == 0) return Format::SunRaster;
  if (size >= 4 && memcmp(head, kPngSignature, 4) == 0) return Format::Png;
  // The digit is not used to tell the netpbm kinds apart: "P6" gives Pnm, not Ppm.
  if (size >= 2 && head[0] == 'P' && head[1] >= '1' && head[1] <= '7') return Format::Pnm;
  return std::nullopt;
}

std::optional<Format> format_from_path(const std::string& path) {
  const size_t dot = path.rfind('.');
  const size_t slash = path.rfind('/');
  // A dot before the last slash belongs to a directory: in "out.d/image" the dot is at 3 and the
  // slash at 5, so there is no extension. A name ending in a dot gets past this test with an empty
  // extension, which no entry matches.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return std::nullopt;
  const std::string extension = lower(path.substr(dot + 1));
  for (const FormatName& entry : kExtensions) {
    if (extension == entry.name) return entry.format;
  }
  return std::nullopt;
}

}  // namespace tsras_tool
