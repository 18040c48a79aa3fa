// SPDX-License-Identifier: MIT
#include "bench/raster_files.h"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <tsraster/sunras.h>

namespace tsbench {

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
    if (x != begin) {
      // An anti-aliased edge between two flat areas.
      const size_t edge = 1 + rng.below(3);
      for (size_t k = 0; k < edge && x < end; ++k) row[x++] = static_cast<uint8_t>(rng.next());
    }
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
        screenshot_span(rng, row, 0, row_length / 4);
        noise_span(rng, row, row_length / 4, 3 * row_length / 4);
        screenshot_span(rng, row, 3 * row_length / 4, row_length);
        break;
    }
  }
}

void encode_row(const uint8_t* row, size_t length, Bytes* out) {
  size_t x = 0;
  while (x < length) {
    const uint8_t value = row[x];
    size_t run = 1;
    while (x + run < length && run < 256 && row[x + run] == value) ++run;
    if (run >= 3 || (value == kEscape && run == 2)) {
      out->push_back(kEscape);
      out->push_back(static_cast<uint8_t>(run - 1));
      out->push_back(value);
    } else {
      for (size_t k = 0; k < run; ++k) {
        out->push_back(value);
        if (value == kEscape) out->push_back(0);
      }
    }
    x += run;
  }
}

Bytes header_bytes(const RasterHeader& header) {
  const uint32_t words[8] = {sunras::RAS_MAGIC, header.width, header.height,   header.depth,
                             header.length, header.type, header.map_type, header.map_length};
  Bytes bytes(32);
  for (size_t w = 0; w < 8; ++w) {
    for (size_t b = 0; b < 4; ++b) bytes[4 * w + b] = static_cast<uint8_t>(words[w] >> (24 - 8 * b));
  }
  return bytes;
}

Bytes colormap_256() {
  Bytes planes(768);
  for (size_t i = 0; i < 256; ++i) {
    planes[i] = static_cast<uint8_t>(i);
    planes[256 + i] = static_cast<uint8_t>(255 - i);
    planes[512 + i] = static_cast<uint8_t>(i * 7);
  }
  return planes;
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

uint64_t hash_bytes(uint64_t hash, const uint8_t* bytes, size_t length) {
  constexpr uint64_t kPrime = 0x100000001B3ull;
  size_t at = 0;
  for (; at + 8 <= length; at += 8) {
    uint64_t word;
    memcpy(&word, bytes + at, 8);
    hash = (hash ^ word) * kPrime;
    hash ^= hash >> 29;
  }
  for (; at < length; ++at) hash = (hash ^ bytes[at]) * kPrime;
  return hash ^ length;
}

}  // namespace tsbench
