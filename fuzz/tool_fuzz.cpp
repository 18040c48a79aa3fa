// SPDX-License-Identifier: MIT
#include "fuzz/tool_fuzz.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "fuzz/fuzz_support.h"

// The sanitizers' allocator hooks, where a sanitizer runtime is linked.
extern "C" {
// Weak, so a build without a sanitizer runtime still links; both addresses are then null, which
// install_hooks() tests before using either.
int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, size_t),
                                              void (*)(const volatile void*)) __attribute__((weak));
size_t __sanitizer_get_allocated_size(const volatile void*) __attribute__((weak));
}

namespace tsfuzz {

using tsras_tool::Layout;
using tsras_tool::Kind;

// ---- Inputs by name -------------------------------------------------------------

MemoryFile::MemoryFile() {
  // The file lives in memory and has no directory entry, so code that opens its input by name is
  // given the descriptor's /proc path instead. That path works only while fd_ stays open.
  fd_ = memfd_create("tsfuzz-input", MFD_CLOEXEC);
  if (fd_ < 0) {
    perror("memfd_create");
    abort();
  }
  path_ = "/proc/self/fd/" + std::to_string(fd_);
}

MemoryFile::~MemoryFile() { close(fd_); }

void MemoryFile::set(const uint8_t* data, size_t size) {
  // Truncating first keeps the tail of a longer previous input from surviving behind a shorter
  // one. pwrite() takes an explicit offset, so the descriptor's own position never matters.
  if (ftruncate(fd_, 0) != 0 || (size > 0 && pwrite(fd_, data, size, 0) != static_cast<ssize_t>(size))) {
    perror("memory file");
    abort();
  }
}

// Made on the first call and the same for the rest of the process. TMPDIR is consulted only where
// /dev/shm is not a directory.
const std::string& scratch_dir() {
  static const std::string dir = [] {
    struct stat st{};
    std::string base = stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) ? "/dev/shm" : "/tmp";
    const char* tmp = getenv("TMPDIR");
    if (base == "/tmp" && tmp != nullptr && *tmp != '\0') base = tmp;
    std::string pattern = base + "/tsfuzz-XXXXXX";
    // mkdtemp() replaces the X's in place, so afterwards pattern holds the real directory name.
    if (mkdtemp(pattern.data()) == nullptr) {
      perror("mkdtemp");
      abort();
    }
    return pattern;
  }();
  return dir;
}

// The constructor writes everything before any reader exists, so a pipe smaller than the data
// would block it forever. Beyond 65536 bytes, the usual Linux capacity, the pipe is enlarged
// first, and a refusal aborts.
PipeFeed::PipeFeed(const std::vector<uint8_t>& data) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) {
    perror("pipe");
    abort();
  }
  // All of it fits before anyone reads: the pipe is made large enough.
  if (data.size() > 65536 && fcntl(ends[1], F_SETPIPE_SZ, static_cast<int>(data.size())) < 0) {
    perror("F_SETPIPE_SZ");
    abort();
  }
  if (!data.empty() && write(ends[1], data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
    perror("pipe write");
    abort();
  }
  // With the only write end closed, a reader gets end of file after the last byte instead of
  // waiting for more.
  close(ends[1]);
  fd_ = ends[0];
  path_ = "/proc/self/fd/" + std::to_string(fd_);
}

PipeFeed::~PipeFeed() { close(fd_); }

// ---- Heap peak ------------------------------------------------------------------

