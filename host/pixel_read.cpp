// SPDX-License-Identifier: MIT
// Reads of the pixel API over load: the file is measured first (so a header
// that promises more rows than the file holds costs nothing), then each loaded
// row is converted to the caller's format.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <new>

#include <tsraster/host.h>
#include <tsraster/sunras.h>
#include "host/arguments.h"
#include "host/damaged_rows.h"
#include "host/file_text.h"
#include "host/file_watch.h"
#include "host/guarded.h"
#include "host/posix_io.h"
#include "host/ras_plan.h"

namespace tsraster {
namespace {

using detail::errno_text;
using detail::quoted;

// The description and the two row plans of a read, made from the first row's
// Image: the module's rows to the stored layout, then to the caller's format.
struct ReadPlan {
  PixelInfo info;
  pixels::RowPipeline input;
  pixels::RowPipeline format;
  bool convert = false;
  bool ready = false;

  Status begin(const Image& image, const ReadOptions& options, bool pad_as_alpha) {
    detail::RasInput stored = detail::plan_ras_input(image, pad_as_alpha);
    input = std::move(stored.pipeline);
    if (options.format) {
      Result<pixels::RowPipeline> planned = detail::plan_format(stored.layout, *options.format, &info.layout);
      if (!planned.ok()) return planned.status();
      format = std::move(planned.value());
      convert = true;
    } else {
      info.layout = std::move(stored.layout);
    }
    info.depth = image.depth;
    ready = true;
    return Status();
  }

