// SPDX-License-Identifier: MIT
// Decodes a Sun Raster file held in memory, or arriving on standard input,
// with no file name: the bytes a program got from a socket, an archive or
// a database go straight to the library.
//   from_memory FILE.ras     reads FILE.ras into a buffer, decodes the buffer
//   from_memory - < FILE.ras decodes standard input (a file, a pipe, a socket)
#include <stdio.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <tsraster/host.h>

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: from_memory FILE.ras | from_memory - < FILE.ras\n");
    return 2;
  }
  const std::string name = argv[1];
  tsraster::Result<tsraster::Module> module = tsraster::Module::open();
  if (!module) {
    fprintf(stderr, "from_memory: %s\n", module.status().message().c_str());
    return 1;
  }
  tsraster::ReadOptions options;
  options.format = tsraster::PixelFormat::Rgba8;

  std::vector<uint8_t> bytes;
  if (name != "-") {
    std::ifstream in(name, std::ios::binary);
    if (!in) {
      fprintf(stderr, "from_memory: %s: cannot open it\n", name.c_str());
      return 1;
    }
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  tsraster::SourceOptions standard_input;
  standard_input.name = "<stdin>";  // what messages call it
  // A buffer is named "<memory>" in messages unless SourceOptions says otherwise.
  tsraster::Result<tsraster::PixelImage> image = name == "-" ? module->read_fd(0, options, standard_input)
                                                             : module->read(bytes.data(), bytes.size(), options);
  if (!image) {
    fprintf(stderr, "from_memory: %s\n", image.status().message().c_str());
    return 1;
  }
  // The size is in the layout; the pixels are height rows of width * 4 bytes.
  const tsraster::pixels::Layout& layout = image->info.layout;
  printf("%s: %u x %u, %d bits%s", name.c_str(), layout.width, layout.height, image->info.depth,
         image->info.byte_run ? ", byte-run" : "");
  if (name != "-") printf(", decoded from %zu bytes in memory", bytes.size());
  printf("\n");
  if (layout.width > 0 && layout.height > 0) {
    const uint8_t* last = image->row(layout.height - 1) + size_t{layout.width - 1} * 4;
    printf("top left pixel: %u %u %u %u; bottom right: %u %u %u %u\n", image->data[0], image->data[1],
           image->data[2], image->data[3], last[0], last[1], last[2], last[3]);
  }
  return 0;
}