namespace {

// Signed, because blocks allocated before heap_reset() may be freed after it, which takes the
// count below zero.
std::atomic<int64_t> g_in_use{0};
std::atomic<int64_t> g_peak{0};

void on_malloc(const volatile void*, size_t size) {
  const int64_t now = g_in_use.fetch_add(static_cast<int64_t>(size), std::memory_order_relaxed) + static_cast<int64_t>(size);
  int64_t peak = g_peak.load(std::memory_order_relaxed);
  // A failed exchange reloads peak, so the loop ends once this thread has stored its value or
  // another has stored one at least as high.
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

void on_free(const volatile void* block) {
  if (block == nullptr) return;
  // The hook receives only the pointer, so the allocator is asked for the size that on_malloc()
  // added.
  g_in_use.fetch_sub(static_cast<int64_t>(__sanitizer_get_allocated_size(block)), std::memory_order_relaxed);
}

bool install_hooks() {
  if (__sanitizer_install_malloc_and_free_hooks == nullptr || __sanitizer_get_allocated_size == nullptr) return false;
  return __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0;
}

}  // namespace

bool heap_tracked() {
  // A static local installs the hooks once; a second installation would count each block twice.
  static const bool installed = install_hooks();
  return installed;
}

void heap_reset() {
  // Called for its effect: the hooks must be in place before counting starts from zero.
  heap_tracked();
  g_in_use.store(0, std::memory_order_relaxed);
  g_peak.store(0, std::memory_order_relaxed);
}

// Also 0 when the hooks could not be installed, so the figure means something only if
// heap_tracked() is true.
uint64_t heap_peak() {
  const int64_t peak = g_peak.load(std::memory_order_relaxed);
  return peak > 0 ? static_cast<uint64_t>(peak) : 0;
}

// ---- Colours --------------------------------------------------------------------

namespace {

// Sixteen-bit samples are big-endian; those below 8 bits are packed from the high bit down. For
// index 5 at 2 bits, bit is 10, so byte 1 is shifted right by 8 - 2 - 2 = 4 and masked with 3.
uint32_t sample(const uint8_t* row, size_t index, uint32_t bits) {
  if (bits == 16) return uint32_t{row[2 * index]} << 8 | row[2 * index + 1];
  if (bits == 8) return row[index];
  const size_t bit = index * bits;
  return (uint32_t{row[bit / 8]} >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
}

uint16_t widen(uint32_t value, uint32_t bits) {
  if (bits == 16) return static_cast<uint16_t>(value);
  // Scales so that the largest sample becomes 65535 at every depth: a 2-bit 1 gives 65535 / 3 =
  // 21845, an 8-bit 255 gives 65535.
  return static_cast<uint16_t>(value * 65535 / ((1u << bits) - 1));
}

}  // namespace

Colour colour_at(const Layout& layout, const uint8_t* row, uint32_t x) {
  const uint32_t n = layout.channels();
  const size_t at = size_t{x} * n;
  Colour c;
  switch (layout.kind) {
    case Kind::Palette: {
      const tsras_tool::Rgba e = layout.entry(sample(row, at, layout.bits));
      // Multiplying by 257 matches what widen() does to 8-bit samples, so a palette image compares
      // equal to its 8-bit RGB conversion.
      c = Colour{uint16_t(e.r * 257), uint16_t(e.g * 257), uint16_t(e.b * 257), uint16_t(e.a * 257)};
      break;
    }
    case Kind::Gray:
      c.r = c.g = c.b = widen(sample(row, at, layout.bits), layout.bits);
      break;
    case Kind::GrayAlpha:
      c.r = c.g = c.b = widen(sample(row, at, layout.bits), layout.bits);
      c.a = widen(sample(row, at + 1, layout.bits), layout.bits);
      break;
    case Kind::Rgb:
    case Kind::Rgba:
      c.r = widen(sample(row, at, layout.bits), layout.bits);
      c.g = widen(sample(row, at + 1, layout.bits), layout.bits);
      c.b = widen(sample(row, at + 2, layout.bits), layout.bits);
      if (n == 4) c.a = widen(sample(row, at + 3, layout.bits), layout.bits);
      break;
  }
  return c;
}

std::string describe(const Colour& c) {
  char text[64];
  snprintf(text, sizeof text, "(%u, %u, %u, %u)", c.r, c.g, c.b, c.a);
  return text;
}

// Consumes the source's rows from its current position. The first failure skips every later step,
// so commit() is reached only after all rows and finish() succeed.
tsraster::Status write_through(tsras_tool::Source* source, tsras_tool::Format format, const std::string& path) {
  tsras_tool::OutputFile out;
  tsraster::Status status = out.open(path);
  if (!status.ok()) return status;
  std::unique_ptr<tsras_tool::Sink> sink = format == tsras_tool::Format::Png
                                               ? tsras_tool::make_png_sink(&out, 1)
                                               : tsras_tool::make_pnm_sink(&out, tsras_tool::Format::Pam);
  status = sink->begin(source->layout());
  // As the tool does: an image of no pixels has rows of no bytes to move.
  const uint32_t rows = source->layout().row_bytes() == 0 ? 0 : source->layout().height;
  for (uint32_t y = 0; status.ok() && y < rows; ++y) {
    const uint8_t* row = nullptr;
    status = source->next_row(&row);
    if (status.ok()) status = sink->write_row(row);
  }
  if (status.ok()) status = sink->finish();
  if (status.ok()) status = out.commit();
  return status;
}

void check_reads_back(const Decoded& want, tsras_tool::Format format, const std::string& path) {
  Decoded have;
  auto back = format == tsras_tool::Format::Png ? tsras_tool::open_png(path) : tsras_tool::open_pnm(path);
  FUZZ_CHECK(back.ok(), back.status().message());
  const tsraster::Status status = decode(back.value().get(), &have);
  FUZZ_CHECK(status.ok(), status.message());
  // Alpha is compared too, so the format written must have kept it.
  const std::string diff = difference(want, have, false);
  FUZZ_CHECK(diff.empty(), diff);
}

// On a failed row, out keeps the pixels decoded so far and its damage is not updated.
tsraster::Status decode(tsras_tool::Source* source, Decoded* out) {
  out->layout = source->layout();
  const Layout& layout = out->layout;
  out->pixels.clear();
  out->pixels.reserve(size_t{layout.width} * layout.height);
  for (uint32_t y = 0; y < layout.height && layout.width > 0; ++y) {
    const uint8_t* row = nullptr;
    tsraster::Status status = source->next_row(&row);
    if (!status.ok()) return status;
    // Reads the row's full length, including padding bits that colour_at() never looks at, so a
    // sanitizer can see a bad byte anywhere in it.
    touch(row, layout.row_bytes());
    for (uint32_t x = 0; x < layout.width; ++x) out->pixels.push_back(colour_at(layout, row, x));
  }
  out->damage = source->damage();
  return tsraster::Status();
}

// An empty result means equal. Sizes are compared first, so one index names the same pixel in both
// images; at width 5, index 12 is reported as pixel 2, 2.
std::string difference(const Decoded& want, const Decoded& have, bool drop_alpha) {
  if (want.layout.width != have.layout.width || want.layout.height != have.layout.height)
    return "size " + std::to_string(have.layout.width) + " x " + std::to_string(have.layout.height) + ", want " +
           std::to_string(want.layout.width) + " x " + std::to_string(want.layout.height);
  for (size_t i = 0; i < want.pixels.size() && i < have.pixels.size(); ++i) {
    Colour a = want.pixels[i], b = have.pixels[i];
    if (drop_alpha) a.a = b.a = 0;
    if (a != b)
      return "pixel " + std::to_string(i % want.layout.width) + ", " + std::to_string(i / want.layout.width) + " is " +
             describe(b) + ", want " + describe(a) + " (" + tsras_tool::describe(have.layout) + " from " +
             tsras_tool::describe(want.layout) + ")";
  }
  if (want.pixels.size() != have.pixels.size()) return "pixel counts differ";
  return "";
}

// Where touch() leaves its sums, so that the optimiser keeps the reads.
volatile uint32_t touched;

uint32_t touch(const uint8_t* data, size_t size) {
  uint32_t sum = 0;
  for (size_t i = 0; i < size; ++i) sum = sum * 31 + data[i];
  touched = sum;
  return sum;
}

}  // namespace tsfuzz
