// SPDX-License-Identifier: MIT
// PNG through libpng: rows as stored (palette indices and grey samples
// packed, 16-bit samples big-endian), with a tRNS colour turned into alpha.
//
// libpng reports errors by longjmp. Every libpng call is made from a small
// member function that holds the setjmp and no object with a destructor, so
// no C++ frame is skipped; the message is kept and returned as a Status.
#include <errno.h>
#include <png.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <new>

#include "tools/tsras/stream.h"

namespace tsras_tool {
namespace {

// The most bytes deflate can make of one byte of compressed data.
constexpr uint64_t kMaxDeflateRatio = 1032;

// Handed to libpng as its error pointer. The fixed array means that storing a message neither
// allocates nor leaves anything to destroy when the jump follows.
struct PngFailure {
  char message[256] = {};
};

void on_png_error(png_structp png, png_const_charp text) {
  PngFailure* failure = static_cast<PngFailure*>(png_get_error_ptr(png));
  // Longer messages are cut to 255 characters and the terminator. The text has to be copied before
  // the jump, as it may live in a frame that is about to vanish.
  snprintf(failure->message, sizeof failure->message, "%s", text);
  // Does not return. Control lands at the setjmp of whichever member function made the libpng
  // call, and that function returns false.
  png_longjmp(png, 1);
}

// Warnings are dropped and processing goes on, so nothing reaches stderr from libpng's default
// handler.
void on_png_warning(png_structp, png_const_charp) {}

// ---- Reading --------------------------------------------------------------------

class PngSource final : public Source {
 public:
  // Also cleans up after an open that failed halfway: either pointer may still be null, and the
  // info pointer is passed just when it exists.
  ~PngSource() override {
    if (png_ != nullptr) png_destroy_read_struct(&png_, info_ != nullptr ? &info_ : nullptr, nullptr);
  }

  // Goes through the file up to the pixel data, fills spec_ and allocates the row memory, so
  // next_row has nothing left to set up. An early return needs no cleanup, which is the
  // destructor's job.
  Status open(const std::string& path) {
    Status opened = in_.open(path);
    if (!opened.ok()) return opened;
    // libpng keeps the address of failure_, and below that of this object, so a PngSource must not
    // be moved once opened.
    png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, &failure_, on_png_error, on_png_warning);
    if (png_ != nullptr) info_ = png_create_info_struct(png_);
    if (png_ == nullptr || info_ == nullptr) return Status(FLT_ERR_NO_MEMORY, "out of memory");
    png_set_read_fn(png_, this, &PngSource::read_data);
    if (!read_header()) return failed();

    // Copied from the plain header_ after read_header has returned, because filling a vector
    // inside a setjmp function would put C++ objects in reach of the jump.
    spec_.width = header_.width;
    spec_.height = header_.height;
    spec_.bits = static_cast<uint32_t>(header_.bit_depth);
    switch (header_.color_type) {
      case PNG_COLOR_TYPE_PALETTE: spec_.kind = Kind::Palette; break;
      case PNG_COLOR_TYPE_GRAY: spec_.kind = Kind::Gray; break;
      case PNG_COLOR_TYPE_GRAY_ALPHA: spec_.kind = Kind::GrayAlpha; break;
      case PNG_COLOR_TYPE_RGB: spec_.kind = Kind::Rgb; break;
      default: spec_.kind = Kind::Rgba; break;
    }
    if (spec_.kind == Kind::Palette) {
      spec_.palette.assign(header_.palette, header_.palette + header_.palette_size);
      spec_.indices_bounded = true;
    }
    // row_ is sized from libpng's figure, while consumers measure rows by spec_. If the two
    // differed, a consumer could read past the end of a row.
    if (spec_.row_bytes() != header_.row_bytes) return Status(FLT_ERR_FORMAT, "PNG: unexpected row layout");
    // An interlaced image arrives in passes: it has to be held whole. Before
    // taking that memory, check that the file can hold such an image at all:
    // deflate packs at most 1032 bytes into one, so a file claiming more
    // decoded bytes than that allows is refused instead of believed.
    const size_t rows = header_.passes > 1 ? spec_.height : 1;
    if (header_.passes > 1) {
      // What is compressed is the stored form, so the size before transforms counts, plus one
      // filter byte per row. With 30000 bytes per row and 10000 rows this is 300010000, which
      // needs at least 290707 bytes of file.
      const uint64_t decoded = (uint64_t{header_.raw_row_bytes} + 1) * spec_.height;
      struct stat st{};
      const long at = ftell(in_.get());
      // A pipe has no size to compare with, so the test is limited to regular files whose position
      // is known.
      if (fstat(fileno(in_.get()), &st) == 0 && S_ISREG(st.st_mode) && at >= 0) {
        const uint64_t left = st.st_size > at ? static_cast<uint64_t>(st.st_size - at) : 0;
        if (decoded / kMaxDeflateRatio > left)
          return Status(FLT_ERR_FORMAT, "PNG claims " + std::to_string(spec_.width) + " x " +
                                            std::to_string(spec_.height) + " pixels, more than its " +
                                            std::to_string(left) + " bytes of data can hold");
      }
      // Computed in 64 bits first, so that the size_t product in the resize below cannot wrap
      // where size_t is narrower.
      if (uint64_t{header_.row_bytes} * rows + 1 > SIZE_MAX / 2) return Status(FLT_ERR_NO_MEMORY, "out of memory");
      try {
        row_.resize(header_.row_bytes * rows + 1);
      } catch (const std::bad_alloc&) {
        return Status(FLT_ERR_NO_MEMORY, "an interlaced PNG of " + std::to_string(spec_.width) + " x " +
                                             std::to_string(spec_.height) + " pixels does not fit in memory");
      }
      return Status();
    }
    row_.resize(header_.row_bytes + 1);
    return Status();
  }

