// SPDX-License-Identifier: MIT
// The pixel API over load and save: reads measure the file first (so a header
// that promises more rows than the file holds costs nothing), then convert
// each loaded row; writes plan the depth, check narrowed indices row by row,
// and either hand rows to the module's saver or encode them here.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <new>

#include <tsraster/host.h>
#include <tsraster/sunras.h>
#include "host/ras_plan.h"

namespace tsras {
namespace {

using pixels::Layout;
using pixels::Kind;

std::string quoted(const std::string& file) { return "'" + file + "'"; }

std::string errno_text(int error) { return error != 0 ? strerror(error) : "unknown error"; }

// ---- Reads -------------------------------------------------------------------

// The description and the two row plans of a read, made from the first row's
// Image: the module's rows to the stored layout, then to the caller's format.
struct ReadPlan {
  PixelInfo info;
  pixels::RowPipeline input;
  pixels::RowPipeline format;
  bool convert = false;
  bool ready = false;

  Status begin(const Image& image, const ReadOptions& options) {
    detail::RasInput stored = detail::plan_ras_input(image, options.pad_as_alpha);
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
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Status(FLT_ERR_OPEN, "cannot open " + quoted(file) + ": " + errno_text(errno));
  // colormap_present < map_length <= 65535.
  std::vector<uint8_t> map(measure.map_length, 0);
  size_t done = 0;
  while (done < measure.colormap_present) {
    const ssize_t got = pread(fd, map.data() + done, static_cast<size_t>(measure.colormap_present) - done,
                              static_cast<off_t>(sunras::kHeaderSize + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += static_cast<size_t>(got);
  }
  close(fd);
  const uint32_t n = measure.map_length / 3;
  std::vector<Rgb> palette(n < sunras::kMaxColors ? n : sunras::kMaxColors);
  for (size_t i = 0; i < palette.size(); ++i) palette[i] = Rgb{map[i], map[n + i], map[2 * size_t{n} + i]};
  return palette;
}

// ---- Byte-run files ------------------------------------------------------------

// A file descriptor closed on every way out.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

bool write_all(int fd, const uint8_t* bytes, size_t count) {
  while (count != 0) {
    const ssize_t put = ::write(fd, bytes, count);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    bytes += put;
    count -= static_cast<size_t>(put);
  }
  return true;
}

// Writes a type 2 file: the header (ras_length rewritten at the end with the
// encoded size), the colormap, then each row encoded on its own with its pad
// byte. `fetch` fills a row's pixel bytes.
template <class Fetch>
Status write_byte_run(const std::string& file, const detail::RasOutput& plan, uint32_t width, uint32_t height,
                      Fetch fetch) {
  Fd out{::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)};
  if (out.fd < 0) return Status(FLT_ERR_CREATE, "cannot create " + quoted(file) + ": " + errno_text(errno));
  const auto write_failure = [&file]() {
    return Status(FLT_ERR_WRITE, "cannot write " + quoted(file) + ": " + errno_text(errno));
  };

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
  // The header and colormap: 32 + 768 bytes at most.
  std::vector<uint8_t> head(sunras::kHeaderSize + 3 * n);
  sunras::fill_header(head.data(), fields);
  for (size_t i = 0; i < n; ++i) {
    head[sunras::kHeaderSize + i] = plan.colormap[i].red;
    head[sunras::kHeaderSize + n + i] = plan.colormap[i].green;
    head[sunras::kHeaderSize + 2 * n + i] = plan.colormap[i].blue;
  }
  if (!write_all(out.fd, head.data(), head.size())) return write_failure();

  // width <= 65535: a padded row is at most 262140 bytes, encoded 524280.
  const size_t padded = static_cast<size_t>(sunras::round_even(plan.row_bytes));
  // The pad byte stays zero: rows are converted into the bytes before it.
  std::vector<uint8_t> row(padded + 1, 0);
  constexpr size_t kChunk = 64 * 1024;
  std::vector<uint8_t> pending(kChunk + static_cast<size_t>(sunras::max_encoded_bytes(padded)));
  size_t filled = 0;
  uint64_t encoded = 0;
  for (uint32_t y = 0; y < height; ++y) {
    Status status = fetch(y, row.data());
    if (!status.ok()) return status;
    const size_t bytes = sunras::encode_row(row.data(), padded, pending.data() + filled);
    filled += bytes;
    encoded += bytes;
    if (filled >= kChunk) {
      if (!write_all(out.fd, pending.data(), filled)) return write_failure();
      filled = 0;
    }
  }
  if (!write_all(out.fd, pending.data(), filled)) return write_failure();
  // ras_length: the encoded size, saturated where 32 bits cannot hold it.
  uint8_t length[4];
  sunras::put_word(length, encoded > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(encoded));
  if (pwrite(out.fd, length, sizeof length, sunras::kLengthOffset) != static_cast<ssize_t>(sizeof length))
    return write_failure();
  const int fd = out.fd;
  out.fd = -1;
  if (close(fd) != 0) return write_failure();
  return Status();
}

Status check_dimensions(const Layout& layout) {
  if (layout.width > static_cast<uint32_t>(sunras::kMaxDimension))
    return Status(kErrArgument,
                  "width " + std::to_string(layout.width) + " does not fit a Sun Raster header (0 to 65535)");
  if (layout.height > static_cast<uint32_t>(sunras::kMaxDimension))
    return Status(kErrArgument,
                  "height " + std::to_string(layout.height) + " does not fit a Sun Raster header (0 to 65535)");
  if (layout.palette.size() > sunras::kMaxColors)
    return Status(kErrArgument, "palette of " + std::to_string(layout.palette.size()) + " entries (at most 256)");
  return Status();
}

}  // namespace

// ---- Formats -------------------------------------------------------------------

uint32_t bytes_per_pixel(PixelFormat format) {
  switch (format) {
    case PixelFormat::Gray8: return 1;
    case PixelFormat::GrayAlpha8: return 2;
    case PixelFormat::Rgb8: return 3;
    case PixelFormat::Rgba8: return 4;
    case PixelFormat::Index8: return 1;
  }
  return 1;
}

const char* format_name(PixelFormat format) {
  switch (format) {
    case PixelFormat::Gray8: return "gray8";
    case PixelFormat::GrayAlpha8: return "gray-alpha8";
    case PixelFormat::Rgb8: return "rgb8";
    case PixelFormat::Rgba8: return "rgba8";
    case PixelFormat::Index8: return "index8";
  }
  return "unknown";
}

Layout format_spec(PixelFormat format, uint32_t width, uint32_t height, std::vector<pixels::Rgba> palette) {
  Layout layout;
  layout.width = width;
  layout.height = height;
  layout.bits = 8;
  switch (format) {
    case PixelFormat::Gray8: layout.kind = Kind::Gray; break;
    case PixelFormat::GrayAlpha8: layout.kind = Kind::GrayAlpha; break;
    case PixelFormat::Rgb8: layout.kind = Kind::Rgb; break;
    case PixelFormat::Rgba8: layout.kind = Kind::Rgba; break;
    case PixelFormat::Index8:
      layout.kind = Kind::Palette;
      layout.palette = std::move(palette);
      break;
  }
  return layout;
}

Result<WritePlan> plan_write(const Layout& layout, const WriteOptions& options) {
  try {
    Status valid = check_dimensions(layout);
    if (!valid.ok()) return valid;
    Result<detail::RasOutput> planned = detail::plan_ras_output(layout, options.depth);
    if (!planned.ok()) return planned.status();
    WritePlan plan;
    plan.depth = planned->depth;
    plan.colormap = planned->colormap;
    return plan;
  } catch (const std::bad_alloc&) {
    return Status(FLT_ERR_NO_MEMORY, result_text(FLT_ERR_NO_MEMORY));
  }
}

// ---- Module: pixels ------------------------------------------------------------

Result<PixelInfo> Module::read_rows(const std::string& file, const ReadOptions& options,
                                    const PixelRowHandler& handler) const {
  try {
    Result<FileMeasure> measured = options.measure != nullptr ? Result<FileMeasure>(*options.measure) : measure_file(file);
    if (!measured.ok()) return measured.status();
    const FileMeasure& measure = measured.value();
    const std::string damage = measure.damage();
    if (!damage.empty() && !options.allow_truncated) return Status(FLT_ERR_READ, damage);
    if (options.format == PixelFormat::Index8 && measure.depth_supported && measure.depth > 8)
      return Status(kErrArgument,
                    "palette indices asked for, but a " + std::to_string(measure.depth) + "-bit file has no palette");
    // Rows from here on are missing from the file: they are delivered as zeros.
    const uint32_t present = damage.empty() ? measure.height : measure.rows_complete;

    ReadPlan plan;
    std::vector<uint8_t> zeros;
    const auto deliver = [&](const uint8_t* row, uint32_t y) -> Status {
      if (y >= present) {
        if (zeros.empty()) zeros.assign(plan.info.layout.row_bytes() + 1, 0);
        return handler(plan.info, zeros.data(), y);
      }
      return handler(plan.info, plan.run(row), y);
    };
    const auto describe_damage = [&]() {
      plan.info.byte_run = measure.encoded;
      plan.info.rows_missing = measure.height - present;
      plan.info.damage = damage;
    };

    if (measure.colormap_short()) {
      // The loader stops in the colormap: no row is there. The image is its
      // header's, every row missing, with the colours the file holds.
      Result<std::vector<Rgb>> palette = read_cut_colormap(file, measure);
      if (!palette.ok()) return palette.status();
      Image image;
      image.width = static_cast<int32_t>(measure.width);
      image.height = static_cast<int32_t>(measure.height);
      image.depth = static_cast<int32_t>(measure.depth);
      image.palette = std::move(palette.value());
      image.color_order = measure.type == sunras::RT_FORMAT_RGB ? BITMAP_COLOR_ORDER_RGB : BITMAP_COLOR_ORDER_BGR;
      image.row_bytes = static_cast<size_t>(measure.row_bytes);
      Status begun = plan.begin(image, options);
      if (!begun.ok()) return begun;
      describe_damage();
      for (uint32_t y = 0; y < measure.height; ++y) {
        Status status = deliver(nullptr, y);
        if (!status.ok()) return status;
      }
      return plan.info;
    }

    const RowHandler rows = [&](const Image& image, const Row& row) -> Status {
      if (!plan.ready) {
        Status begun = plan.begin(image, options);
        if (!begun.ok()) return begun;
        describe_damage();
      }
      return deliver(row.data, static_cast<uint32_t>(row.index));
    };
    Result<Image> loaded = load(file, rows);
    if (!loaded.ok()) return loaded.status();
    if (!plan.ready) {
      Status begun = plan.begin(loaded.value(), options);
      if (!begun.ok()) return begun;
      describe_damage();
    }
    return std::move(plan.info);
  } catch (const std::bad_alloc&) {
    return Status(FLT_ERR_NO_MEMORY, result_text(FLT_ERR_NO_MEMORY));
  } catch (const std::exception& e) {
    return Status(kErrHandler, std::string("row handler failed: ") + e.what());
  }
}

Result<PixelImage> Module::read(const std::string& file, const ReadOptions& options) const {
  try {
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
  } catch (const std::bad_alloc&) {
    return Status(FLT_ERR_NO_MEMORY, result_text(FLT_ERR_NO_MEMORY));
  }
}

Status Module::write_rows(const std::string& file, const Layout& layout, const WriteOptions& options,
                          const PixelRowSource& source) const {
  try {
    Status valid = check_dimensions(layout);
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
      if (plan.index_limit != 0) {
        const std::optional<detail::IndexHit> hit =
            detail::first_index_at_least(row, layout.width, plan.index_bits, plan.index_limit);
        if (hit)
          return Status(kErrArgument, "depth " + std::to_string(plan.depth) + " would lose information: pixel (" +
                                          std::to_string(hit->x) + ", " + std::to_string(y) + ") is index " +
                                          std::to_string(hit->index) + ", past the " +
                                          std::to_string(plan.index_limit) + " a " + std::to_string(plan.depth) +
                                          "-bit pixel holds");
      }
      plan.pipeline.run_into(row, out, plan.row_bytes);
      return Status();
    };

    if (options.byte_run) return write_byte_run(file, plan, layout.width, layout.height, fetch);
    SaveImage image;
    image.width = static_cast<int32_t>(layout.width);
    image.height = static_cast<int32_t>(layout.height);
    image.depth = plan.depth;
    image.palette = plan.colormap;
    return save(file, image, [&](int32_t row, uint8_t* buffer, size_t) { return fetch(static_cast<uint32_t>(row), buffer); });
  } catch (const std::bad_alloc&) {
    return Status(FLT_ERR_NO_MEMORY, result_text(FLT_ERR_NO_MEMORY));
  } catch (const std::exception& e) {
    return Status(kErrHandler, std::string("row source failed: ") + e.what());
  }
}

Status Module::write(const std::string& file, const Layout& layout, const uint8_t* data,
                     const WriteOptions& options) const {
  try {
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
  } catch (const std::bad_alloc&) {
    return Status(FLT_ERR_NO_MEMORY, result_text(FLT_ERR_NO_MEMORY));
  }
}

}  // namespace tsras
