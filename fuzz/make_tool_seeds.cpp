// SPDX-License-Identifier: MIT
// Writes the seed inputs of the tool-side harnesses: netpbm files of every
// type, maxval class and tuple type; PNGs of every colour type and depth,
// interlaced or not, with tRNS, short palettes and cut data; conversions
// from every source layout to every format and depth; Sun Raster files for
// the measurer. Each with the option bytes its harness reads first, and the
// hostile inputs of tests/support among them.
//
//   make_tool_seeds DIR    writes DIR/pnm, DIR/png, DIR/convert, DIR/measure
#include <stdint.h>
#include <stdio.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <tsraster/sunras.h>
#include "fuzz/seed_files.h"
#include "tests/support/raster_builder.h"
#include "tests/support/hostile_inputs.h"

using tstest::Bytes;
using tstest::PngHeader;
using tstest::text;

namespace {

using tsfuzz::put;

Bytes with_mode(uint8_t mode, const Bytes& file) {
  Bytes out(file.size() + 1, mode);
  std::copy(file.begin(), file.end(), out.begin() + 1);
  return out;
}

// ---- netpbm ---------------------------------------------------------------------

Bytes plain_samples(uint32_t count, uint32_t maxval, uint32_t seed) {
  std::string s;
  for (uint32_t i = 0; i < count; ++i) {
    s += std::to_string((i * 37 + seed) % (maxval + 1));
    s += (i % 7 == 6) ? "\n" : " ";
  }
  return text(s);
}

Bytes raw_samples(uint32_t count, uint32_t maxval, uint32_t seed) {
  Bytes out;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t v = (i * 37 + seed) % (maxval + 1);
    if (maxval > 255) out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
  }
  return out;
}

Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

void pnm_seeds() {
  std::vector<std::pair<std::string, Bytes>> files;
  const uint32_t w = 5, h = 3;
  files.push_back({"p1", cat(text("P1\n# plain bits\n5 3\n"), text("1 0 1 0 1\n0 1 0 1 0\n11100\n"))});
  files.push_back({"p4-width-17", cat(text("P4\n17 3\n"), tstest::Bytes{0xA5, 0x5A, 0x80, 0xFF, 0x00, 0x7F, 0x12, 0x34, 0x56})});
  for (uint32_t maxval : {1u, 3u, 15u, 100u, 255u, 1000u, 65535u}) {
    const std::string m = std::to_string(maxval);
    files.push_back({"p2-maxval-" + m, cat(text("P2\n5 3\n" + m + "\n"), plain_samples(w * h, maxval, 1))});
    files.push_back({"p5-maxval-" + m, cat(text("P5\n5 3\n" + m + "\n"), raw_samples(w * h, maxval, 2))});
  }
  for (uint32_t maxval : {7u, 255u, 65535u}) {
    const std::string m = std::to_string(maxval);
    files.push_back({"p3-maxval-" + m, cat(text("P3\n# comment\n5 3 " + m + "\n"), plain_samples(w * h * 3, maxval, 3))});
    files.push_back({"p6-maxval-" + m, cat(text("P6\n5 3\n" + m + "\n"), raw_samples(w * h * 3, maxval, 4))});
  }
  const struct {
    const char* type;
    uint32_t depth, maxval;
  } pam[] = {{"BLACKANDWHITE", 1, 1}, {"GRAYSCALE", 1, 255}, {"GRAYSCALE", 1, 15}, {"GRAYSCALE_ALPHA", 2, 255},
             {"RGB", 3, 255},        {"RGB_ALPHA", 4, 255},  {"RGB_ALPHA", 4, 65535}, {"RGB", 3, 4000}};
  for (const auto& p : pam) {
    const std::string head = "P7\n# a comment\nWIDTH 5\nHEIGHT 3\nDEPTH " + std::to_string(p.depth) + "\nMAXVAL " +
                             std::to_string(p.maxval) + "\nTUPLTYPE " + p.type + "\nENDHDR\n";
    files.push_back({std::string("p7-") + p.type + "-" + std::to_string(p.maxval),
                     cat(text(head), raw_samples(w * h * p.depth, p.maxval, 5))});
  }
  // Cut short: raw inside the second row, plain inside a sample's row.
  files.push_back({"p5-cut", cat(text("P5\n5 3\n255\n"), raw_samples(7, 255, 6))});
  files.push_back({"p6-cut-16bit", cat(text("P6\n5 3\n65535\n"), raw_samples(20, 65535, 7))});
  files.push_back({"p2-cut", cat(text("P2\n5 3\n255\n"), plain_samples(8, 255, 8))});
  files.push_back({"p1-cut", text("P1\n5 3\n10101 0")});
  files.push_back({"p4-tall-1-byte-rows", cat(text("P4\n8 40\n"), tstest::Bytes(40, 0x5C))});
  files.push_back({"p7-width-0", text("P7\nWIDTH 0\nHEIGHT 7\nDEPTH 3\nMAXVAL 255\nENDHDR\n")});
  files.push_back({"p5-height-0", text("P5\n9 0\n255\n")});
  for (const auto& hostile : tstest::hostile_inputs(false)) files.push_back({hostile.name, hostile.bytes});

  // Modes: as is; let through; through a pipe too; round trip through PNG.
  for (const auto& [name, file] : files) {
    put("pnm", name, with_mode(0, file));
    put("pnm", name + "-allow", with_mode(1, file));
    put("pnm", name + "-pipe", with_mode(2 | 4, file));
  }
}

