// SPDX-License-Identifier: MIT
// pad_holds_alpha(): whether the pad bytes of a 32-bit file are alpha or a
// fill, read from the file before a load delivers its first row (an output
// such as PNG states its colour type before the pixels). The read stops at
// the first pad byte that settles it; only a file without alpha is read to
// its end.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <tsraster/host.h>
#include <tsraster/sunras.h>
#include "host/file_text.h"
#include "host/guarded.h"
#include "host/posix_io.h"
#include "pixels/simd.h"

namespace tsraster {
namespace {

using detail::errno_text;
using detail::quoted;
using detail::read_at;

constexpr uint64_t kPixelBytes = 4;  // a pad byte, then three colour bytes
constexpr size_t kChunk = 256 * 1024;

// The verdict over the pad bytes seen so far: alpha once one is neither 0
// nor 255, or once two differ.
class PadVerdict {
 public:
  // Takes one pad byte; true once the pad bytes are alpha.
  bool take(uint8_t pad) {
    if (!seen_) {
      seen_ = true;
      fill_ = pad;
      alpha_ = pad != 0 && pad != 255;
    } else if (pad != fill_) {
      alpha_ = true;
    }
    return alpha_;
  }
  bool alpha() const { return alpha_; }
  bool seen() const { return seen_; }
  uint8_t fill() const { return fill_; }

 private:
  bool seen_ = false;
  bool alpha_ = false;
  uint8_t fill_ = 0;
};

// Whether a pad byte of the `count` whole pixels at `pixels` differs from
// `fill`. Eight bytes at a time: the masks pick the pad bytes of two pixels
// whatever the machine's byte order.
bool pad_differs(const uint8_t* pixels, size_t count, uint8_t fill) {
  const uint8_t mask_bytes[8] = {0xFF, 0, 0, 0, 0xFF, 0, 0, 0};
  const uint8_t fill_bytes[8] = {fill, 0, 0, 0, fill, 0, 0, 0};
  uint64_t mask = 0, pattern = 0;
  memcpy(&mask, mask_bytes, sizeof mask);
  memcpy(&pattern, fill_bytes, sizeof pattern);
  uint64_t differ = 0;
  size_t i = 0;
  for (; i + 2 <= count; i += 2) {
    uint64_t two = 0;
    memcpy(&two, pixels + kPixelBytes * i, sizeof two);
    differ |= (two ^ pattern) & mask;
  }
  if (i < count) differ |= pixels[kPixelBytes * i] ^ fill;
  return differ != 0;
}

// Plain rows: `bytes` of whole pixels from `offset`, read in chunks until a
// chunk settles it.
Result<bool> scan_plain(int fd, const std::string& file, uint64_t offset, uint64_t bytes) {
  std::vector<uint8_t> buffer(kChunk);
  PadVerdict verdict;
  for (uint64_t done = 0; done < bytes;) {
    const size_t want = static_cast<size_t>(bytes - done < kChunk ? bytes - done : kChunk);
    const ssize_t got = read_at(fd, buffer.data(), want, offset + done);
    if (got < 0) return Status(kErrSystem, "cannot read " + quoted(file) + ": " + errno_text(errno));
    // A file that shrank since it was measured: what is left decides.
    const size_t pixels = static_cast<size_t>(got) / kPixelBytes;
    if (pixels == 0) break;
    if (!verdict.seen() && verdict.take(buffer[0])) return true;
    if (pad_differs(buffer.data(), pixels, verdict.fill())) return true;
    done += static_cast<uint64_t>(got);
    if (static_cast<size_t>(got) < want) break;
  }
  return false;
}

// Takes the pad bytes among the `span` decoded bytes at `bytes`, the first
// of them at decoded offset `position`; true once the pad bytes are alpha.
bool take_pads(const uint8_t* bytes, size_t span, uint64_t position, PadVerdict* verdict) {
  for (size_t i = static_cast<size_t>((kPixelBytes - position % kPixelBytes) % kPixelBytes); i < span; i += kPixelBytes) {
    if (verdict->take(bytes[i])) return true;
  }
  return false;
}

// Takes the value of a run of `count` bytes from decoded offset `position`
// when the run covers a pad byte before `bytes`; true once they are alpha.
bool take_run(uint8_t value, uint64_t count, uint64_t position, uint64_t bytes, PadVerdict* verdict) {
  const uint64_t stop = bytes - position < count ? bytes : position + count;
  const uint64_t first_pad = (position + kPixelBytes - 1) / kPixelBytes * kPixelBytes;
  return first_pad < stop && verdict->take(value);
}

// The bulk of a walk, as measure_file()'s: a literal span found sixteen
// bytes at a time and the escape packet that ends it, while the buffer holds
// 16 bytes and a packet more and the image is not within a run of its end
// (the careful walk takes those). Returns where it stopped, at a packet's
// start; `*alpha` is set once the pad bytes are alpha. Without SSE2, or
// under TSRASTER_SCALAR=1, the careful walk takes everything.
const uint8_t* walk_packets(const uint8_t* p, const uint8_t* end, uint64_t bytes, uint64_t* position,
                            PadVerdict* verdict, bool* alpha) {
#if defined(__SSE2__)
  const __m128i escapes = _mm_set1_epi8(static_cast<char>(sunras::kEscape));
  uint64_t at = *position;
  while (end - p >= 16 + 3 && bytes - at > 16 + 256) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, escapes)));
    const unsigned span = mask == 0 ? 16 : static_cast<unsigned>(__builtin_ctz(mask));
    if (take_pads(p, span, at, verdict)) {
      *alpha = true;
      break;
    }
    at += span;
    p += span;
    if (mask == 0) continue;
    // 0x80 0x00 is one 0x80; 0x80 N V is N + 1 bytes of V (at most 256: the
    // image goes on past them).
    const uint64_t count = uint64_t{p[1]} + 1;
    if (take_run(p[1] == 0 ? sunras::kEscape : p[2], count, at, bytes, verdict)) {
      *alpha = true;
      break;
    }
    at += count;
    p += p[1] == 0 ? 2 : 3;
  }
  *position = at;
