// SPDX-License-Identifier: MIT
// Writes of the pixel API over save: the depth and colormap are planned,
// narrowed indices checked row by row, and the rows either handed to the
// module's saver or encoded here (byte_run_file.h).
#include <algorithm>
#include <new>

#include <tsraster/host.h>
#include <tsraster/sunras.h>
#include "host/arguments.h"
#include "host/byte_run_file.h"
#include "host/file_text.h"
#include "host/guarded.h"
#include "host/ras_plan.h"

namespace tsraster {
namespace {

using pixels::Kind;
using pixels::Layout;

// write_rows() with a byte-run file's rows encoded on `workers` threads
// (-1: the writer's choice, ByteRunBands).
Status write_rows_with(const Module& module, const std::string& file, const Layout& layout,
                       const WriteOptions& options, const PixelRowSource& source, int workers) {
  try {
    Status valid = detail::check_write_rows(layout, options, source);
    if (!valid.ok()) return valid;
    Result<detail::RasOutput> planned = detail::plan_ras_output(layout, options.depth);
    if (!planned.ok()) return planned.status();
    detail::RasOutput& plan = planned.value();

    // Pixel bytes of row y into `out`: checked, then converted.
    const auto fetch = [&](uint32_t y, uint8_t* out) -> Status {
      const uint8_t* row = nullptr;
      Status status = source(y, &row);
      if (!status.ok()) return status;
      if (row == nullptr) return Status(kErrHandler, "the row source gave no row " + std::to_string(y));
      const std::optional<std::string> lost = detail::lost_pixel(plan, layout, row, y);
      if (lost) return Status(kErrArgument, detail::about(file, *lost));
      plan.pipeline.run_into(row, out, plan.row_bytes);
      return Status();
    };

    if (options.byte_run) {
      detail::ByteRunBands bands;
      bands.workers = workers;
      return detail::write_byte_run(file, plan, layout.width, layout.height, fetch, bands);
    }
    SaveImage image;
    image.width = static_cast<int32_t>(layout.width);
    image.height = static_cast<int32_t>(layout.height);
    image.depth = plan.depth;
    image.palette = plan.colormap;
    return module.save(file, image, [&](int32_t row, uint8_t* buffer, size_t) { return fetch(static_cast<uint32_t>(row), buffer); });
  } catch (const std::bad_alloc&) {
    return detail::no_memory();
  } catch (const std::exception& e) {
    return Status(kErrHandler, std::string("row source failed: ") + e.what());
  } catch (...) {
    // The source threw on a path the save's callback does not cover (byte-run
    // rows are fetched here).
    return detail::handler_threw();
  }
}

}  // namespace

Result<WritePlan> plan_write(const Layout& layout, const WriteOptions& options) {
  return detail::guarded([&]() -> Result<WritePlan> {
    Status valid = detail::check_write(layout, options);
    if (!valid.ok()) return valid;
    Result<detail::RasOutput> planned = detail::plan_ras_output(layout, options.depth);
    if (!planned.ok()) return planned.status();
    WritePlan plan;
    plan.depth = planned->depth;
    plan.colormap = planned->colormap;
    return plan;
  });
}

Status Module::write_rows(const std::string& file, const Layout& layout, const WriteOptions& options,
                          const PixelRowSource& source) const {
  if (library_ == nullptr) return detail::moved_from();
  return write_rows_with(*this, file, layout, options, source, detail::ByteRunBands().workers);
}

Status Module::write_rows(const std::string& file, const Layout& layout, const WriteOptions& options,
                          const PixelRowSource& source, unsigned encode_threads) const {
  if (library_ == nullptr) return detail::moved_from();
  return write_rows_with(*this, file, layout, options, source,
                         static_cast<int>(std::min(encode_threads, detail::kMostByteRunWorkers)));
}

Status Module::write(const std::string& file, const Layout& layout, const uint8_t* data,
                     const WriteOptions& options) const {
  if (library_ == nullptr) return detail::moved_from();
  return detail::guarded([&]() -> Status {
    Status valid = detail::check_write_data(layout, options, data);
    if (!valid.ok()) return valid;
    // An image without pixels may come without a buffer; its rows still need
    // a pointer.
    static const uint8_t kNoPixels = 0;
    if (data == nullptr) data = &kNoPixels;
    const size_t row_bytes = layout.row_bytes();
    Layout written = layout;
    // Indices past the palette read as black: say so, so that the depth is
    // chosen for them too.
    if (written.kind == Kind::Palette && written.indices_bounded && written.bits <= 8 &&
        written.palette.size() < (size_t{1} << written.bits)) {
      const uint32_t size = static_cast<uint32_t>(written.palette.size());
      for (uint32_t y = 0; y < written.height && written.indices_bounded; ++y) {
        if (detail::first_index_at_least(data + size_t{y} * row_bytes, written.width, written.bits, size))
          written.indices_bounded = false;
      }
    }
    return write_rows(file, written, options, [&](uint32_t y, const uint8_t** row) {
      *row = data + size_t{y} * row_bytes;
      return Status();
    });
  });
}

}  // namespace tsraster