// ---- PNG ------------------------------------------------------------------------

Bytes scanlines(const PngHeader& h, uint32_t seed) {
  Bytes raw(tstest::png_data_bytes(h));
  uint32_t s = seed;
  for (size_t i = 0; i < raw.size(); ++i) {
    s = s * 1103515245u + 12345u;
    raw[i] = uint8_t(s >> 16);
  }
  // Filter bytes of 0 to 4 where the rows start (every byte a plausible
  // one): for a plain image every (row bytes + 1); interlaced images only
  // get valid filters by chance, as the fuzzer mutates them.
  if (h.interlace == 0) {
    const size_t stride = raw.size() / h.height;
    for (size_t at = 0; at < raw.size(); at += stride) raw[at] = uint8_t(at / stride % 5);
  } else {
    for (uint8_t& byte : raw) byte = byte % 5 == 0 ? 0 : byte;
  }
  return raw;
}

Bytes palette_chunk(size_t entries) {
  Bytes out;
  for (size_t i = 0; i < entries; ++i) out.insert(out.end(), {uint8_t(i * 40), uint8_t(255 - i * 30), uint8_t(i * 90)});
  return out;
}

// The seeds of one colour type, depth and interlace: scanlines deflated
// here (mode bit 2) and by the file, cut short, and with tRNS where the
// colour type takes one.
void png_shape_seeds(const PngHeader& h, uint32_t seed) {
  std::vector<std::pair<const char*, Bytes>> chunks;
  if (h.color_type == 3)
    chunks.push_back({"PLTE", palette_chunk(size_t{1} << h.bit_depth > 6 ? 6 : size_t{1} << h.bit_depth)});
  const std::string name = "ct" + std::to_string(h.color_type) + "-d" + std::to_string(h.bit_depth) +
                           (h.interlace ? "-interlaced" : "");
  const Bytes raw = scanlines(h, seed);
  // Through deflate here (mode bit 2): the fuzzer works on scanlines.
  put("png", name + "-raw", with_mode(4, tstest::png_file(h, raw, chunks)));
  put("png", name + "-raw-allow-pipe", with_mode(4 | 1 | 8 | 0x30, tstest::png_file(h, raw, chunks)));
  const Bytes file = tstest::png_file(h, tstest::deflated(raw), chunks);
  put("png", name, with_mode(0x30, file));
  put("png", name + "-cut", with_mode(0x31, Bytes(file.begin(), file.end() - 20)));
  if (h.color_type == 0 || h.color_type == 2) {
    Bytes trns = h.color_type == 0 ? Bytes{0, 1} : Bytes{0, 1, 0, 2, 0, 3};
    chunks.push_back({"tRNS", trns});
    put("png", name + "-trns", with_mode(0x34, tstest::png_file(h, raw, chunks)));
  }
  if (h.color_type == 3) {
    chunks.push_back({"tRNS", Bytes{0, 128, 255}});
    put("png", name + "-trns", with_mode(0x34, tstest::png_file(h, raw, chunks)));
  }
}

// A palette shorter than the indices: refused, or let through as black.
void png_short_palette_seeds() {
  PngHeader h;
  h.width = 4;
  h.height = 2;
  h.color_type = 3;
  const Bytes past = {0, 0, 1, 2, 7, 0, 1, 2, 0};  // index 7 past a three-colour palette
  for (const uint8_t mode : {uint8_t{4}, uint8_t{5}}) {
    put("png", std::string("palette-index-past-plte") + (mode & 1 ? "-allow" : ""),
        with_mode(mode, tstest::png_file(h, past, {{"PLTE", palette_chunk(3)}})));
  }
}

