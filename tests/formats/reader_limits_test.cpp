// SPDX-License-Identifier: MIT
// The tool's PNG and netpbm readers at their limits, called directly: input
// cut short (an error, or with allow_truncated the rows that arrived, zeros,
// and a damage report), PNG palette indices past the palette, the memory
// limit of an interlaced PNG held whole, inputs without a size (a FIFO)
// whose row buffers must grow only as bytes arrive, and PAM header lines
// held only up to a cap. Memory is counted at
// operator new, where the readers' row buffers come from.
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/hostile_inputs.h"
#include "tests/support/temp_dir.h"
#include "formats/stream.h"
#include "tests/formats/read_all.h"

// ---- Heap bytes taken through operator new ----------------------------------------

namespace {
std::atomic<size_t> g_live{0};
std::atomic<size_t> g_peak{0};

void* counted(size_t size) {
  void* block = malloc(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  const size_t now = g_live.fetch_add(malloc_usable_size(block)) + malloc_usable_size(block);
  size_t peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
  return block;
}

void uncounted(void* block) {
  if (block == nullptr) return;
  g_live.fetch_sub(malloc_usable_size(block));
  free(block);
}
}  // namespace

void* operator new(size_t size) { return counted(size); }
void* operator new[](size_t size) { return counted(size); }
void operator delete(void* block) noexcept { uncounted(block); }
void operator delete[](void* block) noexcept { uncounted(block); }
void operator delete(void* block, size_t) noexcept { uncounted(block); }
void operator delete[](void* block, size_t) noexcept { uncounted(block); }

namespace {

using tstest::Bytes;
using tstest::PngHeader;
using tstest::text;
using tsras_tool::ConvertOptions;

// Heap bytes taken at most from here to the end of the scope, above what
// was taken at its start.
class PeakSince {
 public:
  PeakSince() : base_(g_live.load()) { g_peak.store(base_); }
  size_t bytes() const { return g_peak.load() - base_; }

