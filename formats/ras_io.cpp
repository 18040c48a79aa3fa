// SPDX-License-Identifier: MIT
// Sun Raster through the host library's pixel API, rows in the layout they
// are stored in (palette indices stay packed), one row at a time.
#include "formats/ras_io.h"

#include <string.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "host/file_text.h"

namespace tsras_tool {

namespace {

tsraster::ReadOptions read_options(const ConvertOptions& options) {
  tsraster::ReadOptions read;  // rows as stored: the sinks plan their own output
  read.pad_byte = options.pad_byte;
  read.allow_truncated = options.allow_truncated;
  read.max_output = options.max_output;
  read.measure = options.measure;
  return read;
}

}  // namespace

Status read_ras(const tsraster::Module& module, const std::string& path, const ConvertOptions& options, Sink* sink,
                tsraster::PixelInfo* found) {
  bool begun = false;
  const tsraster::PixelRowHandler handler = [&](const tsraster::PixelInfo& info, const uint8_t* row, uint32_t) -> Status {
    if (!begun) {
      Status status = sink->begin(info.layout);
      if (!status.ok()) return status;
      begun = true;
    }
    return sink->write_row(row);
  };
  Result<tsraster::PixelInfo> read = module.read_rows(path, read_options(options), handler);
  if (!read.ok()) return read.status();
  if (found != nullptr) *found = read.value();
  if (!begun) {
    // No rows: the description comes with the read's result.
    Status status = sink->begin(read->layout);
    if (!status.ok()) return status;
  }
  return sink->finish();
}

Status write_ras(const tsraster::Module& module, const std::string& path, Source* source, const ConvertOptions& options) {
  tsraster::WriteOptions write;
  write.depth = options.depth;
  write.byte_run = options.byte_run;
  uint32_t fetched = 0;
  const tsraster::PixelRowSource rows = [&](uint32_t, const uint8_t** row) {
    ++fetched;
    return source->next_row(row);
  };
  Status status = options.encode_threads < 0
                      ? module.write_rows(path, source->layout(), write, rows)
                      : module.write_rows(path, source->layout(), write, rows,
                                          static_cast<unsigned>(options.encode_threads));
  // A pixel that the depth cannot hold is found when its row is written;
  // the output is only renamed into place on success. The pixel is the
  // input's: the message does not name the output.
  if (status.code() == tsraster::kErrArgument && fetched != 0)
    return Status(status.code(), tsraster::detail::unnamed(path, status.message()) + "; nothing was written");
  return status;
}

namespace {

class RasStream final : public Source {
 public:
  RasStream(tsraster::Module module, std::string path, ConvertOptions options)
      : module_(std::move(module)), path_(std::move(path)), options_(options) {}

  ~RasStream() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      cancel_ = true;
    }
    changed_.notify_all();
    if (worker_.joinable()) worker_.join();
  }

  Status start() {
    worker_ = std::thread([this] { run(); });
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return described_ || done_; });
    if (!described_) return load_status_;
    return Status();
  }

  Status next_row(const uint8_t** row) override {
    std::unique_lock<std::mutex> lock(mutex_);
    if (holding_) {
      // The caller is done with the row it got last: its slot is free again.
      head_ = (head_ + 1) % kSlots;
      --count_;
      holding_ = false;
      changed_.notify_all();
    }
    changed_.wait(lock, [this] { return count_ > 0 || done_; });
    if (count_ == 0) {
      if (!load_status_.ok()) return load_status_;
      return Status(FLT_ERR_READ, "the load delivered fewer rows than the header names");
    }
    // The last row goes out once the read has ended: a read that fails
    // after its rows (the file changed while it was read) fails the save.
    if (++given_ == layout_.height) {
      changed_.wait(lock, [this] { return done_; });
      if (!load_status_.ok()) return load_status_;
    }
    holding_ = true;
    *row = slots_[head_].data();
    return Status();
  }

 private:
  static constexpr size_t kSlots = 8;

  // Called on the worker thread for each row the library delivers.
  Status take_row(const tsraster::PixelInfo& info, const uint8_t* row) {
    if (!described_) describe(info);
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return count_ < kSlots || cancel_; });
    if (cancel_) return Status(tsraster::kErrHandler, "cancelled");
    memcpy(slots_[(head_ + count_) % kSlots].data(), row, layout_.row_bytes());
    ++count_;
    changed_.notify_all();
    return Status();
  }

  void describe(const tsraster::PixelInfo& info) {
    std::lock_guard<std::mutex> lock(mutex_);
    layout_ = info.layout;
    damage_ = info.damage;
    for (auto& slot : slots_) slot.assign(layout_.row_bytes() + 16, 0);
    described_ = true;
    changed_.notify_all();
  }

  void run() {
    const tsraster::PixelRowHandler handler = [this](const tsraster::PixelInfo& info, const uint8_t* row, uint32_t) {
      return take_row(info, row);
    };
    Result<tsraster::PixelInfo> loaded = module_.read_rows(path_, read_options(options_), handler);
    if (loaded.ok() && !described_) describe(loaded.value());
    std::lock_guard<std::mutex> lock(mutex_);
    load_status_ = loaded.ok() ? Status() : loaded.status();
    done_ = true;
    changed_.notify_all();
  }

  tsraster::Module module_;
  std::string path_;
  ConvertOptions options_;
  std::thread worker_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<uint8_t> slots_[kSlots];
  size_t head_ = 0;
  size_t count_ = 0;
  uint32_t given_ = 0;  // rows handed out
  bool holding_ = false;
  bool described_ = false;
  bool done_ = false;
  bool cancel_ = false;
  Status load_status_;
};

}  // namespace

Result<std::unique_ptr<Source>> open_ras_stream(const tsraster::Module& module, const std::string& path,
                                                const ConvertOptions& options) {
  auto stream = std::make_unique<RasStream>(module, path, options);
  Status status = stream->start();
  if (!status.ok()) return status;
  return std::unique_ptr<Source>(std::move(stream));
}

}  // namespace tsras_tool
