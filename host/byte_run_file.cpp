// SPDX-License-Identifier: MIT
// Byte-run (type 2) files written here over POSIX I/O, each row encoded on
// its own (in bands on worker threads where there are CPUs for them), since
// the module's saver writes plain rows only.
#include "host/byte_run_file.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <tsraster/sunras.h>
#include "host/byte_run_encode.h"
#include "host/file_text.h"
#include "host/posix_io.h"
#include "kernel/posix/emptying_open.h"
#include "pixels/cpus.h"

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
Status write_rows_here(const std::string& file, int fd, size_t padded, uint32_t height, const RowFetch& fetch,
                       EncodeRowFn encode, uint64_t* encoded) {
  // The pad byte stays zero: rows are converted into the bytes before it.
  std::vector<uint8_t> row(padded + 1, 0);
  constexpr size_t kChunk = 64 * 1024;
  std::vector<uint8_t> pending(kChunk + static_cast<size_t>(sunras::max_encoded_bytes(padded)));
  size_t filled = 0;
  for (uint32_t y = 0; y < height; ++y) {
    Status status = fetch(y, row.data());
    if (!status.ok()) return status;
    const size_t bytes = encode(row.data(), padded, pending.data() + filled);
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

// Rows encoded in bands on worker threads while the calling thread fetches
// the next bands' rows (`fetch` is only ever called there, in order). The
// worker that encoded a band writes it when the band before it is written,
// so the file gets the bands in order; every row is encoded on its own, so
// the bytes are those of write_rows_here.
class BandWriter {
 public:
  BandWriter(const std::string& file, int fd, size_t padded, size_t rows_per_band, EncodeRowFn encode)
      : file_(file), fd_(fd), padded_(padded), rows_per_band_(rows_per_band), encode_(encode) {}
  ~BandWriter() { stop(); }
  BandWriter(const BandWriter&) = delete;
  BandWriter& operator=(const BandWriter&) = delete;

  // Starts up to `workers` threads; false when none could be had.
  bool start(unsigned workers) {
    // One band for each worker, and one being fetched, and one waiting.
    bands_.resize(size_t{workers} + 2);
    try {
      for (unsigned t = 0; t < workers; ++t) workers_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
    }
    return !workers_.empty();
  }

  Status write(uint32_t height, const RowFetch& fetch, uint64_t* encoded) {
    for (uint32_t y = 0; y < height;) {
      {
        // The slot of the band `bands_.size()` before, once that is written.
        std::unique_lock<std::mutex> lock(mutex_);
        written_one_.wait(lock, [&] { return stopping_ || submitted_ - written_ < bands_.size(); });
        if (stopping_) return failure_;
      }
      Band& band = bands_[submitted_ % bands_.size()];
      if (band.rows.empty()) {
        // Zeros: the pad bytes stay so, rows are converted into the bytes before them.
        band.rows.assign(padded_ * rows_per_band_ + 1, 0);
        band.out.reset(new uint8_t[static_cast<size_t>(sunras::max_encoded_bytes(padded_)) * rows_per_band_]);
      }
      band.count = std::min<size_t>(rows_per_band_, height - y);
      for (size_t r = 0; r < band.count; ++r, ++y) {
        Status status = fetch(y, band.rows.data() + r * padded_);
        if (!status.ok()) return status;
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        band.order = submitted_++;
        queue_.push_back(&band);
      }
      work_ready_.notify_one();
    }
    std::unique_lock<std::mutex> lock(mutex_);
    written_one_.wait(lock, [&] { return stopping_ || written_ == submitted_; });
    *encoded = encoded_;
    return failure_;
  }

 private:
  struct Band {
    std::vector<uint8_t> rows;       // `count` padded rows
    std::unique_ptr<uint8_t[]> out;  // their packets
    size_t count = 0;
    size_t order = 0;  // its place in the file, counted in bands
  };

  void work() {
    for (;;) {
      Band* band = nullptr;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        work_ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        band = queue_.front();
        queue_.pop_front();
      }
      size_t size = 0;
      for (size_t r = 0; r < band->count; ++r) size += encode_(band->rows.data() + r * padded_, padded_, band->out.get() + size);
      {
        std::unique_lock<std::mutex> lock(mutex_);
        written_one_.wait(lock, [&] { return stopping_ || written_ == band->order; });
        if (stopping_) return;
      }
      // This band's turn: no other thread writes until written_ moves on.
      const bool ok = write_all(fd_, band->out.get(), size);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (ok) {
          encoded_ += size;
          ++written_;
        } else {
          failure_ = write_failure(file_);
          stopping_ = true;
        }
      }
      written_one_.notify_all();
      if (!ok) work_ready_.notify_all();
    }
  }

  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    work_ready_.notify_all();
    written_one_.notify_all();
    for (std::thread& worker : workers_) worker.join();
    workers_.clear();
  }

  const std::string& file_;
  const int fd_;
  const size_t padded_, rows_per_band_;
  const EncodeRowFn encode_;
  std::vector<Band> bands_;
  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable work_ready_, written_one_;
  // Guarded by mutex_: bands given to the workers, bands written, and what
  // was written, or the failure that stopped the writing.
  std::deque<Band*> queue_;
  size_t submitted_ = 0, written_ = 0;
  uint64_t encoded_ = 0;
  Status failure_;
  bool stopping_ = false;
};

// The rows, encoded: on worker threads where `bands` and the CPUs allow and
// the image has enough bands, else here.
Status write_rows(const std::string& file, int fd, const RasOutput& plan, uint32_t height, const RowFetch& fetch,
                  const ByteRunBands& bands, uint64_t* encoded) {
  // width <= 65535: a padded row is at most 262140 bytes, encoded 524280.
  const size_t padded = static_cast<size_t>(sunras::round_even(plan.row_bytes));
  *encoded = 0;
  const size_t rows_per_band = std::max<size_t>(1, bands.bytes / std::max<size_t>(padded, 1));
  const unsigned workers = bands.workers >= 0 ? static_cast<unsigned>(bands.workers)
                                              : std::min(pixels::usable_cpus() - 1, kMostByteRunWorkers);
  if (workers > 0 && padded != 0 && height > rows_per_band && height / rows_per_band >= bands.least) {
    BandWriter writer(file, fd, padded, rows_per_band, bands.encode);
    if (writer.start(workers)) return writer.write(height, fetch, encoded);
  }
  return write_rows_here(file, fd, padded, height, fetch, bands.encode, encoded);
}

}  // namespace

// Writes a type 2 file: the header (ras_length rewritten at the end with the
// encoded size), the colormap, then each row encoded on its own with its pad
// byte. `fetch` fills a row's pixel bytes.
Status write_byte_run(const std::string& file, const RasOutput& plan, uint32_t width, uint32_t height,
                      const RowFetch& fetch, const ByteRunBands& bands) {
  // (An empty file, as an unnamed output is, is not truncated: see emptying_open.)
  Fd out{kernel::emptying_open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)};
  if (out.fd < 0) return Status(FLT_ERR_CREATE, "cannot create " + quoted(file) + ": " + errno_text(errno));
  const std::vector<uint8_t> head = header_and_colormap(plan, width, height);
  if (!write_all(out.fd, head.data(), head.size())) return write_failure(file);
  uint64_t encoded = 0;
  Status written = write_rows(file, out.fd, plan, height, fetch, bands, &encoded);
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
