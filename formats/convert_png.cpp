// SPDX-License-Identifier: MIT
#include "formats/convert_png.h"

#include "formats/png_parallel.h"
#include "formats/ras_io.h"

namespace tsras_tool {
namespace {

// `sink`, asking `between_rows` before each row.
class PolledSink final : public Sink {
 public:
  // Neither argument is owned or copied: both must outlive this object, as they do in ras_to_png.
  PolledSink(Sink* sink, const BetweenRows& between_rows) : sink_(sink), between_rows_(between_rows) {}
  Status begin(const Layout& layout) override { return sink_->begin(layout); }
  Status write_row(const uint8_t* row) override {
    // On failure the row is not passed on, and the callback's status becomes the result of
    // write_row.
    Status status = between_rows_();
    return status.ok() ? sink_->write_row(row) : status;
  }
  Status finish() override { return sink_->finish(); }

 private:
  Sink* sink_;
  const BetweenRows& between_rows_;
};

}  // namespace

Result<tsraster::PixelInfo> ras_to_png(const tsraster::Module& module, const std::string& source, const std::string& target,
                                    const ConvertOptions& options, const BetweenRows& between_rows) {
  OutputFile out;
  Status status = out.open(target, OutputFile::Writer::Stream, options.existing);
  if (!status.ok()) return status;
  std::unique_ptr<Sink> sink = make_png_output(&out, options);
  PolledSink polled(sink.get(), between_rows);
  tsraster::PixelInfo info;
  // An empty std::function throws when called, so the polling wrapper is used only when there is a
  // callback.
  status = read_ras(module, source, options, between_rows ? &polled : sink.get(), &info);
  // Returning without commit() leaves the cleanup to the destructor of `out`, which discards any
  // temporary file.
  if (!status.ok()) return out.failed(status);
  status = out.commit();
  if (!status.ok()) return status;
  return info;
}

}  // namespace tsras_tool