  // The pointer handed out refers to row_ and is good until the next call, which overwrites it for
  // images without interlacing. Callers ask for at most height rows.
  Status next_row(const uint8_t** row) override {
    if (header_.passes > 1) {
      // The first call decodes the whole image; later ones step through the buffer.
      if (next_ == 0) {
        // The vector belongs to this frame rather than to read_image, so a jump there does not
        // skip its destructor.
        std::vector<png_bytep> pointers(spec_.height);
        for (uint32_t i = 0; i < spec_.height; ++i) pointers[i] = row_.data() + size_t{i} * header_.row_bytes;
        if (!read_image(pointers.data())) return failed();
      }
      *row = row_.data() + size_t{next_++} * header_.row_bytes;
      return Status();
    }
    if (!read_row(row_.data())) return failed();
    ++next_;
    *row = row_.data();
    return Status();
  }

 private:
  // Plain values with a fixed palette array, which lets read_header fill it between setjmp and
  // return without allocating.
  struct Header {
    uint32_t width = 0, height = 0;
    int bit_depth = 0, color_type = 0, passes = 1;
    size_t row_bytes = 0;      // after the transforms
    size_t raw_row_bytes = 0;  // as stored, before them
    Rgba palette[256];
    int palette_size = 0;
  };

  // libpng's read callback, which has no return value: it either delivers the full length or
  // leaves through png_error. A short read without a stream error means that the file ended.
  static void read_data(png_structp png, png_bytep data, size_t length) {
    PngSource* self = static_cast<PngSource*>(png_get_io_ptr(png));
    if (fread(data, 1, length, self->in_.get()) == length) return;
    if (ferror(self->in_.get())) {
      // Saved before png_error runs, since later calls may change errno.
      self->read_errno_ = errno;
      png_error(png, "read error");
    }
    png_error(png, "file ends early (truncated PNG)");
  }

  // A system read error takes precedence over libpng's message, which would say no more than "read
  // error".
  Status failed() const {
    if (read_errno_ != 0) return Status(FLT_ERR_READ, std::string("cannot read: ") + strerror(read_errno_));
    return Status(FLT_ERR_FORMAT, std::string("PNG: ") + failure_.message);
  }

