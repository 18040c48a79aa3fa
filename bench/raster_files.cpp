// SPDX-License-Identifier: MIT
#include "bench/raster_files.h"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include <tsraster/sunras.h>

namespace tsbench {

// Turns a seed into repeatable image bytes, takes byte-run raster files apart, counts their
// packets, and writes and hashes byte streams. Each generator builds one Rng from its seed and
// hands it by reference to its helpers, so the number and order of draws are part of the result:
// one draw more or less shifts everything after it. On the reading side, read_raster separates
// header, colormap and data, and that data is what decode_packets and packet_stats walk, both by
// the same packet rules. A file that cannot be parsed gives false and a message, while a failed
// write ends the process.
uint64_t Rng::next() {
  uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

void fill_noise(uint8_t* out, size_t length, uint64_t seed) {
  Rng rng(seed);
  size_t at = 0;
  for (; at + 8 <= length; at += 8) {
    const uint64_t word = rng.next();
    memcpy(out + at, &word, 8);
  }
  // A last partial word costs one whole draw: 13 bytes take 8 from the first word and 5 from the
  // second.
  if (at < length) {
    const uint64_t word = rng.next();
    memcpy(out + at, &word, length - at);
  }
}

namespace {

using sunras::kEscape;
// Flat colours of a screenshot; 0x80 among them, so runs of the escape byte
// are decoded too.
constexpr uint8_t kFlatColours[] = {0xFF, 0xEE, 0xC0, 0x80, 0x20, 0x00};

void screenshot_span(Rng& rng, uint8_t* row, size_t begin, size_t end) {
  size_t x = begin;
  while (x < end) {
    // The first run starts right at the span's beginning, so edge pixels only ever stand between
    // two runs.
    if (x != begin) {
      // An anti-aliased edge between two flat areas.
      const size_t edge = 1 + rng.below(3);
      for (size_t k = 0; k < edge && x < end; ++k) row[x++] = static_cast<uint8_t>(rng.next());
    }
    // below(1469) gives 0 to 1468, hence runs of 32 to 1500. If the edge has already reached the
    // end, these draws still happen and the memset below covers zero bytes.
    const size_t run = 32 + rng.below(1469);
    const uint8_t colour = kFlatColours[rng.below(sizeof kFlatColours)];
    const size_t stop = x + run < end ? x + run : end;
    memset(row + x, colour, stop - x);
    x = stop;
  }
}

void noise_span(Rng& rng, uint8_t* row, size_t begin, size_t end) {
  for (size_t x = begin; x < end; ++x) {
    uint8_t byte = static_cast<uint8_t>(rng.next());
    // The second draw is made only for an escape byte. One in 256 bytes is an escape and one in 16
    // of those stays, which gives 1 in 4096.
    if (byte == kEscape && rng.below(16) != 0) byte = 0x7F;
    row[x] = byte;
  }
}

}  // namespace

void fill_texture(Texture texture, uint8_t* image, size_t row_length, size_t rows, uint64_t seed) {
  Rng rng(seed);
  for (size_t r = 0; r < rows; ++r) {
    uint8_t* row = image + r * row_length;
    switch (texture) {
      case Texture::kScreenshot: screenshot_span(rng, row, 0, row_length); break;
      case Texture::kNoise: noise_span(rng, row, 0, row_length); break;
      case Texture::kMix:
        // Neighbouring bands use the same bound expressions, so they meet without gap or overlap
        // at any length: a row of 10 splits into 0-2, 2-7 and 7-10, ends excluded.
        screenshot_span(rng, row, 0, row_length / 4);
        noise_span(rng, row, row_length / 4, 3 * row_length / 4);
        screenshot_span(rng, row, 3 * row_length / 4, row_length);
        break;
    }
  }
}

namespace {

// One object of a photograph: a disc or a box, its colour at its centre and
// its gradient, in 1/65536 of a level.
struct Shape {
  bool disc;
  // Centre and half-extents in pixels; a box covers cx - rx to cx + rx, both included.
  int64_t cx, cy, rx, ry;
  int64_t level[3];
  // Change of level per pixel away from the centre, in the same fixed point as level, so the
  // products can be added directly.
  int64_t gx[3], gy[3];
  int grain;  // 0: fine noise (sky, blur), 1: about one level, 2: texture of several
};

// Noise samples from four random bits, by grain: 0 with now and then a level
// off; -2 to 2, binomially distributed; the same four times over.
constexpr int kNoiseOfBits[3][16] = {
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, -1, -1, -1},
    {-2, -1, -1, 0, -1, 0, 0, 1, -1, 0, 0, 1, 0, 1, 1, 2},
    {-8, -4, -4, 0, -4, 0, 0, 4, -4, 0, 0, 4, 0, 4, 4, 8},
};

// Uniform over -bound to bound, both included: for 90, below(181) gives 0 to 180, less 90.
int64_t signed_below(Rng& rng, uint32_t bound) { return static_cast<int64_t>(rng.below(2 * bound + 1)) - bound; }

}  // namespace

// Draws the background and all the shapes first, then renders row by row: find the front shape of
// each column, then sum level, gradients, waves and noise. Width and height must be at least 1,
// because gradients are divided by them, and channels at most 3, the size of Shape's arrays.
void fill_photo(uint8_t* image, size_t width, size_t height, size_t channels, uint64_t seed) {
  Rng rng(seed);
  const int64_t w = static_cast<int64_t>(width), h = static_cast<int64_t>(height);
  const int64_t side = w < h ? w : h;
  constexpr int64_t kOne = 65536;  // one level
  // The background: a level per channel, a gradient of up to 90 levels over
  // the image each way, and a slow wave across and down.
  Shape background{false, w / 2, h / 2, w, h, {}, {}, {}, 0};
  for (size_t c = 0; c < channels; ++c) {
    background.level[c] = (70 + static_cast<int64_t>(rng.below(110))) * kOne;
    // Scaling before dividing keeps the fraction: 90 levels over 1000 pixels is 5898 a pixel,
    // about 0.09 of a level, which plain integer division would turn into 0.
    background.gx[c] = signed_below(rng, 90) * kOne / w;
    background.gy[c] = signed_below(rng, 90) * kOne / h;
  }
  std::vector<int64_t> wave_x(width), wave_y(height);
  const double period_x = static_cast<double>(w) / 2.3, period_y = static_cast<double>(h) / 1.7;
  for (size_t x = 0; x < width; ++x)
    wave_x[x] = static_cast<int64_t>(12.0 * kOne * std::sin(6.2832 * static_cast<double>(x) / period_x));
  for (size_t y = 0; y < height; ++y)
    wave_y[y] = static_cast<int64_t>(9.0 * kOne * std::sin(6.2832 * static_cast<double>(y) / period_y + 1.0));

  // Objects, later ones in front: a few large, many small (the edges of a
  // scene's detail); a brightness and a tint per channel, now and then bright
  // or dark enough to clip, some textured.
  std::vector<Shape> shapes(640);
  for (size_t i = 0; i < shapes.size(); ++i) {
    Shape& s = shapes[i];
    // With a shorter side of 600, the first 40 shapes get scale 120 and half-extents of 17 to 137,
    // the others scale 10 and 3 to 13. In a tiny image scale is 0; the added 2 and the scale + 1
    // below keep divisors and bounds above zero.
    const int64_t scale = i < 40 ? side / 5 : side / 60;
    s.disc = rng.below(2) == 0;
    s.cx = static_cast<int64_t>(rng.below(static_cast<uint32_t>(w)));
    s.cy = static_cast<int64_t>(rng.below(static_cast<uint32_t>(h)));
    s.rx = 2 + scale / 8 + static_cast<int64_t>(rng.below(static_cast<uint32_t>(scale + 1)));
    s.ry = 2 + scale / 8 + static_cast<int64_t>(rng.below(static_cast<uint32_t>(scale + 1)));
    const uint32_t kind = rng.below(12);
    // Even with the tint of up to 35 either way, 290 stays at 255 or more and -40 below 0, so such
    // shapes clip at their centre in every channel. The third draw is made only for the other
    // kinds.
    const int64_t brightness = kind == 0 ? 290 : kind == 1 ? -40 : 20 + static_cast<int64_t>(rng.below(220));
    // Of twelve kinds, two are textured, six (0, 1 and 4 to 7) get about a level of noise, and
    // four the fine noise.
    s.grain = kind == 2 || kind == 3 ? 2 : kind < 8 ? 1 : 0;
    for (size_t c = 0; c < channels; ++c) {
      s.level[c] = (brightness + signed_below(rng, 35)) * kOne;
      s.gx[c] = signed_below(rng, 70) * kOne / (2 * s.rx);
      s.gy[c] = signed_below(rng, 70) * kOne / (2 * s.ry);
    }
  }

  // For each column of the current row, the index of the front shape, or -1 for background; later
  // shapes overwrite earlier ones.
  std::vector<int32_t> owner(width);
  for (int64_t y = 0; y < h; ++y) {
    std::fill(owner.begin(), owner.end(), -1);
    for (size_t i = 0; i < shapes.size(); ++i) {
      const Shape& s = shapes[i];
      const int64_t dy = y - s.cy;
      // Skipping these rows also keeps f below within -1 to 1, so the square root is never taken
      // of a negative number.
      if (dy < -s.ry || dy > s.ry) continue;
      int64_t half = s.rx;
      if (s.disc) {
        const double f = static_cast<double>(dy) / static_cast<double>(s.ry);
        // Half the ellipse's width at this row: with rx 10 and ry 8, dy 0 gives 10, dy 4 gives 8
        // and dy 8 gives 0, a single pixel.
        half = static_cast<int64_t>(static_cast<double>(s.rx) * std::sqrt(1.0 - f * f));
      }
      const int64_t begin = s.cx - half < 0 ? 0 : s.cx - half;
      const int64_t end = s.cx + half + 1 > w ? w : s.cx + half + 1;
      for (int64_t x = begin; x < end; ++x) owner[static_cast<size_t>(x)] = static_cast<int32_t>(i);
    }
    uint8_t* row = image + static_cast<size_t>(y) * width * channels;
    uint64_t bits = 0;
    int bits_left = 0;
    for (int64_t x = 0; x < w; ++x) {
      const int32_t who = owner[static_cast<size_t>(x)];
      const Shape& s = who < 0 ? background : shapes[static_cast<size_t>(who)];
      const int64_t smooth = wave_x[static_cast<size_t>(x)] + wave_y[static_cast<size_t>(y)];
      for (size_t c = 0; c < channels; ++c) {
        // One draw serves 16 samples of four bits. Leftover bits are dropped at the end of a row,
        // as bits_left starts again at 0.
        if (bits_left == 0) {
          bits = rng.next();
          bits_left = 16;
        }
        const int noise = kNoiseOfBits[s.grain][bits & 15];
        bits >>= 4;
        --bits_left;
        // The waves are added to objects and background alike. Noise is in whole levels, so it
        // joins after the division.
        const int64_t level = (s.level[c] + s.gx[c] * (x - s.cx) + s.gy[c] * (y - s.cy) + smooth) / kOne + noise;
        row[static_cast<size_t>(x) * channels + c] = static_cast<uint8_t>(level < 0 ? 0 : level > 255 ? 255 : level);
      }
    }
  }
}

Bytes colormap_256() {
  Bytes planes(768);
  for (size_t i = 0; i < 256; ++i) {
    planes[i] = static_cast<uint8_t>(i);
    planes[256 + i] = static_cast<uint8_t>(255 - i);
    // The cast keeps the product modulo 256: entry 40 gives 280, stored as 24.
    planes[512 + i] = static_cast<uint8_t>(i * 7);
  }
  return planes;
}

namespace {

// The caller must make sure that four bytes exist at this offset.
uint32_t big_endian_word(const Bytes& bytes, size_t at) {
  return uint32_t{bytes[at]} << 24 | uint32_t{bytes[at + 1]} << 16 | uint32_t{bytes[at + 2]} << 8 | bytes[at + 3];
}

}  // namespace

bool read_raster(const std::string& path, RasterFile* out, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = path + ": cannot be opened";
    return false;
  }
  Bytes whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The size test comes first, so none of the header words below is read past the end.
  if (whole.size() < 32 || big_endian_word(whole, 0) != 0x59A66A95u) {
    *error = path + ": not a Sun Raster file";
    return false;
  }
  RasterHeader& h = out->header;
  h.width = big_endian_word(whole, 4);
  h.height = big_endian_word(whole, 8);
  h.depth = big_endian_word(whole, 12);
  h.length = big_endian_word(whole, 16);
  h.type = big_endian_word(whole, 20);
  h.map_type = big_endian_word(whole, 24);
  h.map_length = big_endian_word(whole, 28);
  // Subtracting is sound because at least 32 bytes are there; 32 + h.map_length could wrap in 32
  // bits and pass. On this failure the header in out is already filled in.
  if (whole.size() - 32 < h.map_length) {
    *error = path + ": shorter than its colormap";
    return false;
  }
  out->data_offset = 32 + h.map_length;
  out->map.assign(whole.begin() + 32, whole.begin() + out->data_offset);
  // Takes everything up to the end of the file, whatever h.length says.
  out->data.assign(whole.begin() + out->data_offset, whole.end());
  // Bits are rounded up to bytes, then to an even count: 5 pixels of 8 bits take 6 bytes, 5 of 1
  // bit take 2.
  out->row_length = (static_cast<size_t>(h.width) * h.depth + 7) / 8;
  out->row_length += out->row_length % 2;
  return true;
}

