// SPDX-License-Identifier: MIT
// Makes the large inputs of bench/e2e.sh and bench/run.sh: Sun Raster files
// of a given size whose pixels look like a screenshot beside a photograph
// (flat areas and noise), written with plain rows; photograph-like PGM and
// PPM images for other programs to encode; and the packet statistics of
// byte-run files.
//
//   e2e_inputs KIND WIDTH HEIGHT OUTPUT
//   e2e_inputs stats FILE...
//
// KIND: ras8      8 bits, a 256-entry colour (not grey) colormap
//       ras8grey  8 bits, the 256-entry grey ramp as colormap
//       ras24     24 bits, no colormap
//       ras32     32 bits (a pad byte, then B, G, R), no colormap; the pad
//                 bytes vary, as alpha does
//       ras32fill the same with every pad byte 0, as writers without alpha
//                 leave it
//       ras1      1 bit, no colormap
//       photo8    a grey photograph as PGM (tsbench::fill_photo)
//       photo24   a colour photograph as PPM
//       gradient8, gradient24  smooth ramps without noise or edges, as PGM / PPM
// stats prints a Markdown table of each file's byte-run packets; a file that
// is not byte-run encoded is an error.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <tsraster/sunras.h>
#include "bench/raster_files.h"
#include "tests/support/raster_builder.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: e2e_inputs ras8|ras8grey|ras24|ras32|ras32fill|ras1|photo8|photo24|gradient8|gradient24 WIDTH HEIGHT\n"
               "                  OUTPUT\n"
               "       e2e_inputs stats FILE...\n");
  return 2;
}

int print_stats(int count, char** paths) {
  std::string table = tsbench::packet_stats_header();
  for (int i = 0; i < count; ++i) {
    tsbench::RasterFile file;
    std::string error;
    if (!tsbench::read_raster(paths[i], &file, &error)) {
      std::fprintf(stderr, "e2e_inputs: %s\n", error.c_str());
      return 1;
    }
    if (file.header.type != 2) {
      std::fprintf(stderr, "e2e_inputs: %s: not byte-run encoded (type %u)\n", paths[i], file.header.type);
      return 1;
    }
    const std::string path = paths[i];
    const uint64_t decoded = uint64_t{file.row_length} * file.header.height;
    table += tsbench::packet_stats_row(path.substr(path.rfind('/') + 1), tsbench::packet_stats(file.data, decoded));
  }
  std::fputs(table.c_str(), stdout);
  return 0;
}

// A photograph-like image, or (gradient) smooth ramps without noise or edges:
// the most compressible kind, where PNG bands cost the most in size.
int write_pnm(const char* path, size_t width, size_t height, size_t channels, bool gradient) {
  tsbench::Bytes image(width * height * channels);
  if (gradient) {
    for (size_t y = 0; y < height; ++y) {
      for (size_t x = 0; x < width; ++x) {
        uint8_t* pixel = image.data() + (y * width + x) * channels;
        pixel[0] = static_cast<uint8_t>((x + y) * 255 / (width + height));
        if (channels == 3) {
          pixel[1] = static_cast<uint8_t>(x * 255 / width);
          pixel[2] = static_cast<uint8_t>(255 - y * 255 / height);
        }
      }
    }
  } else {
    tsbench::fill_photo(image.data(), width, height, channels, 0x9407u + channels);
  }
  const std::string head =
      std::string(channels == 1 ? "P5" : "P6") + "\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
  tsbench::write_file(path, {{reinterpret_cast<const uint8_t*>(head.data()), head.size()}, {image.data(), image.size()}});
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "stats") return print_stats(argc - 2, argv + 2);
  if (argc != 5) return usage();
  const std::string kind = argv[1];
  const long width = std::strtol(argv[2], nullptr, 10);
  const long height = std::strtol(argv[3], nullptr, 10);
  if (width < 1 || width > 65535 || height < 1 || height > 65535) return usage();
  if (kind == "photo8" || kind == "photo24" || kind == "gradient8" || kind == "gradient24")
    return write_pnm(argv[4], static_cast<size_t>(width), static_cast<size_t>(height),
                     kind == "photo8" || kind == "gradient8" ? 1 : 3, kind.compare(0, 8, "gradient") == 0);
  uint32_t depth = 0;
  if (kind == "ras8" || kind == "ras8grey") depth = 8;
  else if (kind == "ras24") depth = 24;
  else if (kind == "ras32" || kind == "ras32fill") depth = 32;
  else if (kind == "ras1") depth = 1;
  else return usage();

  const size_t row = static_cast<size_t>(sunras::padded_row_bytes(static_cast<int32_t>(depth), static_cast<uint64_t>(width)));
  // One texture row per image row; 24-bit rows take three texture bytes a
  // pixel, so flat areas stay flat in every channel.
  tsbench::Bytes image(row * static_cast<size_t>(height));
  tsbench::fill_texture(tsbench::Texture::kMix, image.data(), row, static_cast<size_t>(height), 0xE2Eu + depth);
  if (kind == "ras32fill") {
    for (size_t i = 0; i < image.size(); i += 4) image[i] = 0;
  }

  tstest::RasterBuilder header;
  header.width = static_cast<uint32_t>(width);
  header.height = static_cast<uint32_t>(height);
  header.depth = depth;
  header.length = static_cast<uint32_t>(image.size());
  header.type = sunras::RT_STANDARD;
  tsbench::Bytes map = depth == 8 ? tsbench::colormap_256() : tsbench::Bytes{};
  if (kind == "ras8grey") {
    for (size_t i = 0; i < map.size(); ++i) map[i] = static_cast<uint8_t>(i % 256);
  }
  header.map_type = map.empty() ? sunras::RMT_NONE : sunras::RMT_EQUAL_RGB;
  header.map_length = static_cast<uint32_t>(map.size());
  const tsbench::Bytes head = header.bytes();
  tsbench::write_file(argv[4], {{head.data(), head.size()}, {map.data(), map.size()}, {image.data(), image.size()}});
  return 0;
}
