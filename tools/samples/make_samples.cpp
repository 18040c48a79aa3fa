// SPDX-License-Identifier: MIT
// tsras_samples: writes sample images made from code.
//
//   tsras_samples demo DIR                     a set of small Sun Raster files
//   tsras_samples ras OUT WIDTH HEIGHT DEPTH   one large file, written row by row
//   tsras_samples ppm OUT WIDTH HEIGHT         one large raw PPM, row by row
#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "tests/support/samples.h"

using namespace tsras_samples;

namespace {

// The bounds come before the cast because converting an out-of-range double to uint8_t is
// undefined. Fractions are cut off, not rounded.
uint8_t clamp(double v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

// A smooth picture: hue sweeps along x, brightness along y, and a ring.
Color picture(uint32_t x, uint32_t y, uint32_t width, uint32_t height) {
  // u and v run from 0 at the first pixel to 1 at the last; an image one pixel wide or high uses 0
  // instead of dividing by zero.
  const double u = width > 1 ? double(x) / (width - 1) : 0, v = height > 1 ? double(y) / (height - 1) : 0;
  // The ring covers distances between 0.27 and 0.33 from the centre in these unit coordinates, so
  // it is an ellipse unless the image is square.
  const double dx = u - 0.5, dy = v - 0.5, ring = fabs(sqrt(dx * dx + dy * dy) - 0.3) < 0.03 ? 1.0 : 0.0;
  const double r = 255 * u, g = 255 * (1 - v), b = 255 * (1 - u) * v + 120 * ring;
  // On the ring the sums can pass 255, for example 255 + 100 for red at the right, which clamp()
  // cuts back.
  return Color{clamp(r + 100 * ring), clamp(g + 100 * ring), clamp(b)};
}

bool write_sample(const std::string& path, const RasHeader& header,
                  void (*fill)(uint8_t* row, uint32_t y, const RasHeader& header)) {
  RasWriter writer;
  if (!writer.open(path, header)) return false;
  // One buffer serves all rows, so a byte that a fill function does not set keeps its value from
  // the row before.
  Bytes row(row_bytes(header.depth, header.width) + 1);
  for (uint32_t y = 0; y < header.height; ++y) {
    fill(row.data(), y, header);
    if (!writer.write_row(row.data())) return false;
  }
  // The result of closing counts too, so a file is reported as written only when that step
  // succeeds.
  return writer.close();
}

void fill_bgr(uint8_t* row, uint32_t y, const RasHeader& h) {
  for (uint32_t x = 0; x < h.width; ++x) {
    const Color c = picture(x, y, h.width, h.height);
    // One function serves both 24-bit orders: type RT_FORMAT_RGB puts red first, other types put
    // blue first, and green stays in the middle.
    const bool rgb = h.type == sunras::RT_FORMAT_RGB;
    row[3 * x] = rgb ? c.r : c.b;
    row[3 * x + 1] = c.g;
    row[3 * x + 2] = rgb ? c.b : c.r;
  }
}

void fill_xbgr(uint8_t* row, uint32_t y, const RasHeader& h) {
  for (uint32_t x = 0; x < h.width; ++x) {
    const Color c = picture(x, y, h.width, h.height);
    // At width 321 the ramp goes from 0 at x = 0 through 127 at x = 160 to 255 at x = 320.
    row[4 * x] = static_cast<uint8_t>(255 * x / (h.width > 1 ? h.width - 1 : 1));  // pad byte: a ramp
    row[4 * x + 1] = c.b;
    row[4 * x + 2] = c.g;
    row[4 * x + 3] = c.r;
  }
}

// Indices into a 6x6x6 colour cube.
void fill_cube(uint8_t* row, uint32_t y, const RasHeader& h) {
  for (uint32_t x = 0; x < h.width; ++x) {
    const Color c = picture(x, y, h.width, h.height);
    // c * 6 / 256 maps 0..255 to 0..5, and the index must follow the order of cube(). Red 255,
    // green 128, blue 0 give 5 * 36 + 3 * 6 + 0 = 198, which is the entry (255, 153, 0).
    row[x] = static_cast<uint8_t>((c.r * 6 / 256) * 36 + (c.g * 6 / 256) * 6 + c.b * 6 / 256);
  }
}

void fill_grey(uint8_t* row, uint32_t y, const RasHeader& h) {
  for (uint32_t x = 0; x < h.width; ++x) {
    const Color c = picture(x, y, h.width, h.height);
    // The weights add up to 100, so white stays 255 and the sum cannot overflow a byte.
    row[x] = static_cast<uint8_t>((c.r * 30 + c.g * 59 + c.b * 11) / 100);
  }
}

// Wide bands of one index: byte-run packets compress them well.
void fill_bands(uint8_t* row, uint32_t y, const RasHeader& h) {
  // The remainder keeps the index inside the 216 entries of cube(): x = 300, y = 199 gives 7 * 36
  // + 7 * 7 = 301, stored as 85.
  for (uint32_t x = 0; x < h.width; ++x) row[x] = static_cast<uint8_t>(((x / 40) * 36 + (y / 25) * 7) % 216);
}

void fill_nibbles(uint8_t* row, uint32_t y, const RasHeader& h) {
  for (uint32_t x = 0; x < h.width; x += 2) {
    // Tiles are 20 pixels square and the left pixel takes the high four bits: x = 40 in row 0
    // gives 2 and 2, the byte 0x22. At an odd width the last b belongs to a pixel past the edge
    // and only fills the byte.
    const uint32_t a = (x / 20 + y / 20) % 16, b = ((x + 1) / 20 + y / 20) % 16;
    row[x / 2] = static_cast<uint8_t>(a << 4 | b);
  }
}

// Black disc and a checkered border; bit 1 is black.
void fill_mono(uint8_t* row, uint32_t y, const RasHeader& h) {
  // The loop below only sets bits, so the previous row's bits must be cleared first.
  for (uint32_t x = 0; x < h.width; x += 8) row[x / 8] = 0;
  for (uint32_t x = 0; x < h.width; ++x) {
    const double dx = double(x) - h.width / 2.0, dy = double(y) - h.height / 2.0;
    const bool disc = dx * dx + dy * dy < (h.height / 3.0) * (h.height / 3.0);
    // Squares of 4 pixels in a frame 16 wide. In an image under 16 pixels wide or high the
    // unsigned subtraction wraps, but x < 16 or y < 16 already holds there.
    const bool border = (x < 16 || y < 16 || x >= h.width - 16 || y >= h.height - 16) && ((x / 4 + y / 4) % 2 == 0);
    // The leftmost pixel is the highest bit: x = 10 sets 0x80 >> 2 = 0x20 in byte 1.
    if (disc || border) row[x / 8] = static_cast<uint8_t>(row[x / 8] | 0x80 >> (x % 8));
  }
}

std::vector<Color> cube() {
  std::vector<Color> colors;
  // Blue changes fastest, so entry r * 36 + g * 6 + b is the colour fill_cube() means; 51 is 255 /
  // 5.
  for (int r = 0; r < 6; ++r)
    for (int g = 0; g < 6; ++g)
      for (int b = 0; b < 6; ++b) colors.push_back(Color{uint8_t(r * 51), uint8_t(g * 51), uint8_t(b * 51)});
  return colors;
}

std::vector<Color> sixteen() {
  std::vector<Color> colors;
  for (uint32_t i = 0; i < 16; ++i) colors.push_back(Color{uint8_t(i * 16), uint8_t(255 - i * 12), uint8_t((i % 4) * 80)});
  return colors;
}

int demo(const std::string& dir) {
  struct Sample {
    const char* name;
    uint32_t depth, type, map_type;
    std::vector<Color> colors;
    void (*fill)(uint8_t*, uint32_t, const RasHeader&);
  };
  const Sample samples[] = {
      {"picture-24bit-bgr.ras", 24, 1, 0, {}, fill_bgr},
      {"picture-24bit-rgb.ras", 24, 3, 0, {}, fill_bgr},
      {"picture-32bit-alpha.ras", 32, 1, 0, {}, fill_xbgr},
      {"cube-8bit-colormap.ras", 8, 1, 1, cube(), fill_cube},
      {"grey-8bit.ras", 8, 1, 0, {}, fill_grey},
      {"bands-8bit-rle.ras", 8, 2, 1, cube(), fill_bands},
      {"tiles-4bit.ras", 4, 1, 1, sixteen(), fill_nibbles},
      {"disc-1bit.ras", 1, 1, 0, {}, fill_mono},
  };
  for (const Sample& s : samples) {
    RasHeader header;
    // The 24, 8, 4 and 1-bit rows take 963, 321, 161 and 41 bytes, all odd; only the 32-bit row,
    // 1284 bytes, is even.
    header.width = 321;  // odd: rows of odd length get their pad byte
    header.height = 200;
    header.depth = s.depth;
    header.type = s.type;
    header.map_type = s.map_type;
    header.colormap = colormap_planes(s.colors);
    const std::string path = dir + "/" + s.name;
    // The first failure ends the run; samples written before it stay on disk.
    if (!write_sample(path, header, s.fill)) {
      fprintf(stderr, "tsras_samples: cannot write %s\n", path.c_str());
      return 1;
    }
    printf("%s\n", path.c_str());
  }
  return 0;
}

int big_ras(const std::string& path, uint32_t width, uint32_t height, uint32_t depth) {
  RasHeader header;
  header.width = width;
  header.height = height;
  header.depth = depth;
  // Depths up to 8 hold indices, so they get a full palette: 2 entries at depth 1, 16 at 4, 256 at
  // 8.
  if (depth <= 8) {
    header.map_type = 1;
    header.colormap = colormap_planes(palette(1u << depth));
  }
  RasWriter writer;
  if (!writer.open(path, header)) return 1;
  for (uint32_t y = 0; y < height; ++y) {
    // Each row is made, written and dropped, so memory use does not grow with the height.
    const Bytes row = pattern_row(depth, width, y);
    if (!writer.write_row(row.data())) return 1;
  }
  return writer.close() ? 0 : 1;
}

int big_ppm(const std::string& path, uint32_t width, uint32_t height) {
  FILE* file = fopen(path.c_str(), "wb");
  if (file == nullptr) return 1;
  fprintf(file, "P6\n%u %u\n255\n", width, height);
  for (uint32_t y = 0; y < height; ++y) {
    const Bytes row = pattern_row(24, width, y);
    if (fwrite(row.data(), 1, row.size(), file) != row.size()) return 1;
  }
  // fclose() writes out what is still buffered, so a full disk may show only here.
  return fclose(file) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  const auto number = [&](int i) { return static_cast<uint32_t>(strtoul(argv[i], nullptr, 10)); };
  // argc is tested before number() runs, since number() reads argv[i] without a check of its own.
  if (mode == "demo" && argc == 3) return demo(argv[2]);
  if (mode == "ras" && argc == 6) return big_ras(argv[2], number(3), number(4), number(5));
  if (mode == "ppm" && argc == 5) return big_ppm(argv[2], number(3), number(4));
  fprintf(stderr,
          "usage: tsras_samples demo DIR\n"
          "       tsras_samples ras OUT WIDTH HEIGHT DEPTH\n"
          "       tsras_samples ppm OUT WIDTH HEIGHT\n");
  return 2;
}
