// SPDX-License-Identifier: MIT
// The checks of what callers hand the host API, made once where each entry
// point begins (after the moved-from check): a field out of its range is
// refused with kErrArgument and a message naming it and its value, before
// any file is opened or created and before the pixel layer sees it.
#ifndef TSRASTER_HOST_ARGUMENTS_H
#define TSRASTER_HOST_ARGUMENTS_H

#include <stdint.h>

#include <tsraster/host.h>

namespace tsraster {
namespace detail {

// Width, height, kind, bits of the kind, palette size and use, and
// indices_bounded against the palette.
Status check_layout(const pixels::Layout& layout);
// The depth, when one is asked for.
Status check_write_options(const WriteOptions& options);
// check_layout and check_write_options, for plan_write.
Status check_write(const pixels::Layout& layout, const WriteOptions& options);
// check_write, and a source for an image with rows.
Status check_write_rows(const pixels::Layout& layout, const WriteOptions& options, const PixelRowSource& source);
// check_write, and pixels for an image that has any.
Status check_write_data(const pixels::Layout& layout, const WriteOptions& options, const uint8_t* data);
// Width, height, palette size, and a producer for an image with rows. The
// depth is left to the module, which refuses others than 1, 4, 8, 24 and 32
// before it creates the file.
Status check_save(const SaveImage& image, const RowProducer& producer);
// The pixel format, when one is asked for, and the handler.
Status check_read(const ReadOptions& options, const PixelRowHandler& handler);

}  // namespace detail
}  // namespace tsraster

#endif  // TSRASTER_HOST_ARGUMENTS_H
