// SPDX-License-Identifier: MIT
// What the harnesses of the tool's side share: inputs handed to the tool by
// name (a memory file, or a pipe for a stream without a size), the heap's peak while the code under test runs, every pixel as one
// comparable colour, and an image read whole through a Source.
#ifndef TSRASTER_FUZZ_TOOL_FUZZ_H
#define TSRASTER_FUZZ_TOOL_FUZZ_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "formats/stream.h"

namespace tsfuzz {

// A file held in memory (memfd), opened by the tool through its name in
// /proc/self/fd. set() replaces the contents.
class MemoryFile {
 public:
  MemoryFile();
  ~MemoryFile();
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;
  void set(const uint8_t* data, size_t size);
  const std::string& path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
};

// A pipe holding `data`, its writing end closed, opened by the tool through
// its name in /proc/self/fd: an input that is not a regular file and has no
// size, read to its end without blocking.
class PipeFeed {
 public:
  explicit PipeFeed(const std::vector<uint8_t>& data);
  ~PipeFeed();
  PipeFeed(const PipeFeed&) = delete;
  PipeFeed& operator=(const PipeFeed&) = delete;
  const std::string& path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
};

// A directory for outputs, made once (under /dev/shm when there is one).
const std::string& scratch_dir();

// Heap bytes in use at most since heap_reset(), when the program runs under
// a sanitizer whose allocator reports them; heap_tracked() says whether it does.
bool heap_tracked();
void heap_reset();
uint64_t heap_peak();

// A pixel as 16-bit R, G, B, A: samples of fewer bits scaled up, palette
// entries (black past the palette) looked up, 8-bit values times 257.
struct Colour {
  uint16_t r = 0, g = 0, b = 0, a = 65535;
  friend bool operator==(const Colour& x, const Colour& y) {
    return x.r == y.r && x.g == y.g && x.b == y.b && x.a == y.a;
  }
  friend bool operator!=(const Colour& x, const Colour& y) { return !(x == y); }
};
Colour colour_at(const tsras_tool::Layout& layout, const uint8_t* row, uint32_t x);
std::string describe(const Colour& c);

// An image read whole through a Source: its layout, every row's colours.
struct Decoded {
  tsras_tool::Layout layout;
  std::vector<Colour> pixels;  // width x height, row by row
  std::string damage;
};
// Reads all rows of `source` (already opened). Fails as the source does.
tsraster::Status decode(tsras_tool::Source* source, Decoded* out);

// Writes every row of `source` (already opened) through the tool's PNG
// writer at zlib level 1, or its PAM writer, into `path`, committed.
tsraster::Status write_through(tsras_tool::Source* source, tsras_tool::Format format, const std::string& path);

// Reads `path` (PNG, or else PAM) back and aborts unless it holds the
// pixels of `want`.
void check_reads_back(const Decoded& want, tsras_tool::Format format, const std::string& path);

// Compares two decodings pixel by pixel (alpha too unless `drop_alpha`);
// empty when equal, else where and how they differ.
std::string difference(const Decoded& want, const Decoded& have, bool drop_alpha);

// Touches every byte of `size` at `data`, so that a sanitizer sees a read
// past a buffer; the value only keeps the reads from being optimised away.
uint32_t touch(const uint8_t* data, size_t size);

}  // namespace tsfuzz

#endif  // TSRASTER_FUZZ_TOOL_FUZZ_H
