// SPDX-License-Identifier: MIT
// Writes the seed inputs of every fuzz harness: files of each depth, row
// layout and map type, with the option bytes each harness reads first.
//
//   make_seeds DIR    writes DIR/probe, DIR/load, DIR/save, DIR/roundtrip
#include <stdint.h>
#include <stdio.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <tsraster/sunras.h>
#include "fuzz/seed_files.h"
#include "tests/support/raster_builder.h"

using tstest::Bytes;
using tstest::RasterBuilder;

namespace {

using tsfuzz::put;

// High byte first, the order in which Options::u16 reads. Only the low 16 bits are kept, so a
// negative option cast to uint16_t survives: -5 goes out as FF FB and s16 reads it back as -5.
void push16(Bytes& out, uint32_t v) {
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v));
}

// The sample files, by name.
std::vector<std::pair<std::string, Bytes>> files() {
  std::vector<std::pair<std::string, Bytes>> out;
  const Bytes map2 = tstest::colormap_planes({{10, 20, 30}, {40, 50, 60}});
  // Counts up with each noise call in the loop, so a sample added there changes the bytes of the
  // samples after it.
  uint32_t seed = 1;
  for (uint32_t depth : {1u, 4u, 8u, 24u, 32u}) {
    // These widths give an odd row length at every depth but 32: 17 one-bit pixels and 5 four-bit
    // pixels take 3 bytes, three 24-bit pixels take 9. The padded and unpadded samples therefore
    // differ in length except at depth 32, whose rows are 12 bytes either way.
    const uint32_t width = depth == 1 ? 17 : depth == 4 ? 5 : 3;
    const uint32_t height = 3;
    const size_t data = size_t(sunras::row_bytes(int32_t(depth), width));
    const size_t padded = size_t(sunras::round_even(data));
    const std::string d = std::to_string(depth);
    out.push_back({"d" + d + "-plain-padded", RasterBuilder().size(width, height, depth)
                                                  .with_data(tstest::noise(padded * height, seed++)).bytes()});
    out.push_back({"d" + d + "-plain-unpadded", RasterBuilder().size(width, height, depth)
                                                    .with_data(tstest::noise(data * height, seed++)).bytes()});
    out.push_back({"d" + d + "-rgb-map", RasterBuilder().size(width, height, depth).with_map(sunras::RMT_EQUAL_RGB, map2)
                                             .with_data(tstest::noise(padded * height, seed++)).bytes()});
    Bytes decoded = tstest::noise(padded * height, seed++);
    // The escape value fills the first row and two bytes of the second. The image is then encoded
    // as one stream without row lengths, so equal bytes continue across a row end. At depth 8 that
    // is 6 of the 12 bytes.
    for (size_t i = 0; i < padded + 2 && i < decoded.size(); ++i) decoded[i] = sunras::kEscape;
    out.push_back({"d" + d + "-byte-run", RasterBuilder().size(width, height, depth).with_type(sunras::RT_BYTE_ENCODED)
                                              .with_data(tstest::encode_runs(decoded)).bytes()});
  }
  out.push_back({"rgb-type", RasterBuilder().size(2, 2, 24).with_type(sunras::RT_FORMAT_RGB).with_data(tstest::noise(12, 50)).bytes()});
  out.push_back({"raw-map", RasterBuilder().size(4, 2, 8).with_map(sunras::RMT_RAW, Bytes(6, 9)).with_data(Bytes(8, 1)).bytes()});
  out.push_back({"map-768", RasterBuilder().size(4, 2, 8).with_map(sunras::RMT_EQUAL_RGB, tstest::noise(768, 51))
                                .with_data(Bytes(8, 2)).bytes()});
  out.push_back({"map-900", RasterBuilder().size(4, 2, 8).with_map(sunras::RMT_EQUAL_RGB, tstest::noise(900, 52))
                                .with_data(Bytes(8, 3)).bytes()});
  out.push_back({"depth-16", RasterBuilder().size(2, 2, 16).with_data(Bytes(8, 4)).bytes()});
  out.push_back({"height-0", RasterBuilder().size(5, 0, 8).bytes()});
  // No data follows a header that claims 65535 rows of 262140 bytes, about 17 GB.
  out.push_back({"header-only-65535", RasterBuilder().size(65535, 65535, 32).bytes()});
  // Each of these header fields has a nonzero upper half; the lower halves alone read as 3 x 2 at
  // depth 8, type 2.
  out.push_back({"high-halves", RasterBuilder().size(0x00010003, 0xFFFF0002, 0x12340008).with_type(0x00010002)
                                    .with_data({0x80, 0x05, 0x07, 0x41}).bytes()});
  // Byte-run streams that end inside a packet.
  out.push_back({"ends-after-escape", RasterBuilder().size(4, 2, 8).with_type(sunras::RT_BYTE_ENCODED).with_data({0x12, 0x80}).bytes()});
  out.push_back({"ends-after-count", RasterBuilder().size(4, 2, 8).with_type(sunras::RT_BYTE_ENCODED).with_data({0x12, 0x80, 0x03}).bytes()});
  const Bytes whole = RasterBuilder().size(3, 2, 8).with_map(sunras::RMT_EQUAL_RGB, map2).with_data(Bytes(8, 5)).bytes();
  // The header is 32 bytes long, so the cuts at 29 and 31 end inside it, while 35 leaves three of
  // the six colormap bytes.
  out.push_back({"cut-29", Bytes(whole.begin(), whole.begin() + 29)});
  out.push_back({"cut-31", Bytes(whole.begin(), whole.begin() + 31)});
  out.push_back({"cut-in-map", Bytes(whole.begin(), whole.begin() + 35)});
  return out;
}