Bytes decode_packets(const Bytes& data, size_t length) {
  Bytes out(length, 0);
  size_t at = 0, filled = 0;
  // Past the end it yields zeros, so a packet cut off after its escape byte decodes as a literal
  // 0x80.
  auto take = [&]() -> uint8_t { return at < data.size() ? data[at++] : (++at, uint8_t{0}); };
  while (filled < length) {
    const uint8_t byte = take();
    if (byte != kEscape) {
      out[filled++] = byte;
      continue;
    }
    const uint8_t n = take();
    if (n == 0) {
      out[filled++] = kEscape;
      continue;
    }
    const uint8_t value = take();
    // A count of n means n + 1 copies: 0x80 0x02 0xFF gives three 0xFF. A run that passes the
    // requested length is cut there.
    for (size_t k = 0; k <= n && filled < length; ++k) out[filled++] = value;
  }
  return out;
}

// Unlike decode_packets, stops where the data ends and counts the last run whole, so decoded may
// exceed length. For 01 02 80 00 80 03 FF it finds a span of 2, an escape and a run of 4: 7 bytes
// encoded, 7 decoded.
PacketStats packet_stats(const Bytes& data, uint64_t length) {
  PacketStats st;
  size_t at = 0;
  uint64_t span = 0;
  // Does nothing for an empty span, so packets that follow each other directly add no spans of
  // length 0.
  auto end_span = [&]() {
    if (span == 0) return;
    ++st.spans;
    st.span_bytes += span;
    ++st.spans_by_length[span == 1 ? 0 : span <= 4 ? 1 : span <= 16 ? 2 : 3];
    span = 0;
  };
  while (st.decoded < length && at < data.size()) {
    if (data[at] != kEscape) {
      ++span;
      ++st.decoded;
      ++at;
      continue;
    }
    end_span();
    const uint8_t n = at + 1 < data.size() ? data[at + 1] : 0;
    if (n == 0) {
      ++st.escapes;
      ++st.decoded;
      at += 2;
      continue;
    }
    const uint64_t run = uint64_t{n} + 1;
    ++st.runs;
    st.run_bytes += run;
    ++st.runs_by_length[run == 2 ? 0 : run <= 4 ? 1 : run <= 16 ? 2 : run <= 64 ? 3 : 4];
    st.decoded += run;
    at += 3;
  }
  end_span();
  // A packet cut short moves the position past the end; only bytes that exist are counted.
  st.encoded = at < data.size() ? at : data.size();
  return st;
}

