// SPDX-License-Identifier: MIT
// Writes a small palette image through the host library, byte-run encoded,
// then probes it and reads it back as palette indices and as RGBA pixels:
// the pixel API end to end.
//   host_example FILE.ras
#include <stdio.h>
#include <string.h>

#include <fstream>
#include <vector>

#include <tsraster/host.h>
#include <tsraster/sunras.h>

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: host_example FILE.ras\n");
    return 2;
  }
  const std::string file = argv[1];
  tsraster::Result<tsraster::Module> module = tsraster::Module::open();
  if (!module) {
    fprintf(stderr, "host_example: %s\n", module.status().message().c_str());
    return 1;
  }

  // 5 x 3 pixels, one palette index each, four colours; pixel (x, y) is
  // colour (x + y) % 4.
  const std::vector<tsraster::pixels::Rgba> palette = {{0, 0, 0, 255}, {255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255}};
  const tsraster::pixels::Layout layout = tsraster::format_layout(tsraster::PixelFormat::Index8, 5, 3, palette);
  std::vector<uint8_t> indices(layout.row_bytes() * layout.height);
  for (uint32_t y = 0; y < layout.height; ++y)
    for (uint32_t x = 0; x < layout.width; ++x) indices[y * layout.row_bytes() + x] = static_cast<uint8_t>((x + y) % 4);
  tsraster::WriteOptions options;
  options.byte_run = true;
  tsraster::Status saved = module->write(file, layout, indices.data(), options);
  if (!saved) {
    fprintf(stderr, "host_example: %s: %s\n", file.c_str(), saved.message().c_str());
    return 1;
  }

  // The file begins with the format's magic.
  char magic[sizeof sunras::kMagicBytes] = {};
  std::ifstream(file, std::ios::binary).read(magic, sizeof magic);
  if (memcmp(magic, sunras::kMagicBytes, sizeof magic) != 0) {
    fprintf(stderr, "host_example: %s: no Sun Raster magic\n", file.c_str());
    return 1;
  }

  tsraster::Result<tsraster::FileInfo> info = module->probe(file);
  if (!info) {
    fprintf(stderr, "host_example: %s: %s\n", file.c_str(), info.status().message().c_str());
    return 1;
  }
  printf("%s: %d x %d, %d bits, compression %s\n", file.c_str(), info->width, info->height, info->depth,
         info->compression.c_str());

  // Row by row, as indices.
  int wrong = 0;
  tsraster::ReadOptions as_indices;
  as_indices.format = tsraster::PixelFormat::Index8;
  tsraster::Result<tsraster::PixelInfo> read = module->read_rows(
      file, as_indices, [&wrong](const tsraster::PixelInfo& pixels, const uint8_t* row, uint32_t y) {
        printf("row %u:", y);
        for (uint32_t x = 0; x < pixels.layout.width; ++x) {
          printf(" %u", row[x]);
          if (row[x] != (x + y) % 4) ++wrong;
        }
        printf("\n");
        return tsraster::Status();
      });
  if (!read) {
    fprintf(stderr, "host_example: %s: %s\n", file.c_str(), read.status().message().c_str());
    return 1;
  }
  const tsraster::pixels::Rgba one = read->layout.entry(1);
  printf("palette: %zu entries, entry 1 = (%u, %u, %u)\n", read->layout.palette.size(), one.r, one.g, one.b);

  // Whole, as RGBA: pixel (1, 0) is colour 1, red.
  tsraster::ReadOptions as_rgba;
  as_rgba.format = tsraster::PixelFormat::Rgba8;
  tsraster::Result<tsraster::PixelImage> image = module->read(file, as_rgba);
  if (!image) {
    fprintf(stderr, "host_example: %s: %s\n", file.c_str(), image.status().message().c_str());
    return 1;
  }
  const uint8_t* red = image->row(0) + 4;
  printf("pixel (1, 0): %u %u %u %u\n", red[0], red[1], red[2], red[3]);
  if (red[0] != 255 || red[1] != 0 || red[2] != 0 || red[3] != 255) ++wrong;
  return wrong == 0 && read->layout.palette.size() == 4 ? 0 : 1;
}
