// SPDX-License-Identifier: MIT
// pad_holds_alpha(): whether the pad bytes of a 32-bit file are alpha or a
// fill, known before a load delivers its first row (an output such as PNG
// states its colour type before the pixels). Plain rows are read for it, up
// to the first pad byte that settles it: only a file without alpha is read
// to its end. Byte-run data is decoded by measure_file() anyway, which
// looks at the pad bytes on the way.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <vector>

#include <tsraster/host.h>
#include "host/file_text.h"
#include "host/guarded.h"
#include "host/pad_verdict.h"
#include "host/posix_io.h"

namespace tsraster {
namespace {

using detail::errno_text;
using detail::kPadPixelBytes;
using detail::quoted;
using detail::read_at;

constexpr size_t kChunk = 256 * 1024;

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
    memcpy(&two, pixels + kPadPixelBytes * i, sizeof two);
    differ |= (two ^ pattern) & mask;
  }
  if (i < count) differ |= pixels[kPadPixelBytes * i] ^ fill;
  return differ != 0;
}

// Plain rows: `bytes` of whole pixels from `offset`, read in chunks until a
// chunk settles it.
Result<bool> scan_plain(int fd, const std::string& file, uint64_t offset, uint64_t bytes) {
  std::vector<uint8_t> buffer(kChunk);
  detail::PadVerdict verdict;
  for (uint64_t done = 0; done < bytes;) {
    const size_t want = static_cast<size_t>(bytes - done < kChunk ? bytes - done : kChunk);
    const ssize_t got = read_at(fd, buffer.data(), want, offset + done);
    if (got < 0) return Status(kErrSystem, "cannot read " + quoted(file) + ": " + errno_text(errno));
    // A file that shrank since it was measured: what is left decides.
    const size_t pixels = static_cast<size_t>(got) / kPadPixelBytes;
    if (pixels == 0) break;
    if (!verdict.seen() && verdict.take(buffer[0], done)) return true;
    if (pad_differs(buffer.data(), pixels, verdict.fill())) return true;
    done += static_cast<uint64_t>(got);
    if (static_cast<size_t>(got) < want) break;
  }
  return false;
}

}  // namespace

Result<bool> pad_holds_alpha(const std::string& file, const FileMeasure* measure) {
  return detail::guarded([&]() -> Result<bool> {
    Result<FileMeasure> measured = measure != nullptr ? Result<FileMeasure>(*measure) : measure_file(file);
    if (!measured.ok()) return measured.status();
    const FileMeasure& m = measured.value();
    if (!m.magic || !m.header_complete || !m.fields_fit() || m.depth != 32 || m.colormap_short()) return false;
    // Byte-run data was decoded for its structure: the pad bytes were looked
    // at on the way.
    if (m.byte_run) return m.pad_alpha;
    // Only whole rows count: those a file lacks are filled by the read.
    // 32-bit rows are 4 * width bytes, even, so they have no pad of their
    // own, and a row's pixels start at a multiple of 4.
    const uint64_t bytes = uint64_t{m.rows_complete} * m.row_stride;
    if (bytes == 0) return false;
    const detail::Fd in{::open(file.c_str(), O_RDONLY | O_CLOEXEC)};
    if (in.fd < 0) return Status(FLT_ERR_OPEN, "cannot open " + quoted(file) + ": " + errno_text(errno));
    return scan_plain(in.fd, file, m.data_offset, bytes);
  });
}

}  // namespace tsraster