#else
  (void)end;
  (void)bytes;
  (void)position;
  (void)verdict;
  (void)alpha;
#endif
  return p;
}

// Byte-run data from `offset`, decoded as one stream (runs carry across
// row ends) up to `bytes` decoded bytes; pad bytes are the decoded bytes at
// multiples of 4. Packets are walked without writing their bytes out: a run
// is one value, a literal span is looked at where its pad bytes fall.
Result<bool> scan_byte_run(int fd, const std::string& file, uint64_t offset, uint64_t bytes) {
  constexpr uint8_t kEscape = sunras::kEscape;
  std::vector<uint8_t> buffer(kChunk);
  const bool wide = !pixels::scalar_forced();
  PadVerdict verdict;
  bool alpha = false;
  uint64_t position = 0;     // decoded bytes so far
  uint64_t next_read = offset;
  size_t kept = 0;           // bytes of a packet that the last read cut, moved to the start
  while (position < bytes) {
    const ssize_t got = read_at(fd, buffer.data() + kept, buffer.size() - kept, next_read);
    if (got < 0) return Status(kErrSystem, "cannot read " + quoted(file) + ": " + errno_text(errno));
    next_read += static_cast<uint64_t>(got);
    const uint8_t* p = buffer.data();
    const uint8_t* const end = p + kept + static_cast<size_t>(got);
    while (position < bytes && p < end) {
      if (wide) p = walk_packets(p, end, bytes, &position, &verdict, &alpha);
      if (alpha) return true;
      if (p == end) break;
      if (*p != kEscape) {
        // Literal bytes up to the next escape, the buffer's end or the
        // image's. Most spans are a few bytes between runs: those are
        // scanned by hand, longer ones by memchr.
        const uint64_t need = bytes - position;
        const uint8_t* const limit = static_cast<uint64_t>(end - p) < need ? end : p + need;
        const uint8_t* const quick = limit - p > 16 ? p + 16 : limit;
        const uint8_t* q = p + 1;
        while (q < quick && *q != kEscape) ++q;
        if (q == quick && q < limit) {
          const void* escape = memchr(q, kEscape, static_cast<size_t>(limit - q));
          q = escape != nullptr ? static_cast<const uint8_t*>(escape) : limit;
        }
        const size_t span = static_cast<size_t>(q - p);
        if (take_pads(p, span, position, &verdict)) return true;
        position += span;
        p += span;
        continue;
      }
      if (end - p < 2 || (p[1] != 0 && end - p < 3)) break;  // the packet goes on in the next read
      // 0x80 0x00 is one 0x80; 0x80 N V is N + 1 bytes of V.
      const uint64_t count = uint64_t{p[1]} + 1;
      if (take_run(p[1] == 0 ? kEscape : p[2], count, position, bytes, &verdict)) return true;
      position += count;
      p += p[1] == 0 ? 2 : 3;
    }
    kept = static_cast<size_t>(end - p);
    if (got == 0) break;  // the data ends (a cut packet stays undecoded)
    memmove(buffer.data(), p, kept);
  }
  return verdict.alpha();
}

}  // namespace

Result<bool> pad_holds_alpha(const std::string& file, const FileMeasure* measure) {
  return detail::guarded([&]() -> Result<bool> {
    Result<FileMeasure> measured = measure != nullptr ? Result<FileMeasure>(*measure) : measure_file(file);
    if (!measured.ok()) return measured.status();
    const FileMeasure& m = measured.value();
    if (!m.magic || !m.header_complete || !m.fields_fit() || m.depth != 32 || m.colormap_short()) return false;
    // Only whole rows count: those a file lacks are filled by the read.
    // 32-bit rows are 4 * width bytes, even, so they have no pad of their
    // own, and a row's pixels start at a multiple of 4.
    const uint64_t bytes = uint64_t{m.rows_complete} * m.row_stride;
    if (bytes == 0) return false;
    const detail::Fd in{::open(file.c_str(), O_RDONLY | O_CLOEXEC)};
    if (in.fd < 0) return Status(FLT_ERR_OPEN, "cannot open " + quoted(file) + ": " + errno_text(errno));
    return m.byte_run ? scan_byte_run(in.fd, file, m.data_offset, bytes) : scan_plain(in.fd, file, m.data_offset, bytes);
  });
}

}  // namespace tsraster
