// SPDX-License-Identifier: MIT
// Inputs that once made tsras take memory for what their headers claimed
// rather than what they held, made in code: the tests run the tool on them
// and the fuzz seed maker starts the readers' harnesses from them. Also the
// small PNG writer both use.
#ifndef TSRASTER_TESTS_SUPPORT_HOSTILE_INPUTS_H
#define TSRASTER_TESTS_SUPPORT_HOSTILE_INPUTS_H

#include <stdint.h>
#include <zlib.h>

#include <string>
#include <vector>

namespace tstest {

using Bytes = std::vector<uint8_t>;

inline Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

inline void put_be32(Bytes& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(v >> shift));
}

// ---- PNG ------------------------------------------------------------------------

// One chunk: its length, the 4-byte type, the data and the CRC of type and
// data. The one chunk builder of the tests and the fuzz targets.
inline void put_chunk(Bytes& out, const uint8_t* type, const uint8_t* data, size_t size) {
  put_be32(out, uint32_t(size));
  const size_t at = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data, data + size);
  put_be32(out, uint32_t(crc32(0, out.data() + at, uInt(size + 4))));
}

inline void put_chunk(Bytes& out, const char* type, const Bytes& data) {
  put_chunk(out, reinterpret_cast<const uint8_t*>(type), data.data(), data.size());
}

inline Bytes deflated(const Bytes& raw) {
  Bytes out(compressBound(uLong(raw.size())));
  uLongf size = uLongf(out.size());
  compress2(out.data(), &size, raw.data(), uLong(raw.size()), 6);
  out.resize(size);
  return out;
}

struct PngHeader {
  uint32_t width = 1, height = 1;
  uint8_t bit_depth = 8, color_type = 0, interlace = 0;
};

// A PNG of `header` with `chunks` (type, data) before one IDAT holding
// `zlib_data` as it is, then IEND.
inline Bytes png_file(const PngHeader& h, const Bytes& zlib_data,
                      const std::vector<std::pair<const char*, Bytes>>& chunks = {}) {
  Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  Bytes ihdr;
  put_be32(ihdr, h.width);
  put_be32(ihdr, h.height);
  ihdr.insert(ihdr.end(), {h.bit_depth, h.color_type, 0, 0, h.interlace});
  put_chunk(out, "IHDR", ihdr);
  for (const auto& [type, data] : chunks) put_chunk(out, type, data);
  put_chunk(out, "IDAT", zlib_data);
  put_chunk(out, "IEND", {});
  return out;
}

// Bytes of filtered scanlines an image of `h` needs (a filter byte per row,
// per pass when interlaced).
inline uint64_t png_data_bytes(const PngHeader& h) {
  static const uint8_t channels[7] = {1, 0, 3, 1, 2, 0, 4};
  const uint64_t bits = uint64_t{h.bit_depth} * channels[h.color_type];
  if (h.interlace == 0) return uint64_t{h.height} * ((uint64_t{h.width} * bits + 7) / 8 + 1);
  static const uint32_t x0[7] = {0, 4, 0, 2, 0, 1, 0}, dx[7] = {8, 8, 4, 4, 2, 2, 1};
  static const uint32_t y0[7] = {0, 0, 4, 0, 2, 0, 1}, dy[7] = {8, 8, 8, 4, 4, 2, 2};
  uint64_t total = 0;
  for (int p = 0; p < 7; ++p) {
    const uint64_t cols = h.width > x0[p] ? (h.width - x0[p] + dx[p] - 1) / dx[p] : 0;
    const uint64_t rows = h.height > y0[p] ? (h.height - y0[p] + dy[p] - 1) / dy[p] : 0;
    if (cols != 0) total += rows * ((cols * bits + 7) / 8 + 1);
  }
  return total;
}

