// SPDX-License-Identifier: MIT
// measure_file(): a file's structure against what its header asks for,
// measured the way the loader reads it, without the module. The work is
// bounded by the file's bytes: plain files are measured by arithmetic on
// their size, byte-run data by decoding what the file holds (never by
// walking the rows the header declares).
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>
#include <vector>

#include <tsraster/host.h>
#include <tsraster/sunras.h>

namespace tsras {
namespace {

// A file descriptor closed on every way out.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

// Reads up to `count` bytes at `offset`; the count read, or -1.
ssize_t read_at(int fd, uint8_t* buffer, size_t count, uint64_t offset) {
  size_t done = 0;
  while (done < count) {
    const ssize_t got = pread(fd, buffer + done, count - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  return static_cast<ssize_t>(done);
}

// Decodes byte-run packets from `offset` on, as one stream, until `total`
// bytes are produced or the data ends. The counts are all the loader's row
// walk depends on: runs carry across row ends, so only the stream matters.
bool measure_encoded(int fd, uint64_t offset, uint64_t file_size, uint64_t total, FileMeasure* measure) {
  std::vector<uint8_t> buffer(64 * 1024);
  uint64_t produced = 0;
  uint64_t position = offset;  // file offset of buffer[0]
  size_t filled = 0;
  size_t at = 0;
  // 0: between packets; 1: after an escape; 2: after escape and count.
  int state = 0;
  uint32_t count = 0;
  while (produced < total) {
    if (at == filled) {
      position += filled;
      const ssize_t got = read_at(fd, buffer.data(), buffer.size(), position);
      if (got < 0) return false;
      filled = static_cast<size_t>(got);
      at = 0;
      if (filled == 0) break;
    }
    const uint8_t* p = buffer.data() + at;
    const size_t left = filled - at;
    if (state == 0) {
      if (*p != sunras::kEscape) {
        // A literal span up to the next escape, the buffer's end, or what
        // the image still needs.
        size_t span = left;
        if (total - produced < span) span = static_cast<size_t>(total - produced);
        const void* escape = memchr(p, sunras::kEscape, span);
        if (escape != nullptr) span = static_cast<size_t>(static_cast<const uint8_t*>(escape) - p);
        produced += span;
        at += span;
        continue;
      }
      state = 1;
      ++at;
    } else if (state == 1) {
      if (*p == 0) {
        produced += 1;
        state = 0;
      } else {
        count = uint32_t{*p} + 1;
        state = 2;
      }
      ++at;
    } else {
      produced += count;
      state = 0;
      ++at;
    }
  }
  const uint64_t consumed = position + at;
  measure->packet_cut = state != 0;
  measure->run_past_end = produced > total ? produced - total : 0;
  measure->trailing_bytes = produced >= total && file_size > consumed ? file_size - consumed : 0;
  const uint64_t stride = measure->row_stride;
  const uint64_t whole = produced < total ? produced : total;
  const uint64_t rows = stride == 0 ? measure->height : whole / stride;
  measure->rows_complete = static_cast<uint32_t>(rows < measure->height ? rows : measure->height);
  return true;
}

}  // namespace

std::vector<std::string> FileMeasure::problems() const {
  std::vector<std::string> out;
  if (!magic) {
    out.push_back("not a Sun Raster file");
    return out;
  }
  if (!header_complete) {
    out.push_back("header cut short: " + std::to_string(file_size) + " of 32 bytes");
    return out;
  }
  if (!depth_supported) out.push_back("unsupported depth " + std::to_string(depth));
  if (colormap_short()) {
    out.push_back("short colormap: " + std::to_string(colormap_present) + " of " + std::to_string(map_length) +
                  " bytes");
    return out;
  }
  if (!depth_supported) return out;
  if (rows_missing() != 0) {
    const std::string rows = std::to_string(rows_missing()) + " of " + std::to_string(height) + " rows missing";
    out.push_back(encoded ? "byte-run data ends early: " + rows : "truncated pixel data: " + rows);
  }
  if (packet_cut) out.push_back("byte-run data ends inside a packet");
  if (trailing_bytes != 0)
    out.push_back("trailing data: " + std::to_string(trailing_bytes) + " bytes after the last row");
  return out;
}

std::string FileMeasure::damage() const {
  if (!magic || !header_complete) return std::string();
  for (const std::string& problem : problems()) {
    if (problem.rfind("trailing data", 0) == 0 || problem.rfind("unsupported depth", 0) == 0) continue;
    return problem;
  }
  return std::string();
}

Result<FileMeasure> measure_file(const std::string& file) {
  try {
    Fd in{::open(file.c_str(), O_RDONLY | O_CLOEXEC)};
    if (in.fd < 0) return Status(FLT_ERR_OPEN, "cannot open '" + file + "': " + strerror(errno));
    struct stat st{};
    if (fstat(in.fd, &st) != 0) return Status(kErrSystem, "cannot examine '" + file + "': " + strerror(errno));
    FileMeasure measure;
    measure.file_size = static_cast<uint64_t>(st.st_size);

    uint8_t header[sunras::kHeaderSize] = {};
    const ssize_t got = read_at(in.fd, header, sizeof header, 0);
    if (got < 0) return Status(kErrSystem, "cannot read '" + file + "': " + strerror(errno));
    if (got < 4 || memcmp(header, sunras::kMagicBytes, sizeof sunras::kMagicBytes) != 0) return measure;
    measure.magic = true;
    measure.header_complete = got == static_cast<ssize_t>(sunras::kHeaderSize);
    // Missing header bytes read as zeros (the buffer starts zeroed).
    measure.width = sunras::header_field(header, sunras::kWidthOffset);
    measure.height = sunras::header_field(header, sunras::kHeightOffset);
    measure.depth = sunras::header_field(header, sunras::kDepthOffset);
    measure.length = sunras::header_word(header, sunras::kLengthOffset);
    measure.type = sunras::header_field(header, sunras::kTypeOffset);
    measure.map_type = sunras::header_field(header, sunras::kMapTypeOffset);
    measure.map_length = sunras::header_field(header, sunras::kMapLengthOffset);
    const uint64_t after_header = measure.file_size > sunras::kHeaderSize ? measure.file_size - sunras::kHeaderSize : 0;
    measure.colormap_present = after_header < measure.map_length ? after_header : measure.map_length;
    measure.colormap_entries = measure.map_type == sunras::RMT_EQUAL_RGB ? measure.map_length / 3 : 0;
    measure.depth_supported = sunras::supported_depth(static_cast<int32_t>(measure.depth));
    if (!measure.header_complete || !measure.depth_supported) return measure;

    measure.data_offset = uint64_t{sunras::kHeaderSize} + measure.map_length;
    measure.row_bytes = sunras::row_bytes(static_cast<int32_t>(measure.depth), measure.width);
    measure.encoded = measure.type == sunras::RT_BYTE_ENCODED;
    const uint64_t data = measure.file_size > measure.data_offset ? measure.file_size - measure.data_offset : 0;
    if (measure.encoded) {
      measure.row_stride = sunras::round_even(measure.row_bytes);
      if (!measure_encoded(in.fd, measure.data_offset, measure.file_size, measure.row_stride * measure.height, &measure))
        return Status(kErrSystem, "cannot read '" + file + "': " + strerror(errno));
      return measure;
    }
    // The loader's rule: rows are unpadded exactly when the data after the
    // colormap is height unpadded rows long.
    const uint64_t unpadded = measure.row_bytes * measure.height;
    measure.row_stride = data == unpadded ? measure.row_bytes : sunras::round_even(measure.row_bytes);
    const uint64_t needed = measure.row_stride * measure.height;
    const uint64_t rows = measure.row_stride == 0 ? measure.height : data / measure.row_stride;
    measure.rows_complete = static_cast<uint32_t>(rows < measure.height ? rows : measure.height);
    measure.trailing_bytes = data > needed ? data - needed : 0;
    return measure;
  } catch (const std::bad_alloc&) {
    return Status(FLT_ERR_NO_MEMORY, result_text(FLT_ERR_NO_MEMORY));
  }
}

}  // namespace tsras
