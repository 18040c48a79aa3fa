// SPDX-License-Identifier: MIT
// Byte-run (type 2) files written here over POSIX I/O, rows encoded one at a
// time, since the module's saver writes plain rows only.
#include "host/byte_run_file.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <vector>

#include <tsraster/sunras.h>
#include "host/byte_run_encode.h"
#include "host/file_text.h"
#include "host/posix_io.h"
#include "kernel/posix/emptying_open.h"

namespace tsraster {
namespace detail {
namespace {

// A failed write of `file`, with errno's text.
Status write_failure(const std::string& file) {
  return Status(FLT_ERR_WRITE, "cannot write " + quoted(file) + ": " + errno_text(errno));
}

// The header of a type 2 file (ras_length 0 until the rows are written) and
// its colormap: 32 + 768 bytes at most.
std::vector<uint8_t> header_and_colormap(const RasOutput& plan, uint32_t width, uint32_t height) {
  sunras::HeaderFields fields;
  fields.width = width;
  fields.height = height;
  fields.depth = static_cast<uint32_t>(plan.depth);
  fields.type = sunras::RT_BYTE_ENCODED;
  const size_t n = plan.colormap.size();
  if (n != 0) {
    fields.map_type = sunras::RMT_EQUAL_RGB;
    fields.map_length = static_cast<uint32_t>(3 * n);
  }
  std::vector<uint8_t> head(sunras::kHeaderSize + 3 * n);
  sunras::fill_header(head.data(), fields);
  sunras::put_colormap(head.data() + sunras::kHeaderSize, plan.colormap.data(), static_cast<uint32_t>(n));
  return head;
}

// Each row fetched, padded and encoded on its own, written in chunks of about
// 64 KiB; `encoded` gets the encoded size.
Status write_rows(const std::string& file, int fd, const RasOutput& plan, uint32_t height, const RowFetch& fetch,
                  uint64_t* encoded) {
  // width <= 65535: a padded row is at most 262140 bytes, encoded 524280.
  const size_t padded = static_cast<size_t>(sunras::round_even(plan.row_bytes));
  // The pad byte stays zero: rows are converted into the bytes before it.
  std::vector<uint8_t> row(padded + 1, 0);
  constexpr size_t kChunk = 64 * 1024;
  std::vector<uint8_t> pending(kChunk + static_cast<size_t>(sunras::max_encoded_bytes(padded)));
  size_t filled = 0;
  *encoded = 0;
  for (uint32_t y = 0; y < height; ++y) {
    Status status = fetch(y, row.data());
    if (!status.ok()) return status;
    const size_t bytes = encode_row(row.data(), padded, pending.data() + filled);
    filled += bytes;
    *encoded += bytes;
    if (filled >= kChunk) {
      if (!write_all(fd, pending.data(), filled)) return write_failure(file);
      filled = 0;
    }
  }
  if (!write_all(fd, pending.data(), filled)) return write_failure(file);
  return Status();
}

}  // namespace

// Writes a type 2 file: the header (ras_length rewritten at the end with the
// encoded size), the colormap, then each row encoded on its own with its pad
// byte. `fetch` fills a row's pixel bytes.
Status write_byte_run(const std::string& file, const RasOutput& plan, uint32_t width, uint32_t height,
                      const RowFetch& fetch) {
  // (An empty file, as an unnamed output is, is not truncated: see emptying_open.)
  Fd out{kernel::emptying_open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)};
  if (out.fd < 0) return Status(FLT_ERR_CREATE, "cannot create " + quoted(file) + ": " + errno_text(errno));
  const std::vector<uint8_t> head = header_and_colormap(plan, width, height);
  if (!write_all(out.fd, head.data(), head.size())) return write_failure(file);
  uint64_t encoded = 0;
  Status written = write_rows(file, out.fd, plan, height, fetch, &encoded);
  if (!written.ok()) return written;
  // ras_length: the encoded size, saturated where 32 bits cannot hold it.
  uint8_t length[4];
  sunras::put_word(length, encoded > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(encoded));
  if (pwrite(out.fd, length, sizeof length, sunras::kLengthOffset) != static_cast<ssize_t>(sizeof length))
    return write_failure(file);
  const int fd = out.fd;
  out.fd = -1;
  if (close(fd) != 0) return write_failure(file);
  return Status();
}

}  // namespace detail
}  // namespace tsraster
