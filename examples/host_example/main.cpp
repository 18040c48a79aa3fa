// SPDX-License-Identifier: MIT
// Writes a small palette image through the filter module, then probes and
// loads it back: the host library's three operations, end to end.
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
  tsras::Result<tsras::Module> module = tsras::Module::open();
  if (!module) {
    fprintf(stderr, "host_example: %s\n", module.status().message().c_str());
    return 1;
  }

  // 5 x 3 pixels, 8 bits, four colours; pixel (x, y) is colour (x + y) % 4.
  tsras::SaveImage image;
  image.width = 5;
  image.height = 3;
  image.depth = 8;
  image.palette = {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
  tsras::Status saved = module->save(file, image, [](int32_t row, uint8_t* buffer, size_t size) {
    for (size_t x = 0; x < size; ++x) buffer[x] = static_cast<uint8_t>((x + static_cast<size_t>(row)) % 4);
    return tsras::Status();
  });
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

  tsras::Result<tsras::FileInfo> info = module->probe(file);
  if (!info) {
    fprintf(stderr, "host_example: %s: %s\n", file.c_str(), info.status().message().c_str());
    return 1;
  }
  printf("%s: %d x %d, %d bits, compression %s\n", file.c_str(), info->width, info->height, info->depth,
         info->compression.c_str());

  int wrong = 0;
  tsras::Result<tsras::Image> loaded = module->load(file, [&wrong](const tsras::Image&, const tsras::Row& row) {
    printf("row %d:", row.index);
    for (size_t x = 0; x < row.size; ++x) {
      printf(" %u", row.data[x]);
      if (row.data[x] != (x + static_cast<size_t>(row.index)) % 4) ++wrong;
    }
    printf("\n");
    return tsras::Status();
  });
  if (!loaded) {
    fprintf(stderr, "host_example: %s: %s\n", file.c_str(), loaded.status().message().c_str());
    return 1;
  }
  printf("palette: %zu entries, entry 1 = (%u, %u, %u)\n", loaded->palette.size(), loaded->palette[1].red,
         loaded->palette[1].green, loaded->palette[1].blue);
  return wrong == 0 && loaded->palette.size() == 4 ? 0 : 1;
}