// Claims: a row of 8 MB with a byte of data; an interlaced 576 MB image.
// Then an interlaced image that needs more than 64 KiB, with all its data.
void png_size_seeds() {
  PngHeader wide;
  wide.width = 1000000;
  wide.height = 2;
  wide.bit_depth = 16;
  wide.color_type = 6;
  put("png", "claims-1000000-wide-rgba16", with_mode(0x30, tstest::png_file(wide, tstest::deflated({0}))));
  put("png", "claims-1000000-wide-rgba16-pipe", with_mode(0x38, tstest::png_file(wide, tstest::deflated({0}))));
  PngHeader big = wide;
  big.width = big.height = 12000;
  big.bit_depth = 8;
  big.interlace = 1;
  for (const uint8_t mode : {uint8_t{0x00}, uint8_t{0x31}, uint8_t{0x19}}) {
    put("png", "claims-interlaced-12000-rgba-" + std::to_string(mode),
        with_mode(mode, tstest::png_file(big, tstest::deflated({0}))));
  }
  PngHeader held;
  held.width = 300;
  held.height = 80;
  held.color_type = 2;
  held.interlace = 1;
  put("png", "interlaced-72000-bytes-limit-64k",
      with_mode(0x00, tstest::png_file(held, tstest::zeros_zlib(tstest::png_data_bytes(held)))));
  put("png", "interlaced-72000-bytes-limit-1m",
      with_mode(0x10, tstest::png_file(held, tstest::zeros_zlib(tstest::png_data_bytes(held)))));
}

// Every colour type at each of its depths, plain and interlaced, 7 x 5.
struct PngKind {
  uint8_t color_type;
  std::vector<uint8_t> depths;
};

void png_seeds() {
  const PngKind kinds[] = {{0, {1, 2, 4, 8, 16}}, {2, {8, 16}}, {3, {1, 2, 4, 8}}, {4, {8, 16}}, {6, {8, 16}}};
  uint32_t seed = 1;
  for (const PngKind& k : kinds) {
    for (uint8_t depth : k.depths) {
      for (const uint8_t interlace : {uint8_t{0}, uint8_t{1}}) {
        PngHeader h;
        h.width = 7;
        h.height = 5;
        h.bit_depth = depth;
        h.color_type = k.color_type;
        h.interlace = interlace;
        png_shape_seeds(h, seed++);
      }
    }
  }
  png_short_palette_seeds();
  png_size_seeds();
}

// ---- Conversions ----------------------------------------------------------------

void convert_seeds() {
  const Bytes pool = tstest::noise(600, 33);
  for (uint8_t source = 0; source < 22; ++source) {
    for (uint8_t format = 0; format < 7; ++format) {
      for (uint8_t depth : {uint8_t{0}, uint8_t(1 + source % 5)}) {
        if (depth != 0 && format != 0) continue;
        const uint16_t width = uint16_t(1 + (source * 7 + format) % 19);
        Bytes in = {uint8_t(source | (format % 2 ? 0x80 : 0)), format, depth, uint8_t(format == 3 ? 5 : source % 4),
                    uint8_t(width >> 8), uint8_t(width), uint8_t(1 + source % 5), uint8_t(source * 11)};
        in.insert(in.end(), pool.begin(), pool.end());
        put("convert", "source" + std::to_string(source) + "-format" + std::to_string(format) + "-depth" +
                           std::to_string(depth),
            in);
      }
    }
  }
  // Strips and Sun Raster's size limit: 65535 to 65549 pixels wide.
  const uint8_t wide[][2] = {{0, 4}, {4, 1}, {14, 5}, {20, 0}, {13, 1}};
  for (const auto& [source, format] : wide) {
    Bytes in = {source, format, 0, 2, 0xF0, uint8_t(source % 4), 0, 3};
    in.insert(in.end(), pool.begin(), pool.begin() + 64);
    put("convert", "wide-source" + std::to_string(source) + "-format" + std::to_string(format), in);
  }
  // Black and white into PNG: inverted strip by strip, and the strip that ends the row.
  Bytes ink = {0, 1, 0, 0, 0xF0, 2, 0, 1, 255, 255, 255, 255, 0, 0, 0, 255};
  ink.insert(ink.end(), pool.begin(), pool.begin() + 64);
  put("convert", "wide-black-and-white-png", ink);
  put("convert", "empty-width-pbm", {0, 2, 0, 0, 0, 0, 9, 1});
  put("convert", "empty-height-ras", {15, 0, 0, 0, 0, 5, 0, 1});
}

// ---- Sun Raster, for the measurer ---------------------------------------------------