  const uint8_t* run(const uint8_t* row) {
    const uint8_t* stored = input.run(row);
    return convert ? format.run(stored) : stored;
  }
};

// The palette of a file whose equal-rgb colormap the file cuts short: the
// bytes there are, missing ones 0, read as the loader reads a whole one (n =
// length / 3 entries a plane, the first 256 kept).
Result<std::vector<Rgb>> read_cut_colormap(const std::string& file, const FileMeasure& measure) {
  const detail::Fd in{::open(file.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) return Status(FLT_ERR_OPEN, "cannot open " + quoted(file) + ": " + errno_text(errno));
  // colormap_present < map_length <= 65535. The bytes a failing read leaves
  // unread stay 0, as those past the file's end do.
  std::vector<uint8_t> map(measure.map_length, 0);
  detail::read_at(in.fd, map.data(), static_cast<size_t>(measure.colormap_present), sunras::kHeaderSize);
  return detail::cut_colormap_palette(map.data(), map.size(), measure.map_length);
}

// The structure of the file a read reads, refused when the module would read
// another image, when the file is cut short (unless the caller allows it) or
// when palette indices are asked of a depth that has none.
Result<FileMeasure> measure_for_read(const std::string& file, const ReadOptions& options) {
  Result<FileMeasure> measured = options.measure != nullptr ? Result<FileMeasure>(*options.measure) : measure_file(file);
  if (!measured.ok()) return measured;
  const FileMeasure& measure = measured.value();
  // What no read gets past: no Sun Raster file, a header cut short, a
  // header word too wide for the module (it would deliver another image), a
  // depth it does not load; then data cut short, unless it is allowed.
  for (const Problem& problem : measure.problems()) {
    switch (problem.kind) {
      case Problem::Kind::NotSunRaster:
      case Problem::Kind::HeaderShort:
      case Problem::Kind::FieldTooWide:
      case Problem::Kind::DepthUnsupported: return detail::problem_status(file, problem);
      default: break;
    }
  }
  const std::string damage = measure.damage();
  if (!damage.empty() && !options.allow_truncated) return Status(FLT_ERR_READ, detail::about(file, damage));
  if (options.format == PixelFormat::Index8 && measure.depth_supported && measure.depth > 8)
    return Status(kErrArgument, detail::about(file, "palette indices asked for, but a " + std::to_string(measure.depth) +
                                                        "-bit file has no palette"));
  return measured;
}

// Whether a read keeps the pad byte of a 32-bit file as alpha: as the
// caller says, or, left to the file, when its pad bytes hold alpha and the
// rows' format can show it (Rgb8 and Gray8 cannot: the file is not read).
Result<bool> keeps_pad(const std::string& file, const ReadOptions& options, const FileMeasure& measure) {
  switch (options.pad_byte) {
    case PadByte::Alpha: return true;
    case PadByte::Drop: return false;
    case PadByte::Auto: break;
  }
  if (measure.depth != 32 || options.format == PixelFormat::Rgb8 || options.format == PixelFormat::Gray8) return false;
  return pad_holds_alpha(file, &measure);
}

// A read's rows on their way to the caller's handler, converted by the plan;
// rows the file is missing go as zeros.
struct RowDelivery {
  const std::string& file;
  const FileMeasure& measure;
  const ReadOptions& options;
  const PixelRowHandler& handler;
  bool pad_as_alpha = false;
  std::string damage;
  uint32_t present = 0;  // rows from here on are missing from the file
  ReadPlan plan;
  std::vector<uint8_t> zeros;

  RowDelivery(const std::string& f, const FileMeasure& m, const ReadOptions& o, const PixelRowHandler& h, bool pad)
      : file(f), measure(m), options(o), handler(h), pad_as_alpha(pad), damage(m.damage()),
        present(damage.empty() ? m.height : m.rows_complete) {}

  // Plans the read from its first Image, and says what the file is missing;
  // refuses to fill in more zero rows than options.max_output allows.
  Status begin(const Image& image) {
    Status begun = plan.begin(image, options, pad_as_alpha);
    if (!begun.ok()) return begun;
    if (present < measure.height) {
      Status bounded = check_fill(damage, measure.height - present, measure.height, plan.info.layout.row_bytes(),
                                  options.max_output);
      if (!bounded.ok()) return Status(bounded.code(), detail::about(file, bounded.message()));
    }
    plan.info.byte_run = measure.byte_run;
    plan.info.rows_missing = measure.height - present;
    plan.info.damage = damage;
    return Status();
  }

  Status deliver(const uint8_t* row, uint32_t y) {
    if (y >= present) {
      if (zeros.empty()) zeros.assign(plan.info.layout.row_bytes() + 1, 0);
      return handler(plan.info, zeros.data(), y);
    }
    return handler(plan.info, plan.run(row), y);
  }
};

// The loader stops in a cut colormap: no row is there. The image is its
// header's, every row missing, with the colours the file holds.
Result<PixelInfo> read_cut_colormap_file(const std::string& file, RowDelivery& rows) {
  Result<std::vector<Rgb>> palette = read_cut_colormap(file, rows.measure);
  if (!palette.ok()) return palette.status();
  Status begun = rows.begin(detail::header_image(rows.measure, std::move(palette.value())));
  if (!begun.ok()) return begun;
  for (uint32_t y = 0; y < rows.measure.height; ++y) {
    Status status = rows.deliver(nullptr, y);
    if (!status.ok()) return status;
  }
  return rows.plan.info;
}

}  // namespace

Result<PixelInfo> Module::read_rows(const std::string& file, const ReadOptions& options,
                                    const PixelRowHandler& handler) const {
  if (library_ == nullptr) return detail::moved_from();
  try {
    Status valid = detail::check_read(options, handler);
    if (!valid.ok()) return valid;
    // Watched from before it is measured: rows read from a file that is not
    // the one measured are not reported as its image.
    const detail::FileWatch watch(file);
    Result<FileMeasure> measured = measure_for_read(file, options);
    if (!measured.ok()) return measured.status();
    // Decided before the load: the first row's handler already gets the layout.
    Result<bool> pad = keeps_pad(file, options, measured.value());
    if (!pad.ok()) return pad.status();
    RowDelivery delivery(file, measured.value(), options, handler, pad.value());
    // Success, or a refusal of the module's, are checked; a handler's own
    // failure is the caller's and goes back as it is.
    const auto unchanged = [&](Result<PixelInfo> read) -> Result<PixelInfo> {
      const int32_t code = read.status().code();
      if (!read.ok() && code != FLT_ERR_READ && code != FLT_ERR_FORMAT && code != FLT_ERR_BITS_PER_PIXEL &&
          code != FLT_FAILURE)
        return read;
      Status changed = watch.changed(measured->file_size);
      if (!changed.ok()) return changed;
      return read;
    };
    if (measured->colormap_short()) return unchanged(read_cut_colormap_file(file, delivery));

    const bool repad = measured->pad_disputed();
    detail::PaddedRows padded(static_cast<size_t>(measured->row_bytes));
    uint32_t next = 0;  // the next padded row
    const auto deliver_padded = [&](const uint8_t* row) { return delivery.deliver(row, next++); };
    const RowHandler rows = [&](const Image& image, const Row& row) -> Status {
      if (!delivery.plan.ready) {
        Status begun = delivery.begin(image);
        if (!begun.ok()) return begun;
      }
      if (repad) return padded.take(row.data, deliver_padded);
      return delivery.deliver(row.data, static_cast<uint32_t>(row.index));
    };
    Result<Image> loaded = load(file, rows);
    if (!loaded.ok()) return unchanged(loaded.status());
    // When no row came, the plan is made from the Image the load returns.
    if (!delivery.plan.ready) {
      Status begun = delivery.begin(loaded.value());
      if (!begun.ok()) return begun;
    }
    // The padded rows the stream did not reach, as zeros.
    while (repad && next < measured->height) {
      Status status = delivery.deliver(nullptr, next++);
      if (!status.ok()) return status;
    }
    return unchanged(std::move(delivery.plan.info));
  } catch (const std::bad_alloc&) {
    return detail::no_memory();
  } catch (const std::exception& e) {
    return Status(kErrHandler, std::string("row handler failed: ") + e.what());
  } catch (...) {
    // The handler threw on a path the load's callback does not cover (a cut
    // colormap's rows are delivered here).
    return detail::handler_threw();
  }
}

Result<PixelImage> Module::read(const std::string& file, const ReadOptions& options) const {
  if (library_ == nullptr) return detail::moved_from();
  return detail::guarded([&]() -> Result<PixelImage> {
    PixelImage image;
    size_t row_bytes = 0;
    const PixelRowHandler keep = [&](const PixelInfo& info, const uint8_t* row, uint32_t y) {
      if (y == 0) {
        row_bytes = info.layout.row_bytes();
        image.data.resize(row_bytes * info.layout.height);
      }
      memcpy(image.data.data() + size_t{y} * row_bytes, row, row_bytes);
      return Status();
    };
    Result<PixelInfo> info = read_rows(file, options, keep);
    if (!info.ok()) return info.status();
    image.info = std::move(info.value());
    return image;
  });
}

}  // namespace tsraster