// A zlib stream of `n` zero bytes, written directly: one dynamic-Huffman
// block whose only codes are the literal 0 (2 bits), a 258-byte match at
// distance 1 (1 + 1 bits) and the end (2 bits). About n / 1032 bytes, made
// in a moment (zlib itself takes seconds for a gigabyte).
inline Bytes zeros_zlib(uint64_t n) {
  Bytes out = {0x78, 0x01};
  uint32_t acc = 0;
  int used = 0;
  const auto bits = [&](uint32_t value, int count) {  // LSB first
    for (int i = 0; i < count; ++i) {
      acc |= ((value >> i) & 1u) << used;
      if (++used == 8) {
        out.push_back(uint8_t(acc));
        acc = 0;
        used = 0;
      }
    }
  };
  const auto code = [&](uint32_t value, int length) {  // Huffman codes: MSB first
    for (int i = length - 1; i >= 0; --i) bits((value >> i) & 1u, 1);
  };
  bits(1, 1);   // last block
  bits(2, 2);   // dynamic Huffman
  bits(29, 5);  // 286 literal/length codes
  bits(0, 5);   // 1 distance code
  bits(14, 4);  // 18 code-length code lengths, in their defined order:
  // 16 17 18 0 8 7 9 6 10 5 11 4 12 3 13 2 14 1; used: 18 (1 bit), 2 and 1 (2 bits)
  const uint32_t order_lengths[18] = {0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 2};
  for (uint32_t l : order_lengths) bits(l, 3);
  // Code lengths: 18 -> 0, 1 -> 10, 2 -> 11.
  code(3, 2);                 // literal 0: length 2
  code(0, 1), bits(127, 7);   // 138 zeros
  code(0, 1), bits(106, 7);   // 117 zeros (literals 1-255)
  code(3, 2);                 // 256 (end): length 2
  code(0, 1), bits(17, 7);    // 28 zeros (lengths 257-284)
  code(2, 2);                 // 285 (length 258): length 1
  code(2, 2);                 // distance 0: length 1
  // Codes: 285 -> 0, literal 0 -> 10, end -> 11; distance 0 -> 0.
  uint64_t left = n;
  if (left > 0) code(2, 2), --left;
  for (; left >= 258; left -= 258) code(0, 1), code(0, 1);
  for (; left > 0; --left) code(2, 2);
  code(3, 2);
  if (used > 0) out.push_back(uint8_t(acc));
  put_be32(out, uint32_t((n % 65521) << 16 | 1));  // Adler-32 of n zeros
  return out;
}

// ---- The hostile inputs ---------------------------------------------------------------

struct HostileInput {
  const char* name;   // also the file name
  const char* what;   // what the tool once did with it
  Bytes bytes;
};

// The inputs of a few bytes whose headers claim gigabytes, and the PNG whose
// valid data decodes to more than the memory limit.
inline std::vector<HostileInput> hostile_inputs(bool with_large = true) {
  std::vector<HostileInput> out = {
      {"pbm-width-2147483000.pbm", "16 bytes: allocated until the OOM killer ended it", text("P4\n2147483000 1\n")},
      {"pbm-width-400000000.pbm", "2.4 GB for PPM output, 0.15 GB for PNG", text("P4\n400000000 1\n")},
      {"plain-pbm-width-400000000.pbm", "a zero-filled row per pixel byte, then two pipeline rows",
       text("P1\n400000000 1\n")},
      {"plain-pgm-width-400000000.pgm", "2.7 GB for PPM output", text("P2\n400000000 1\n255\n")},
      {"pam-width-100000000-rgba16.pam", "0.8 GB before refusing, 2 GB for PPM",
       text("P7\nWIDTH 100000000\nHEIGHT 1\nDEPTH 4\nMAXVAL 65535\nENDHDR\n")},
      {"plain-pbm-width-1010101011.pbm", "1.2 GB for Sun Raster output before its width limit refused it",
       text("P1\n1010101011 1\n")},
      {"pbm-no-pixels-100000000-rows.pbm", "31 bytes: three seconds of work for an empty image",
       text("P4\n#an empty image\n0 100000000\n")},
  };
  {
    // A PNG of a few dozen bytes whose text chunk claims 671 MB: libpng took
    // what the length said before reading a byte of it (found by fuzz_png).
    Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    Bytes ihdr;
    put_be32(ihdr, 1);
    put_be32(ihdr, 1);
    ihdr.insert(ihdr.end(), {8, 0, 0, 0, 0});
    put_chunk(png, "IHDR", ihdr);
    put_be32(png, 0x28005300);
    const std::string rest = "zTXtComment\0\0x";
    png.insert(png.end(), rest.begin(), rest.end());
    out.push_back({"png-text-chunk-claims-671000000-bytes.png", "libpng allocated 671 MB for a 48-byte file", png});
  }
  if (with_large) {
    PngHeader h;
    h.width = h.height = 12000;
    h.bit_depth = 16;
    h.color_type = 6;
    h.interlace = 1;
    out.push_back({"png-interlaced-12000-rgba16.png", "1.1 MB of valid data held whole: 1.13 GB",
                   png_file(h, zeros_zlib(png_data_bytes(h)))});
  }
  return out;
}

}  // namespace tstest

#endif  // TSRASTER_TESTS_SUPPORT_HOSTILE_INPUTS_H
