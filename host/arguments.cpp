// SPDX-License-Identifier: MIT
#include "host/arguments.h"

#include <string>

#include <tsraster/sunras.h>
#include "host/file_text.h"

namespace tsraster {
namespace detail {
namespace {

using pixels::Kind;
using pixels::Layout;

// Each check below builds its refusals here, so they all carry kErrArgument and differ only in
// their text.
Status refuse(const std::string& message) { return Status(kErrArgument, message); }

// The kind's name in messages, or nullptr for a value no Kind names.
const char* kind_name(Kind kind) {
  // A value cast into Kind from outside its enumerators matches no case and falls out of the
  // switch to nullptr, which check_layout tests for before it uses the name.
  switch (kind) {
    case Kind::Palette: return "palette";
    case Kind::Gray: return "gray";
    case Kind::GrayAlpha: return "gray-alpha";
    case Kind::Rgb: return "rgb";
    case Kind::Rgba: return "rgba";
  }
  return nullptr;
}

// The sample sizes a kind's rows can have, as a message lists them.
const char* sample_sizes(Kind kind) {
  switch (kind) {
    case Kind::Palette: return "1, 2, 4 or 8";
    case Kind::Gray: return "1, 2, 4, 8 or 16";
    default: return "8 or 16";
  }
}

// Must accept just what sample_sizes lists for the same kind, or a refusal would recommend a size
// that is refused again: 16 bits pass for gray but not for palette, 4 bits pass for gray but not
// for rgb.
bool sample_size_of(Kind kind, uint32_t bits) {
  switch (kind) {
    case Kind::Palette: return bits == 1 || bits == 2 || bits == 4 || bits == 8;
    case Kind::Gray: return bits == 1 || bits == 2 || bits == 4 || bits == 8 || bits == 16;
    default: return bits == 8 || bits == 16;
  }
}

std::string size_text(const Layout& layout) {
  return std::to_string(layout.width) + " x " + std::to_string(layout.height) + " pixels";
}

// An image of 0 x 5 has rows but no pixels, so check_write_data takes null for it while
// check_write_rows, which looks at the height alone, still wants a source.
bool has_pixels(const Layout& layout) { return layout.width != 0 && layout.height != 0; }

}  // namespace

// The first failing check decides the message. The kind has to be settled before the bits and the
// palette, since their messages append its name, which must not be null, and the size tests treat
// any unlisted kind as 8 or 16 bits.
Status check_layout(const Layout& layout) {
  const std::string limits = header_limits_text(layout.width, layout.height, layout.palette.size());
  if (!limits.empty()) return refuse(limits);
  const char* kind = kind_name(layout.kind);
  if (kind == nullptr)
    return refuse("layout kind " + std::to_string(static_cast<unsigned>(layout.kind)) +
                  " is not a pixel kind: use palette, gray, gray-alpha, rgb or rgba");
  if (!sample_size_of(layout.kind, layout.bits))
    return refuse("layout bits " + std::to_string(layout.bits) + " is not a sample size of " + kind + ": use " +
                  sample_sizes(layout.kind));
  // Other kinds return inside this branch, so indices_bounded is not looked at for them.
  if (layout.kind != Kind::Palette) {
    if (!layout.palette.empty())
      return refuse("layout palette of " + std::to_string(layout.palette.size()) +
                    " entries is for the palette kind only, not " + kind);
    return Status();
  }
  // A palette longer than 2^bits is kept: its entries past what an index
  // reaches are not written.
  if (layout.indices_bounded && layout.palette.empty() && has_pixels(layout))
    return refuse("layout indices_bounded is set, but the palette is empty: no index is below 0");
  return Status();
}

// An unset depth passes.
Status check_write_options(const WriteOptions& options) {
  if (options.depth && !sunras::supported_depth(*options.depth))
    return refuse("depth " + std::to_string(*options.depth) + " is not 1, 4, 8, 24 or 32");
  return Status();
}

// The options are looked at only once the layout has passed, so with both wrong the caller hears
// of the layout.
Status check_write(const Layout& layout, const WriteOptions& options) {
  Status status = check_layout(layout);
  if (status.ok()) status = check_write_options(options);
  return status;
}

Status check_write_rows(const Layout& layout, const WriteOptions& options, const PixelRowSource& source) {
  Status status = check_write(layout, options);
  if (status.ok() && !source && layout.height != 0)
    return refuse("write_rows source is empty for an image of " + size_text(layout));
  return status;
}

Status check_write_data(const Layout& layout, const WriteOptions& options, const uint8_t* data) {
  Status status = check_write(layout, options);
  if (status.ok() && data == nullptr && has_pixels(layout))
    return refuse("write data is null for an image of " + size_text(layout));
  return status;
}

Status check_save(const SaveImage& image, const RowProducer& producer) {
  const std::string limits = header_limits_text(image.width, image.height, image.palette.size());
  if (!limits.empty()) return refuse(limits);
  // Goes by height alone, as check_write_rows does: an image without rows may come without a
  // producer.
  if (!producer && image.height != 0)
    return refuse("save producer is empty for an image of " + std::to_string(image.width) + " x " +
                  std::to_string(image.height) + " pixels");
  return Status();
}

Status check_read(const ReadOptions& options, const PixelRowHandler& handler) {
  if (options.format) {
    // Compared as unsigned, a negative value would wrap to a large one and fail the same single
    // test against the upper bound.
    const auto format = static_cast<unsigned>(*options.format);
    if (format > static_cast<unsigned>(PixelFormat::Index8))
      return refuse("read options format " + std::to_string(format) +
                    " is not a pixel format: use gray8, gray-alpha8, rgb8, rgba8 or index8");
  }
  // Unlike the format, this field has no unset state and is tested on each call.
  const auto pad = static_cast<unsigned>(options.pad_byte);
  if (pad > static_cast<unsigned>(PadByte::Drop))
    return refuse("read options pad_byte " + std::to_string(pad) + " is not a pad byte choice: use auto, alpha or drop");
  // No image size is known here, so an empty handler is refused even if the image turns out to
  // have no rows.
  if (!handler) return refuse("read_rows handler is empty");
  return Status();
}

}  // namespace detail
}  // namespace tsraster