std::string packet_stats_header() {
  return "| file | encoded | decoded | decoded bytes a packet | literal spans | of them 1 / 2-4 / 5-16 / >16 bytes | "
         "runs | of them 2 / 3-4 / 5-16 / 17-64 / >64 bytes | 0x80 0x00 | decoded bytes: spans / runs |\n"
         "|---|---|---|---|---|---|---|---|---|---|\n";
}

// The columns must stay in the order of packet_stats_header. Length classes are shares of the
// number of spans or runs, the last two figures shares of decoded bytes; escapes belong to
// neither, so those two may sum to less than 100.
std::string packet_stats_row(const std::string& name, const PacketStats& st) {
  auto share = [](uint64_t part, uint64_t whole) { return whole != 0 ? 100.0 * static_cast<double>(part) / static_cast<double>(whole) : 0.0; };
  char line[512];
  std::snprintf(line, sizeof line,
                "| %s | %.1f MiB | %.1f MiB | %.1f | %llu | %.1f / %.1f / %.1f / %.1f %% | %llu | "
                "%.1f / %.1f / %.1f / %.1f / %.1f %% | %llu | %.0f / %.0f %% |\n",
                name.c_str(), static_cast<double>(st.encoded) / (1 << 20), static_cast<double>(st.decoded) / (1 << 20),
                st.packets() != 0 ? static_cast<double>(st.decoded) / static_cast<double>(st.packets()) : 0.0,
                static_cast<unsigned long long>(st.spans), share(st.spans_by_length[0], st.spans),
                share(st.spans_by_length[1], st.spans), share(st.spans_by_length[2], st.spans),
                share(st.spans_by_length[3], st.spans), static_cast<unsigned long long>(st.runs),
                share(st.runs_by_length[0], st.runs), share(st.runs_by_length[1], st.runs),
                share(st.runs_by_length[2], st.runs), share(st.runs_by_length[3], st.runs),
                share(st.runs_by_length[4], st.runs), static_cast<unsigned long long>(st.escapes),
                share(st.span_bytes, st.decoded), share(st.run_bytes, st.decoded));
  return line;
}