void measure_seeds() {
  using tstest::RasterBuilder;
  const Bytes map2 = tstest::colormap_planes({{10, 20, 30}, {40, 50, 60}});
  uint32_t seed = 100;
  for (uint32_t depth : {1u, 4u, 8u, 24u, 32u}) {
    const uint32_t width = depth == 1 ? 17 : depth == 4 ? 5 : 3, height = 4;
    const size_t data = size_t(sunras::row_bytes(int32_t(depth), width));
    const size_t padded = size_t(sunras::round_even(data));
    const std::string d = "d" + std::to_string(depth);
    put("measure", d + "-padded", RasterBuilder().size(width, height, depth).with_data(tstest::noise(padded * height, seed++)).bytes());
    put("measure", d + "-unpadded", RasterBuilder().size(width, height, depth).with_data(tstest::noise(data * height, seed++)).bytes());
    // The size of unpadded rows, the length field of padded ones.
    RasterBuilder says_padded = RasterBuilder().size(width, height, depth).with_data(tstest::noise(data * height, seed++));
    says_padded.length = uint32_t(padded * height);
    put("measure", d + "-unpadded-length-padded", says_padded.bytes());
    put("measure", d + "-cut", RasterBuilder().size(width, height, depth).with_data(tstest::noise(padded * 2 + 1, seed++)).bytes());
    put("measure", d + "-trailing", RasterBuilder().size(width, height, depth).with_data(tstest::noise(padded * height + 5, seed++)).bytes());
    Bytes decoded = tstest::noise(padded * height, seed++);
    for (size_t i = 0; i < decoded.size() / 2; ++i) decoded[i] = 0x80;
    const Bytes runs = tstest::encode_runs(decoded);
    put("measure", d + "-runs", RasterBuilder().size(width, height, depth).with_type(sunras::RT_BYTE_ENCODED).with_data(runs).bytes());
    put("measure", d + "-runs-cut", RasterBuilder().size(width, height, depth).with_type(sunras::RT_BYTE_ENCODED)
                                       .with_data(Bytes(runs.begin(), runs.begin() + long(runs.size() / 2))).bytes());
  }
  // Streams long enough for the measurer's 64-byte blocks, thick with
  // escapes (counts and values of 0x80 and 0 among them): one whole image,
  // one whose header claims far more rows than the packets make.
  Bytes packets = tstest::noise(6000, seed++);
  for (size_t i = 0; i < packets.size(); ++i) {
    if (packets[i] % 3 == 0) packets[i] = 0x80;
    else if (packets[i] % 7 == 0) packets[i] = 0;
  }
  put("measure", "escapes-cut", RasterBuilder().size(30, 60000, 8).with_type(sunras::RT_BYTE_ENCODED).with_data(packets).bytes());
  Bytes tall = tstest::noise(1000 * 40, seed++);
  for (size_t i = 0; i < tall.size(); ++i) {
    if (tall[i] % 5 == 0) tall[i] = 0x80;
    else if (tall[i] % 11 == 0) tall[i] = tall[i - 1];
  }
  put("measure", "escapes-whole", RasterBuilder().size(1000, 40, 8).with_type(sunras::RT_BYTE_ENCODED).with_data(tstest::encode_runs(tall)).bytes());
  put("measure", "map-cut", RasterBuilder().size(3, 2, 8).with_map(sunras::RMT_EQUAL_RGB, map2).bytes());
  put("measure", "run-past-end", RasterBuilder().size(4, 1, 8).with_type(sunras::RT_BYTE_ENCODED).with_data({0x80, 0xFF, 7}).bytes());
  put("measure", "ends-after-escape", RasterBuilder().size(4, 2, 8).with_type(sunras::RT_BYTE_ENCODED).with_data({1, 0x80}).bytes());
  put("measure", "header-only-65535", RasterBuilder().size(65535, 65535, 32).bytes());
  put("measure", "type-tiff", RasterBuilder().size(3, 2, 8).with_type(sunras::RT_FORMAT_TIFF).with_data(Bytes(8, 6)).bytes());
  put("measure", "map-type-3", RasterBuilder().size(3, 2, 8).with_map(3, map2).with_data(Bytes(8, 6)).bytes());
  put("measure", "depth-16", RasterBuilder().size(2, 2, 16).with_data(Bytes(8, 4)).bytes());
  put("measure", "width-0", RasterBuilder().size(0, 9, 8).bytes());
  put("measure", "short-header", Bytes{0x59, 0xA6, 0x6A, 0x95, 0, 0, 0, 3});
  put("measure", "not-sun-raster", text("P6\n1 1\n255\nabc"));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: make_tool_seeds DIR\n");
    return 2;
  }
  tsfuzz::seed_root() = argv[1];
  for (const char* target : {"pnm", "png", "convert", "measure"}) std::filesystem::remove_all(tsfuzz::seed_root() / target);
  pnm_seeds();
  png_seeds();
  convert_seeds();
  measure_seeds();
  return 0;
}
