// SPDX-License-Identifier: MIT
// inspect(): a file's structure against what its header asks for, measured
// the way the loader reads it, without the module.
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
bool measure_encoded(int fd, uint64_t offset, uint64_t file_size, uint64_t total, Layout* layout) {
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
  layout->packet_cut = state != 0;
  layout->run_past_end = produced > total ? produced - total : 0;
  layout->trailing_bytes = produced >= total && file_size > consumed ? file_size - consumed : 0;
  const uint64_t stride = layout->row_stride;
  const uint64_t whole = produced < total ? produced : total;
  const uint64_t rows = stride == 0 ? layout->height : whole / stride;
  layout->rows_complete = static_cast<uint32_t>(rows < layout->height ? rows : layout->height);
  return true;
}

}  // namespace

Result<Layout> inspect(const std::string& file) {
  try {
    Fd in{::open(file.c_str(), O_RDONLY | O_CLOEXEC)};
    if (in.fd < 0) return Status(FLT_ERR_OPEN, "cannot open '" + file + "': " + strerror(errno));
    struct stat st{};
    if (fstat(in.fd, &st) != 0) return Status(kErrSystem, "cannot examine '" + file + "': " + strerror(errno));
    Layout layout;
    layout.file_size = static_cast<uint64_t>(st.st_size);

    uint8_t header[sunras::kHeaderSize] = {};
    const ssize_t got = read_at(in.fd, header, sizeof header, 0);
    if (got < 0) return Status(kErrSystem, "cannot read '" + file + "': " + strerror(errno));
    if (got < 4 || memcmp(header, sunras::kMagicBytes, sizeof sunras::kMagicBytes) != 0) return layout;
    layout.magic = true;
    layout.header_complete = got == static_cast<ssize_t>(sunras::kHeaderSize);
    // Missing header bytes read as zeros (the buffer starts zeroed).
    layout.width = sunras::header_field(header, sunras::kWidthOffset);
    layout.height = sunras::header_field(header, sunras::kHeightOffset);
    layout.depth = sunras::header_field(header, sunras::kDepthOffset);
    layout.length = uint32_t{header[16]} << 24 | uint32_t{header[17]} << 16 | uint32_t{header[18]} << 8 | header[19];
    layout.type = sunras::header_field(header, sunras::kTypeOffset);
    layout.map_type = sunras::header_field(header, sunras::kMapTypeOffset);
    layout.map_length = sunras::header_field(header, sunras::kMapLengthOffset);
    const uint64_t after_header = layout.file_size > sunras::kHeaderSize ? layout.file_size - sunras::kHeaderSize : 0;
    layout.colormap_present = after_header < layout.map_length ? after_header : layout.map_length;
    layout.colormap_entries = layout.map_type == sunras::RMT_EQUAL_RGB ? layout.map_length / 3 : 0;
    layout.depth_supported = sunras::supported_depth(static_cast<int32_t>(layout.depth));
    if (!layout.header_complete || !layout.depth_supported) return layout;

    layout.data_offset = uint64_t{sunras::kHeaderSize} + layout.map_length;
    layout.row_bytes = sunras::row_bytes(static_cast<int32_t>(layout.depth), layout.width);
    layout.encoded = layout.type == sunras::RT_BYTE_ENCODED;
    const uint64_t data = layout.file_size > layout.data_offset ? layout.file_size - layout.data_offset : 0;
    if (layout.encoded) {
      layout.row_stride = sunras::round_even(layout.row_bytes);
      if (!measure_encoded(in.fd, layout.data_offset, layout.file_size, layout.row_stride * layout.height, &layout))
        return Status(kErrSystem, "cannot read '" + file + "': " + strerror(errno));
      return layout;
    }
    // The loader's rule: rows are unpadded exactly when the data after the
    // colormap is height unpadded rows long.
    const uint64_t unpadded = layout.row_bytes * layout.height;
    layout.row_stride = data == unpadded ? layout.row_bytes : sunras::round_even(layout.row_bytes);
    const uint64_t needed = layout.row_stride * layout.height;
    const uint64_t rows = layout.row_stride == 0 ? layout.height : data / layout.row_stride;
    layout.rows_complete = static_cast<uint32_t>(rows < layout.height ? rows : layout.height);
    layout.trailing_bytes = data > needed ? data - needed : 0;
    return layout;
  } catch (const std::bad_alloc&) {
    return Status(FLT_ERR_NO_MEMORY, result_text(FLT_ERR_NO_MEMORY));
  }
}

}  // namespace tsras