void write_file(const std::string& path, const std::vector<std::pair<const uint8_t*, size_t>>& pieces) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::perror(path.c_str());
    std::abort();
  }
  for (const auto& piece : pieces) {
    size_t done = 0;
    while (done < piece.second) {
      // write may accept only part of a piece, so the loop goes on from what was taken. A result
      // of 0 counts as failure too, which rules out an endless loop.
      const ssize_t put = write(fd, piece.first + done, piece.second - done);
      if (put <= 0) {
        std::perror(path.c_str());
        std::abort();
      }
      done += static_cast<size_t>(put);
    }
  }
  close(fd);
}

// Pass the previous result as hash to chain rows. The length is mixed in at the end of each call,
// so two streams compare equal only if they are split into the same pieces.
uint64_t hash_bytes(uint64_t hash, const uint8_t* bytes, size_t length) {
  constexpr uint64_t kPrime = 0x100000001B3ull;
  size_t at = 0;
  for (; at + 8 <= length; at += 8) {
    uint64_t word;
    memcpy(&word, bytes + at, 8);
    hash = (hash ^ word) * kPrime;
    // Multiplication carries changes only towards higher bits; the shift brings them back down.
    hash ^= hash >> 29;
  }
  for (; at < length; ++at) hash = (hash ^ bytes[at]) * kPrime;
  return hash ^ length;
}

}  // namespace tsbench