void probe_seeds() {
  for (const auto& [name, file] : files()) {
    Bytes in{0};
    in.insert(in.end(), file.begin(), file.end());
    put("probe", name, in);
  }
  put("probe", "empty", Bytes{7});
}

// The option bytes of the load harness, in its order.
Bytes load_options(uint32_t buffer, uint8_t mode, uint32_t set_up_width, int8_t delta, uint32_t stop_row,
                   uint8_t stop_value, int16_t host_width, int16_t host_height) {
  // The bytes are read by position, so a new option has to go in at the same place here and in the
  // harness. They come to 13, and the file follows directly.
  Bytes out;
  push16(out, buffer);
  out.push_back(mode);
  push16(out, set_up_width);
  out.push_back(uint8_t(delta));
  push16(out, stop_row);
  out.push_back(stop_value);
  push16(out, uint16_t(host_width));
  push16(out, uint16_t(host_height));
  return out;
}

void load_seeds() {
  struct Variant {
    const char* name;
    Bytes options;
  };
  const Variant variants[] = {
      {"buffer-64k", load_options(0x8000, 0, 0, 0, 0xFFFF, 0, 0, 0)},
      {"buffer-1", load_options(0, 0, 0, 0, 0xFFFF, 0, 0, 0)},
      {"buffer-7-stop-row-1", load_options(6, 0, 0, 0, 1, 2, 0, 0)},
      {"buffer-4000", load_options(0x4000 | 4000, 0, 0, 0, 0xFFFF, 0, 0, 0)},
      {"set-up-wider-bitmap", load_options(2, 1, 40, -1, 0xFFFF, 0, 0, 0)},
  };
  // Every file meets every variant; the joined name keeps the combinations apart.
  for (const auto& [name, file] : files()) {
    for (const auto& v : variants) {
      Bytes in = v.options;
      in.insert(in.end(), file.begin(), file.end());
      put("load", name + "-" + v.name, in);
    }
  }
  // Five bytes a row round up to six, so two rows need 12.
  const Bytes small = RasterBuilder().size(5, 2, 8).with_data(Bytes(12, 1)).bytes();
  const std::pair<const char*, Bytes> odd[] = {
      {"bitmap-depth-2", load_options(0x4040, 6 << 1, 0, 0, 0xFFFF, 0, 0, 0)},
      {"bitmap-depth-16", load_options(0x4040, 3 << 1, 0, 0, 0xFFFF, 0, 0, 0)},
      {"host-record-negative", load_options(0x4040, 0x10, 0, 0, 0xFFFF, 0, -5, 2)},
      {"no-record", load_options(0x4040, 0x20, 0, 0, 0xFFFF, 0, 0, 0)},
      {"other-format", load_options(0x4040, 0x40, 0, 0, 0xFFFF, 0, 0, 0)},
      {"buffer-0", load_options(0x4000, 0, 0, 0, 0xFFFF, 0, 0, 0)},
      {"buffer-negative", load_options(0xC000, 0, 0, 0, 0xFFFF, 0, 0, 0)},
  };
  for (const auto& [name, options] : odd) {
    Bytes in = options;
    in.insert(in.end(), small.begin(), small.end());
    put("load", name, in);
  }
}

// The option bytes of the save harness, in its order.
Bytes save_options(uint8_t a, uint8_t b, uint32_t width, uint32_t height, int8_t delta, int16_t colors,
                   uint32_t fail_call, uint8_t fail_value) {
  // Twelve bytes, matching bytes 0-11 of fuzz_save.cpp; the palette entries start right after
  // them.
  Bytes out{a, b};
  push16(out, width);
  push16(out, height);
  out.push_back(uint8_t(delta));
  push16(out, uint16_t(colors));
  push16(out, fail_call);
  out.push_back(fail_value);
  return out;
}