 private:
  size_t base_;
};

class Scratch : public tstest::TempDir {
 public:
  Scratch() : TempDir("tsras-readers") {}
  std::string put(const std::string& name, const Bytes& bytes) const {
    const std::string path = *this / name;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return path;
  }
};

Bytes noise(size_t n, uint32_t seed) {
  Bytes out(n);
  for (uint8_t& byte : out) {
    seed = seed * 1103515245u + 12345u;
    byte = uint8_t(1 + (seed >> 16) % 255);  // never 0, so that zero rows stand out
  }
  return out;
}

using tstest::Read;
using tstest::read_all;

ConvertOptions allowing() {
  ConvertOptions options;
  options.allow_truncated = true;
  return options;
}

// ---- Cut short ---------------------------------------------------------------------

// Filtered scanlines (filter 0) of a grey 8-bit image, the rows of `pixels`.
Bytes grey_scanlines(uint32_t width, const Bytes& pixels) {
  Bytes out;
  for (size_t at = 0; at < pixels.size(); at += width) {
    out.push_back(0);
    out.insert(out.end(), pixels.begin() + long(at), pixels.begin() + long(at + width));
  }
  return out;
}

struct CutCase {
  const char* name;
  bool png;
  Bytes file;
  uint32_t width, height;
  Bytes pixels;          // the whole image's rows (one byte a pixel), as the file would hold them
  const char* refusal;   // without allow_truncated; nullptr: rows missing, counted from what arrives
};

std::vector<CutCase> cut_cases() {
  std::vector<CutCase> cases;
  {
    const Bytes pixels = noise(4 * 5, 1);
    Bytes file = text("P5\n4 5\n255\n");
    file.insert(file.end(), pixels.begin(), pixels.begin() + 10);
    cases.push_back({"raw PGM cut inside row 3 of 5", false, file, 4, 5, pixels, "truncated pixel data: 3 of 5 rows missing"});
  }
  {
    const Bytes pixels = noise(3 * 3, 2);
    std::string plain = "P2\n3 3\n255\n";
    for (int i = 0; i < 4; ++i) plain += std::to_string(pixels[size_t(i)]) + " ";
    cases.push_back({"plain PGM cut inside row 2 of 3", false, text(plain), 3, 3, pixels,
                     "truncated pixel data: 2 of 3 rows missing"});
  }
  {
    cases.push_back({"raw PGM with a header and no data", false, text("P5\n16 2\n255\n"), 16, 2, noise(32, 9),
                     "truncated pixel data: 2 of 2 rows missing"});
  }
  // PNGs of incompressible rows, so that libpng has read whole rows when
  // the data stops: how many depends on libpng's reads.
  const uint32_t w = 256, h = 64;
  const Bytes pixels = noise(size_t{w} * h, 3);
  PngHeader grey;
  grey.width = w;
  grey.height = h;
  const Bytes whole = tstest::png_file(grey, tstest::deflated(grey_scanlines(w, pixels)));
  cases.push_back({"PNG file cut inside its image data", true, Bytes(whole.begin(), whole.begin() + long(whole.size() * 2 / 3)),
                   w, h, pixels, nullptr});
  {
    // The zlib stream is cut, the chunk around it whole, then IEND.
    Bytes data = tstest::deflated(grey_scanlines(w, pixels));
    data.resize(data.size() / 2);
    cases.push_back({"PNG whose IDAT chunks end before the image does", true, tstest::png_file(grey, data), w, h,
                     pixels, nullptr});
  }
  {
    // A whole zlib stream of half the rows.
    const Bytes half(pixels.begin(), pixels.begin() + long(pixels.size() / 2));
    cases.push_back({"PNG whose zlib stream ends with half the rows", true,
                     tstest::png_file(grey, tstest::deflated(grey_scanlines(w, half))), w, h, pixels, nullptr});
  }
  return cases;
}

TEST(ReaderLimits, InputCutShort) {
  Scratch scratch;
  for (const CutCase& c : cut_cases()) {
    SCOPED_TRACE(c.name);
    const std::string path = scratch.put("cut", c.file);
    const Read strict = read_all(path, c.png, ConvertOptions());
    ASSERT_FALSE(strict.status.ok()) << "a file cut short read as whole";
    EXPECT_EQ(strict.status.message().rfind("truncated pixel data: ", 0), 0u) << strict.status.message();
    if (c.refusal != nullptr) {
      EXPECT_EQ(strict.status.message(), c.refusal);
    }

    const Read let = read_all(path, c.png, allowing());
    ASSERT_TRUE(let.status.ok()) << let.status.message();
    ASSERT_EQ(let.rows.size(), c.height);
    // The rows that arrived, then zeros; the row the data ended in keeps
    // what arrived of it.
    uint32_t whole = 0;
    while (whole < c.height && let.rows[whole] == Bytes(c.pixels.begin() + long(whole * c.width),
                                                         c.pixels.begin() + long((whole + 1) * c.width)))
      ++whole;
    EXPECT_LT(whole, c.height);
    for (uint32_t y = whole + 1; y < c.height; ++y) EXPECT_EQ(let.rows[y], Bytes(c.width, 0)) << "row " << y;
    if (whole < c.height) {
      for (uint32_t x = 0; x < c.width; ++x) {
        const uint8_t got = let.rows[whole][x];
        EXPECT_TRUE(got == 0 || got == c.pixels[whole * c.width + x]) << "row " << whole << " pixel " << x;
      }
    }
    const std::string missing = std::to_string(c.height - whole) + " of " + std::to_string(c.height) + " rows missing";
    EXPECT_EQ(let.damage, "truncated pixel data: " + missing);
    if (c.refusal == nullptr) {
      EXPECT_EQ(strict.status.message(), "truncated pixel data: " + missing);
    }
  }
}

TEST(ReaderLimits, InterlacedPngCutShort) {
  Scratch scratch;
  PngHeader h;
  h.width = 64;
  h.height = 64;
  h.color_type = 2;
  h.interlace = 1;
  // Scanlines of zeros (filter "none"), their zlib stream cut in half.
  Bytes data = tstest::deflated(Bytes(tstest::png_data_bytes(h), 0));
  data.resize(data.size() / 2);
  const std::string path = scratch.put("cut.png", tstest::png_file(h, data));
  const Read strict = read_all(path, true, ConvertOptions());
  EXPECT_EQ(strict.status.message().rfind("truncated pixel data: the interlaced image data", 0), 0u)
      << strict.status.message();
  const Read let = read_all(path, true, allowing());
  ASSERT_TRUE(let.status.ok()) << let.status.message();
  EXPECT_EQ(let.rows.size(), 64u);
  EXPECT_EQ(let.damage.rfind("truncated pixel data: the interlaced image data ends in pass ", 0), 0u) << let.damage;
}

// ---- Palette indices past PLTE --------------------------------------------------------

TEST(ReaderLimits, PaletteIndicesPastThePalette) {
  Scratch scratch;
  const Bytes plte = {10, 20, 30, 40, 50, 60, 70, 80, 90};  // three colours
  struct Case {
    const char* name;
    uint8_t bit_depth;
    uint32_t width;
    Bytes scanlines;     // two rows, each with its filter byte
    const char* error;   // nullptr: within the palette
    uint32_t black_at;   // the pixel of row 2 that reads as black when let through
  };
  const Case cases[] = {
      {"8-bit index 5 in row 2", 8, 3, {0, 0, 1, 2, 0, 2, 5, 1}, "PNG: palette index 5 in row 2 is past the 3 colours of the palette", 1},
      {"4-bit index 15 in row 2", 4, 3, {0, 0x01, 0x20, 0, 0x2F, 0x00}, "PNG: palette index 15 in row 2 is past the 3 colours of the palette", 1},
      {"2-bit index 3 as the last pixel of row 2", 2, 3, {0, 0x18, 0, 0x1C}, "PNG: palette index 3 in row 2 is past the 3 colours of the palette", 2},
      // Width 3 at 2 bits leaves two bits of padding: not a pixel.
      {"2-bit, index 3 only in the padding bits", 2, 3, {0, 0x1B, 0, 0x03}, nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PngHeader h;
    h.width = c.width;
    h.height = 2;
    h.bit_depth = c.bit_depth;
    h.color_type = 3;
    const std::string path = scratch.put("p.png", tstest::png_file(h, tstest::deflated(c.scanlines), {{"PLTE", plte}}));
    const Read strict = read_all(path, true, ConvertOptions());
    if (c.error == nullptr) {
      EXPECT_TRUE(strict.status.ok()) << strict.status.message();
      EXPECT_EQ(strict.damage, "");
      continue;
    }
    EXPECT_EQ(strict.status.message(), c.error);
    const Read let = read_all(path, true, allowing());
    ASSERT_TRUE(let.status.ok()) << let.status.message();
    EXPECT_FALSE(let.layout.indices_bounded) << "indices past the palette, and a layout that says there are none";
    EXPECT_EQ(let.damage, std::string(c.error).substr(5) + " (indices past it read as black)");
    ASSERT_EQ(let.rows.size(), 2u);
    const uint32_t bit = c.black_at * c.bit_depth;
    const uint32_t index = (let.rows[1][bit / 8] >> (8 - c.bit_depth - bit % 8)) & ((1u << c.bit_depth) - 1);
    const tsras_tool::Rgba black{0, 0, 0, 255};
    EXPECT_TRUE(let.layout.entry(index) == black) << "index " << index;
  }
}

// ---- An interlaced image held whole -----------------------------------------------------

TEST(ReaderLimits, InterlacedPngWithinTheMemoryLimit) {
  Scratch scratch;
  PngHeader h;
  h.width = 100;
  h.height = 100;
  h.color_type = 2;  // 30000 bytes held whole, and 100 row pointers
  h.interlace = 1;
  const std::string interlaced = scratch.put("i.png", tstest::png_file(h, tstest::zeros_zlib(tstest::png_data_bytes(h))));
  h.interlace = 0;
  const std::string plain = scratch.put("p.png", tstest::png_file(h, tstest::zeros_zlib(tstest::png_data_bytes(h))));
  struct Case {
    const char* name;
    const std::string& path;
    uint64_t limit;
    const char* error;
  };
  const Case cases[] = {
      {"interlaced, limit below the image: refused", interlaced, 29000,
       "PNG: an interlaced image is read whole, and one of 100 x 100 (8-bit RGB) takes 31 KiB, more than the memory "
       "limit of 28 KiB"},
      {"interlaced, limit above it", interlaced, 31000, nullptr},
      {"not interlaced: rows stream, the limit does not apply", plain, 1000, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConvertOptions options;
    options.max_memory = c.limit;
    const Read read = read_all(c.path, true, options);
    if (c.error != nullptr) {
      EXPECT_EQ(read.status.message(), c.error);
      EXPECT_TRUE(read.rows.empty());
    } else {
      EXPECT_TRUE(read.status.ok()) << read.status.message();
      EXPECT_EQ(read.rows.size(), 100u);
    }
  }
}

// ---- Streams: no size to check, buffers grow as bytes arrive ---------------------------------

// Feeds a FIFO from a thread once the reader opens it.
class Fifo {
 public:
  Fifo(const std::string& path, Bytes data) : path_(path), data_(std::move(data)) {
    signal(SIGPIPE, SIG_IGN);
    EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
    writer_ = std::thread([this] {
      const int fd = open(path_.c_str(), O_WRONLY);
      if (fd < 0) return;
      for (size_t done = 0; done < data_.size();) {
        const ssize_t n = write(fd, data_.data() + done, data_.size() - done);
        if (n <= 0) break;
        done += size_t(n);
      }
      close(fd);
    });
  }
  ~Fifo() { writer_.join(); }

 private:
  std::string path_;
  Bytes data_;
  std::thread writer_;
};

TEST(ReaderLimits, StreamsTakeMemoryAsBytesArrive) {
  Scratch scratch;
  const Bytes some = noise(10000, 5);
  Bytes wide_cut = text("P5\n300000000 1\n255\n");
  wide_cut.insert(wide_cut.end(), some.begin(), some.end());
  const Bytes row = noise(3000000, 6);
  Bytes wide_whole = text("P5\n3000000 1\n255\n");
  wide_whole.insert(wide_whole.end(), row.begin(), row.end());
  Bytes plain_cut = text("P1\n1000000000 1\n");
  for (int i = 0; i < 5000; ++i) plain_cut.insert(plain_cut.end(), {'1', ' ', '0', '\n'});
  PngHeader h;
  h.width = 1000000;
  h.height = 2;
  h.bit_depth = 16;
  h.color_type = 6;
  const Bytes png_cut = tstest::png_file(h, tstest::deflated(noise(5000, 7)));
  const Bytes png_whole = tstest::png_file(h, tstest::zeros_zlib(tstest::png_data_bytes(h)));
  struct Case {
    const char* name;
    const Bytes& file;
    bool png, allow;
    const char* error;  // nullptr: read whole
    size_t most;        // heap bytes at most
  };
  const Case cases[] = {
      {"raw row of 300 MB, 10 KB arrive", wide_cut, false, false, "truncated pixel data: 1 of 1 rows missing", 4u << 20},
      {"the same, let through: still refused, nothing to keep but zeros", wide_cut, false, true,
       "truncated pixel data: 1 of 1 rows missing", 4u << 20},
      {"plain row of 10^9 pixels, 10000 arrive", plain_cut, false, false, "truncated pixel data: 1 of 1 rows missing",
       4u << 20},
      {"raw row of 3 MB that all arrives", wide_whole, false, false, nullptr, 3 * 3000000 + (4u << 20)},
      {"PNG rows of 8 MB, 5 KB of image data", png_cut, true, false, "truncated pixel data: 2 of 2 rows missing",
       4u << 20},
      {"PNG rows of 8 MB, all their data (8 KB of zlib)", png_whole, true, false, nullptr, 3 * 8000000 + (4u << 20)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = scratch / "fifo";
    unlink(path.c_str());
    ConvertOptions options;
    options.allow_truncated = c.allow;
    Read read;
    size_t peak = 0;
    {
      Fifo fifo(path, c.file);
      PeakSince since;
      read = read_all(path, c.png, options);
      peak = since.bytes();
    }
    if (c.error != nullptr) {
      EXPECT_EQ(read.status.message(), c.error);
    } else if (c.png) {
      ASSERT_TRUE(read.status.ok()) << read.status.message();
      ASSERT_EQ(read.rows.size(), 2u);
      EXPECT_TRUE(read.rows[1] == Bytes(8000000, 0));
    } else {
      ASSERT_TRUE(read.status.ok()) << read.status.message();
      ASSERT_EQ(read.rows.size(), 1u);
      EXPECT_TRUE(read.rows[0] == row);
    }
    EXPECT_LE(peak, c.most) << "heap bytes for what the header claimed";
  }
}

// A PAM header line is held only up to a cap: a 2 MB TUPLTYPE line (once
// held whole, 3.9 GB resident for a 3 GB one) is refused within 1 MiB;
// a comment line of any length is skipped without being held, as in the
// other netpbm headers.
TEST(ReaderLimits, PamHeaderLinesAreCapped) {
  Scratch scratch;
  const std::string head = "P7\nWIDTH 2\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\n";
  const Bytes long_type = text(head + "TUPLTYPE " + std::string(2000000, 'G') + "\nENDHDR\nAB");
  const Bytes long_comment = text(head + "#" + std::string(2000000, 'c') + "\nTUPLTYPE GRAYSCALE\nENDHDR\nAB");
  const Bytes long_key = text(head + std::string(2000000, 'K') + "\nENDHDR\nAB");
  struct Case {
    const char* name;
    const Bytes& file;
    const char* error;  // nullptr: read whole
  };
  const Case cases[] = {
      {"TUPLTYPE line of 2 MB", long_type, "netpbm: PAM header line longer than 4096 bytes"},
      {"unknown header word of 2 MB", long_key, "netpbm: PAM header line longer than 4096 bytes"},
      {"comment line of 2 MB", long_comment, nullptr},
  };
  for (const Case& c : cases) {
    for (bool fifo : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (fifo ? ", through a FIFO" : ", a file"));
      const std::string path = fifo ? scratch / "fifo" : scratch.put("long.pam", c.file);
      unlink((scratch / "fifo").c_str());
      Read read;
      size_t peak = 0;
      {
        std::unique_ptr<Fifo> feed;
        if (fifo) feed = std::make_unique<Fifo>(path, c.file);
        PeakSince since;
        read = read_all(path, false, ConvertOptions());
        peak = since.bytes();
      }
      if (c.error != nullptr) {
        EXPECT_EQ(read.status.message(), c.error);
      } else {
        ASSERT_TRUE(read.status.ok()) << read.status.message();
        ASSERT_EQ(read.rows.size(), 1u);
        EXPECT_EQ(read.rows[0], text("AB"));
      }
      EXPECT_LE(peak, size_t{1} << 20) << "heap bytes for a header line of 2 MB";
    }
  }
}

// A regular file is measured before its rows are read: a PNG row of 8 MB
// with one byte of image data takes none of it.
TEST(ReaderLimits, RowsNeedTheirDataBeforeTheirBuffers) {
  Scratch scratch;
  PngHeader h;
  h.width = 1000000;
  h.height = 2;
  h.bit_depth = 16;
  h.color_type = 6;
  const std::string path = scratch.put("claim.png", tstest::png_file(h, tstest::deflated({0})));
  const std::string pnm = scratch.put("claim.pam", text("P7\nWIDTH 100000000\nHEIGHT 1\nDEPTH 4\nMAXVAL 65535\nENDHDR\nabc"));
  for (bool allow : {false, true}) {
    SCOPED_TRACE(allow ? "let through" : "strict");
    ConvertOptions options;
    options.allow_truncated = allow;
    PeakSince since;
    EXPECT_EQ(read_all(path, true, options).status.message(), "truncated pixel data: 2 of 2 rows missing");
    EXPECT_EQ(read_all(pnm, false, options).status.message(), "truncated pixel data: 1 of 1 rows missing");
    EXPECT_LE(since.bytes(), size_t{4} << 20);
  }
}

// Images of no pixels read as such, without a byte of row data.
TEST(ReaderLimits, ImagesWithoutPixels) {
  Scratch scratch;
  const struct {
    const char* name;
    Bytes file;
    uint32_t width, height;
  } cases[] = {
      {"PBM 0 x 100000000", text("P4\n0 100000000\n"), 0, 100000000},
      {"plain PGM 0 x 7", text("P2\n0 7\n255\n"), 0, 7},
      {"PAM 5 x 0", text("P7\nWIDTH 5\nHEIGHT 0\nDEPTH 3\nMAXVAL 255\nENDHDR\n"), 5, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Read read = read_all(scratch.put("e", c.file), false, ConvertOptions());
    EXPECT_TRUE(read.status.ok()) << read.status.message();
    EXPECT_EQ(read.layout.width, c.width);
    EXPECT_EQ(read.layout.height, c.height);
    EXPECT_EQ(read.damage, "");
  }
}

// ---- Rows filled in ----------------------------------------------------------------

// Zero rows for what an input lacks were once filled in without bound: a
// 20-byte PPM header of 1 x 4294967295 made 12 GiB of rows, a 1.3 KB PNG
// claiming 10^6 x 10^6 ran for minutes. Past max_output (by default 4 times
// the rows present, at least 1 GiB) the read fails: before the first row
// where a regular raw file's size shows the rows missing, else where the
// input ends. At most kTaken rows are taken, so a read that would fill
// gigabytes in stops early when it is not refused.
TEST(ReaderLimits, RowsFilledInAreBounded) {
  constexpr uint32_t kTaken = 64;
  Scratch scratch;
  PngHeader wide;  // 1-bit grey, 125000 bytes a row
  wide.width = 1000000;
  wide.height = 1000000;
  wide.bit_depth = 1;
  PngHeader small;  // 8-bit grey, 16 bytes a row
  small.width = 16;
  small.height = 8;
  const Bytes small_rows = grey_scanlines(16, noise(16 * 3, 5));
  Bytes raw_pgm = text("P5\n4 5\n255\n");
  raw_pgm.resize(raw_pgm.size() + 2 * 4, 9);  // 2 of 5 rows
  struct Case {
    const char* name;
    bool png, fifo;
    Bytes file;
    uint64_t max_output;
    uint32_t rows_before;  // rows delivered before the refusal
    const char* refusal;   // the message begins so; nullptr: read with damage
  };
  const Case cases[] = {
      {"raw PPM 1 x 4294967295, a 20-byte file: refused before its first row", false, false,
       text("P6\n1 4294967295\n255\n"), 0, 0,
       "truncated pixel data: 4294967295 of 4294967295 rows missing; filling them in would make 12 GiB of zero rows "
       "for 0 bytes of rows present, more than max_output allows (1 GiB by default"},
      {"the same through a FIFO", false, true, text("P6\n1 4294967295\n255\n"), 0, 0,
       "truncated pixel data: 4294967295 of 4294967295 rows missing; filling them in would make 12 GiB"},
      {"plain PGM 1 x 4294967295 of 3 samples: refused where it ends", false, false,
       text("P2\n1 4294967295\n255\n1 2 3\n"), 0, 3,
       "truncated pixel data: 4294967292 of 4294967295 rows missing; filling them in would make 4096 MiB"},
      {"PNG 10^6 x 10^6 with 10 rows of data", true, false,
       tstest::png_file(wide, tstest::zeros_zlib(10 * 125001)), 0, 10,
       "truncated pixel data: 999990 of 1000000 rows missing; filling them in would make 117 GiB"},
      {"raw PGM, 3 rows missing, max_output holds them", false, false, raw_pgm, 3 * 4, 5, nullptr},
      {"raw PGM, max_output one byte short", false, false, raw_pgm, 3 * 4 - 1, 0,
       "truncated pixel data: 3 of 5 rows missing; filling them in would make 12 bytes of zero rows for 8 bytes of "
       "rows present, more than max_output allows (11 bytes)"},
      {"PNG, 5 rows missing, max_output holds them", true, false, tstest::png_file(small, tstest::deflated(small_rows)),
       5 * 16, 8, nullptr},
      {"PNG, max_output one byte short", true, false, tstest::png_file(small, tstest::deflated(small_rows)), 5 * 16 - 1,
       3, "truncated pixel data: 5 of 8 rows missing; filling them in would make 80 bytes of zero rows for 48 bytes "
          "of rows present, more than max_output allows (79 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unlink((scratch / "fifo").c_str());
    const std::string path = c.fifo ? scratch / "fifo" : scratch.put("cut", c.file);
    std::unique_ptr<Fifo> feed;
    if (c.fifo) feed = std::make_unique<Fifo>(path, c.file);
    ConvertOptions options = allowing();
    options.max_output = c.max_output;
    auto source = c.png ? tsras_tool::open_png(path, options) : tsras_tool::open_pnm(path, options);
    ASSERT_TRUE(source.ok()) << source.status().message();
    tsraster::Status status;
    uint32_t rows = 0;
    for (; rows < std::min(source.value()->layout().height, kTaken); ++rows) {
      const uint8_t* row = nullptr;
      status = source.value()->next_row(&row);
      if (!status.ok()) break;
    }
    if (c.refusal == nullptr) {
      ASSERT_TRUE(status.ok()) << status.message();
      EXPECT_EQ(rows, source.value()->layout().height);
      EXPECT_NE(source.value()->damage(), "");
      continue;
    }
    ASSERT_FALSE(status.ok()) << "not refused in " << rows << " rows";
    EXPECT_EQ(status.code(), FLT_ERR_READ);
    EXPECT_EQ(status.message().rfind(c.refusal, 0), 0u) << status.message();
    EXPECT_EQ(rows, c.rows_before);
  }
}

}  // namespace