  // The order counts: note the stored row size, request the transforms, update the info, then
  // query the resulting layout. Depth and colour type are asked again because a transform may
  // change them.
  bool read_header() {
    // Set anew in each function that calls libpng, as the jump target is valid just while its
    // function is running. After a jump the function returns at once and reads no local changed
    // since.
    if (setjmp(png_jmpbuf(png_))) return false;
    png_read_info(png_, info_);
    png_uint_32 width = 0, height = 0;
    int bit_depth = 0, color_type = 0, interlace = 0;
    png_get_IHDR(png_, info_, &width, &height, &bit_depth, &color_type, &interlace, nullptr, nullptr);
    header_.raw_row_bytes = png_get_rowbytes(png_, info_);
    // Palette images are left out so that their indices survive; their transparency is merged into
    // the palette below. For grey below 8 bits this transform also widens the samples to 8 bits.
    if (png_get_valid(png_, info_, PNG_INFO_tRNS) && color_type != PNG_COLOR_TYPE_PALETTE) png_set_tRNS_to_alpha(png_);
    // Gives 7 for an interlaced image and 1 otherwise, which is what passes > 1 tests elsewhere.
    header_.passes = png_set_interlace_handling(png_);
    png_read_update_info(png_, info_);
    header_.width = width;
    header_.height = height;
    header_.bit_depth = png_get_bit_depth(png_, info_);
    header_.color_type = png_get_color_type(png_, info_);
    header_.row_bytes = png_get_rowbytes(png_, info_);
    if (header_.color_type == PNG_COLOR_TYPE_PALETTE) {
      png_colorp colors = nullptr;
      int count = 0;
      png_get_PLTE(png_, info_, &colors, &count);
      png_bytep alpha = nullptr;
      int alpha_count = 0;
      if (png_get_valid(png_, info_, PNG_INFO_tRNS)) png_get_tRNS(png_, info_, &alpha, &alpha_count, nullptr);
      if (count > 256) count = 256;
      for (int i = 0; i < count; ++i) {
        // tRNS may list fewer entries than the palette, and the rest are opaque: with 3 alpha
        // values for 16 colours, entries 3 to 15 get 255.
        header_.palette[i] = Rgba{colors[i].red, colors[i].green, colors[i].blue,
                                  static_cast<uint8_t>(alpha != nullptr && i < alpha_count ? alpha[i] : 255)};
      }
      header_.palette_size = count;
    }
    return true;
  }

  bool read_row(uint8_t* row) {
    if (setjmp(png_jmpbuf(png_))) return false;
    png_read_row(png_, row, nullptr);
    return true;
  }

  bool read_image(png_bytepp rows) {
    if (setjmp(png_jmpbuf(png_))) return false;
    // libpng goes through all the passes itself here, so it needs a pointer for every row at once.
    png_read_image(png_, rows);
    return true;
  }

  InputFile in_;
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
  PngFailure failure_;
  // Zero means that no system error occurred; failed() relies on this to choose its message.
  int read_errno_ = 0;
  Header header_;
  // Holds one row, or all rows of an interlaced image.
  std::vector<uint8_t> row_;
  uint32_t next_ = 0;
};

// ---- Writing --------------------------------------------------------------------

class PngSink final : public Sink {
 public:
  // The output file is borrowed: this class does not delete it, so it has to outlive the sink.
  PngSink(OutputFile* out, int level) : out_(out), level_(level) {}
  ~PngSink() override {
    if (png_ != nullptr) png_destroy_write_struct(&png_, info_ != nullptr ? &info_ : nullptr);
  }

  // Must come first and succeed before any row is written, as it creates the libpng state, stores
  // the plan and writes the header.
  Status begin(const ImageSpec& in) override {
    if (in.width == 0 || in.height == 0)
      return refuse("PNG cannot hold an empty image (" + std::to_string(in.width) + " x " + std::to_string(in.height) + ")");
    Result<PngPlan> plan = plan_png(in);
    if (!plan.ok()) return plan.status();
    plan_ = std::move(plan.value());
    png_ = png_create_write_struct(PNG_LIBPNG_VER_STRING, &failure_, on_png_error, on_png_warning);
    if (png_ != nullptr) info_ = png_create_info_struct(png_);
    if (png_ == nullptr || info_ == nullptr) return Status(FLT_ERR_NO_MEMORY, "out of memory");
    // From here on the planned shape counts, not the input: planning may have turned a palette
    // into grey or lengthened it.
    const ImageSpec& out = plan_.out;
    int color_type = PNG_COLOR_TYPE_RGB;
    switch (out.kind) {
      case Kind::Palette: color_type = PNG_COLOR_TYPE_PALETTE; break;
      case Kind::Gray: color_type = PNG_COLOR_TYPE_GRAY; break;
      case Kind::GrayAlpha: color_type = PNG_COLOR_TYPE_GRAY_ALPHA; break;
      case Kind::Rgb: color_type = PNG_COLOR_TYPE_RGB; break;
      case Kind::Rgba: color_type = PNG_COLOR_TYPE_RGB_ALPHA; break;
    }
    header_.width = out.width;
    header_.height = out.height;
    header_.bit_depth = static_cast<int>(out.bits);
    header_.color_type = color_type;
    header_.palette_size = static_cast<int>(out.kind == Kind::Palette ? out.palette.size() : 0);
    header_.alpha_size = 0;
    for (int i = 0; i < header_.palette_size; ++i) {
      const Rgba& c = out.palette[static_cast<size_t>(i)];
      header_.palette[i] = png_color{c.r, c.g, c.b};
      header_.alpha[i] = c.a;
      // Remembers the position after the last entry that is not opaque. Alphas 255, 0, 255, 128,
      // 255 give 4, and an opaque palette gives 0, so no tRNS is written.
      if (c.a != 255) header_.alpha_size = i + 1;
    }
    png_set_write_fn(png_, this, &PngSink::write_data, &PngSink::flush_data);
    return write_header() ? Status() : failed();
  }