void save_seeds() {
  // The palette is taken first, at 4 bytes a colour: 256 colours use 1024 bytes and leave 476 for
  // the rows to cycle through.
  const Bytes pool = tstest::noise(1500, 77);
  auto put_save = [&](const std::string& name, const Bytes& options) {
    Bytes in = options;
    in.insert(in.end(), pool.begin(), pool.end());
    put("save", name, in);
  };
  // Depth indexes 0 to 4 are 1, 4, 8, 24, 32; height mode 1 takes bytes 4-5.
  const int16_t colors[] = {2, 16, 256, 0, 0};
  for (uint8_t depth = 0; depth < 5; ++depth) {
    // 8 is bit 3 of the first option byte, which asks for the bottom row first; the depth index
    // stays in bits 0-2.
    for (uint8_t order : {uint8_t{0}, uint8_t{8}}) {
      const std::string name = "depth" + std::to_string(depth) + (order ? "-bottom-up" : "-top-down");
      put_save(name, save_options(uint8_t(depth | order), 1 << 2, 5, 3, 0, colors[depth], 0xFFFF, 0));
    }
  }
  put_save("height-0", save_options(2, 3 << 2, 5, 0, 0, 3, 0xFFFF, 0));
  // Bits 5-7 hold 1, which selects prepare result 2. With no row fetched to replace it, 2 is also
  // the result expected of the save.
  put_save("height-0-prepare-2", save_options(2, 3 << 2 | 1 << 5, 5, 0, 0, 3, 0xFFFF, 0));
  put_save("prepare-0", save_options(2, 1 << 2 | 2 << 5, 5, 3, 0, 3, 0xFFFF, 0));
  // A padded row is 40002 bytes, more than one 32768-byte chunk. Two rows pass the 64 KiB brake,
  // so the third fetch ends the save.
  put_save("row-crosses-the-buffer", save_options(2, 1 << 2, 40001, 3, 0, 4, 0xFFFF, 0));
  // 32 header bytes, 768 of colormap and 999 rows of 32 bytes make exactly 32768.
  put_save("data-ends-at-a-chunk", save_options(2, 1 << 2, 32, 999, 0, 256, 0xFFFF, 0));
  put_save("width-above-16-bits", save_options(4, 1 | 1 << 2, 3, 2, 0, 0, 0xFFFF, 0));
  put_save("negative-width", save_options(2, 2 | 1 << 2, 3, 2, 0, 0, 0xFFFF, 0));
  // The image has 6 rows but the bitmap 6 - 2 = 4: four rows are fetched, while the header still
  // gives height 6.
  put_save("bitmap-shorter", save_options(2, 1 << 2 | 0x10, 4, 6, -2, 2, 0xFFFF, 0));
  put_save("colours-above-256", save_options(2, 1 << 2, 4, 2, 0, 1000, 0xFFFF, 0));
  put_save("colours-negative", save_options(2, 1 << 2, 4, 2, 0, -3, 0xFFFF, 0));
  put_save("no-palette", save_options(2 | 0x40, 1 << 2, 4, 2, 0, 2, 0xFFFF, 0));
  // Calls count from 0, so the third fetch refuses; value index 1 makes it return -1.
  put_save("fetch-2-refuses", save_options(2, 1 << 2, 4, 5, 0, 2, 2, 1));
  put_save("depth-16", save_options(5, 1 << 2, 4, 2, 0, 0, 0xFFFF, 0));
  // Rows of 8000 bytes reach the brake after nine, and the tenth fetch stops the save long before
  // row 60000.
  put_save("tall-brake", save_options(4, 1 << 2, 2000, 60000, 0, 0, 0xFFFF, 0));
}

void roundtrip_seeds() {
  const Bytes pool = tstest::noise(3000, 91);
  for (uint8_t depth = 0; depth < 5; ++depth) {
    for (uint32_t width : {1u, 2u, 3u, 8u, 17u, 255u}) {
      Bytes in{uint8_t(width % 2 ? depth | 8 : depth)};
      push16(in, width);
      in.push_back(uint8_t(3 + width % 7));
      push16(in, depth < 3 ? (width * 37) % 257 : 0);
      push16(in, width % 3 == 0 ? 0x8000 : width);
      // Between 201 and 455 bytes follow the options. Width 255 asks for 183 colours at three
      // bytes each below 24 bits, so the bytes run out within the palette: later entries are zero
      // and the rows come from the harness's own formula.
      in.insert(in.end(), pool.begin(), pool.begin() + long(200 + width));
      put("roundtrip", "depth" + std::to_string(depth) + "-width" + std::to_string(width), in);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: make_seeds DIR\n");
    return 2;
  }
  tsfuzz::seed_root() = argv[1];
  // Deletes DIR with everything in it, so seeds since renamed or dropped do not linger; DIR must
  // hold nothing worth keeping.
  std::filesystem::remove_all(tsfuzz::seed_root());
  probe_seeds();
  load_seeds();
  save_seeds();
  roundtrip_seeds();
  return 0;
}
