// SPDX-License-Identifier: MIT
#include "tools/tsras/ras_io.h"

#include <string.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace tsras_tool {

// Connects Sun Raster files, read and written by a loaded module that works through callbacks,
// with the tool's sources and sinks. Reading can push each row into a sink as the module delivers
// it, and writing pulls rows from a source whenever the module asks. Where the consumer wants to
// pull while reading, a stream runs the load on a worker thread and passes rows through a small
// ring of buffers under one mutex. The image must be described before any row is converted, which
// happens on the first row or, without rows, after the load.
Status read_ras(const tsras::Module& module, const std::string& path, const ConvertOptions& options, Sink* sink) {
  RasInput input;
  bool begun = false;
  const tsras::RowHandler handler = [&](const tsras::Image& image, const tsras::Row& row) -> Status {
    // The image's layout is first known here, so the plan is made and the sink begun with the
    // first row, once.
    if (!begun) {
      input = plan_ras_input(image, options);
      Status status = sink->begin(input.shape);
      if (!status.ok()) return status;
      begun = true;
    }
    return sink->write_row(input.pipeline.run(row.data));
  };
  Result<tsras::Image> loaded = module.load(path, handler);
  if (!loaded.ok()) return loaded.status();
  if (!begun) {
    // No rows: the description comes with the load's result.
    input = plan_ras_input(loaded.value(), options);
    Status status = sink->begin(input.shape);
    if (!status.ok()) return status;
  }
  return sink->finish();
}

Status write_ras(const tsras::Module& module, const std::string& path, Source* source, const ConvertOptions& options) {
  Result<RasPlan> planned = plan_ras(source->shape(), options);
  if (!planned.ok()) return planned.status();
  RasPlan& plan = planned.value();
  tsras::SaveImage image;
  // plan_ras has already refused sizes above kMaxDimension; the limit here keeps the cast within
  // int32_t.
  image.width = static_cast<int32_t>(source->shape().width > 0x7FFFFFFFu ? 0x7FFFFFFFu : source->shape().width);
  image.height = static_cast<int32_t>(source->shape().height > 0x7FFFFFFFu ? 0x7FFFFFFFu : source->shape().height);
  image.depth = plan.depth;
  image.palette = plan.colormap;
  // The row number is ignored, because a source hands out its rows in sequence. This relies on the
  // module asking for each row once and in order.
  const tsras::RowProducer producer = [&](int32_t, uint8_t* buffer, size_t size) -> Status {
    const uint8_t* row = nullptr;
    Status status = source->next_row(&row);
    if (!status.ok()) return status;
    plan.pipeline.run_into(row, buffer, size);
    return Status();
  };
  return module.save(path, image, producer);
}

namespace {

// A ring of kSlots rows between the worker, which fills at head_ + count_, and one consumer, which
// takes from head_. Both wait on the same condition variable and recheck their own condition, so
// each change of shared state notifies all.
class RasStream final : public Source {
 public:
  RasStream(tsras::Module module, std::string path, ConvertOptions options)
      : module_(std::move(module)), path_(std::move(path)), options_(options) {}

  ~RasStream() override {
    {
      // Set under the lock so that a worker about to wait cannot miss it.
      std::lock_guard<std::mutex> lock(mutex_);
      cancel_ = true;
    }
    changed_.notify_all();
    // The worker uses this object's members, so it has to end before they are destroyed.
    if (worker_.joinable()) worker_.join();
  }

  // Returns once the shape is known or the load is over. An error after the description does not
  // show here but in a later next_row.
  Status start() {
    worker_ = std::thread([this] { run(); });
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return described_ || done_; });
    if (!described_) return load_status_;
    return Status();
  }

  // The returned row stays valid until the next call, because its slot is given back just then.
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
    // Queued rows are delivered before a load error is reported.
    if (count_ == 0) {
      if (!load_status_.ok()) return load_status_;
      return Status(FLT_ERR_READ, "the load delivered fewer rows than the header names");
    }
    holding_ = true;
    *row = slots_[head_].data();
    return Status();
  }

 private:
  static constexpr size_t kSlots = 8;

  // Called on the worker thread for each row the module delivers.
  Status take_row(const tsras::Image& image, const tsras::Row& row) {
    // Read without the lock, which is fine because this same thread is the one that sets it.
    if (!described_) describe(image);
    const uint8_t* converted = pipeline_.run(row.data);
    std::unique_lock<std::mutex> lock(mutex_);
    // A row the consumer still holds is part of count_, so its slot is not overwritten.
    changed_.wait(lock, [this] { return count_ < kSlots || cancel_; });
    if (cancel_) return Status(tsras::kErrHandler, "cancelled");
    // With head_ 6 and count_ 3 the free slot is (6 + 3) % 8 = 1.
    memcpy(slots_[(head_ + count_) % kSlots].data(), converted, spec_.row_bytes());
    ++count_;
    changed_.notify_all();
    return Status();
  }

  void describe(const tsras::Image& image) {
    RasInput input = plan_ras_input(image, options_);
    pipeline_ = std::move(input.pipeline);
    std::lock_guard<std::mutex> lock(mutex_);
    spec_ = std::move(input.shape);
    // The slots get their size before described_ lets anyone use them.
    for (auto& slot : slots_) slot.assign(spec_.row_bytes() + 16, 0);
    described_ = true;
    changed_.notify_all();
  }

  void run() {
    const tsras::RowHandler handler = [this](const tsras::Image& image, const tsras::Row& row) {
      return take_row(image, row);
    };
    Result<tsras::Image> loaded = module_.load(path_, handler);
    // An image without rows is described from the load's result, or start() would take it for a
    // failure.
    if (loaded.ok() && !described_) describe(loaded.value());
    std::lock_guard<std::mutex> lock(mutex_);
    // Stored under the same lock as done_, so whoever sees done_ also sees the final status.
    load_status_ = loaded.ok() ? Status() : loaded.status();
    done_ = true;
    changed_.notify_all();
  }

  tsras::Module module_;
  std::string path_;
  ConvertOptions options_;
  std::thread worker_;
  RowPipeline pipeline_;  // worker thread only

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<uint8_t> slots_[kSlots];
  size_t head_ = 0;
  size_t count_ = 0;
  bool holding_ = false;
  bool described_ = false;
  bool done_ = false;
  bool cancel_ = false;
  Status load_status_;
};

}  // namespace

Result<std::unique_ptr<Source>> open_ras_stream(const tsras::Module& module, const std::string& path,
                                                const ConvertOptions& options) {
  auto stream = std::make_unique<RasStream>(module, path, options);
  Status status = stream->start();
  // Returning here destroys the stream, which joins its worker.
  if (!status.ok()) return status;
  return std::unique_ptr<Source>(std::move(stream));
}

}  // namespace tsras_tool