  Status write_row(const uint8_t* row) override {
    // The pipeline runs before write_one is entered, so its C++ frames are gone when libpng might
    // jump.
    return write_one(plan_.pipeline.run(row)) ? Status() : failed();
  }

  // Ends the PNG stream; it does not close the output file. libpng expects all rows to have been
  // written by then.
  Status finish() override { return write_end() ? Status() : failed(); }

 private:
  struct Header {
    uint32_t width = 0, height = 0;
    int bit_depth = 8, color_type = 0;
    png_color palette[256];
    png_byte alpha[256];
    int palette_size = 0, alpha_size = 0;
  };

  static void write_data(png_structp png, png_bytep data, size_t length) {
    PngSink* self = static_cast<PngSink*>(png_get_io_ptr(png));
    // store() has returned, and destroyed its locals, before the jump.
    if (!self->store(data, length)) png_error(png, "write failed");
  }
  // Keeps the Status of the first failed write and refuses later ones, so the original cause is
  // what failed() reports.
  bool store(const uint8_t* data, size_t length) {
    if (io_failed_) return false;
    Status status = out_->write(data, length);
    if (status.ok()) return true;
    io_status_ = std::move(status);
    io_failed_ = true;
    return false;
  }
  // Has to exist although it does nothing: given a null flush function, libpng falls back to one
  // that takes the I/O pointer for a FILE.
  static void flush_data(png_structp) {}

  // The output's own error tells more than the "write failed" passed to libpng, so it is
  // preferred.
  Status failed() const {
    if (io_failed_) return io_status_;
    return Status(FLT_ERR_WRITE, std::string("PNG: ") + failure_.message);
  }

  bool write_header() {
    if (setjmp(png_jmpbuf(png_))) return false;
    png_set_IHDR(png_, info_, header_.width, header_.height, header_.bit_depth, header_.color_type,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (header_.palette_size > 0) png_set_PLTE(png_, info_, header_.palette, header_.palette_size);
    if (header_.alpha_size > 0) png_set_tRNS(png_, info_, header_.alpha, header_.alpha_size, nullptr);
    // Set before png_write_info so that it is in place before any compression starts.
    png_set_compression_level(png_, level_);
    png_write_info(png_, info_);
    return true;
  }

  bool write_one(const uint8_t* row) {
    if (setjmp(png_jmpbuf(png_))) return false;
    png_write_row(png_, row);
    return true;
  }

  bool write_end() {
    if (setjmp(png_jmpbuf(png_))) return false;
    png_write_end(png_, nullptr);
    return true;
  }

  OutputFile* out_;
  int level_;
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
  PngFailure failure_;
  PngPlan plan_;
  Header header_;
  Status io_status_;
  bool io_failed_ = false;
};

}  // namespace

Result<std::unique_ptr<Source>> open_png(const std::string& path) {
  // Allocated before opening and then moved by pointer alone, which keeps the object's address as
  // libpng knows it.
  auto source = std::make_unique<PngSource>();
  Status status = source->open(path);
  if (!status.ok()) return status;
  return std::unique_ptr<Source>(std::move(source));
}

std::unique_ptr<Sink> make_png_sink(OutputFile* out, int level) { return std::make_unique<PngSink>(out, level); }

}  // namespace tsras_tool
