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
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <new>

#include "formats/memory_budget.h"
#include "formats/stream.h"

namespace tsras_tool {
namespace {

struct PngFailure {
  char message[256] = {};
};

void on_png_error(png_structp png, png_const_charp text) {
  PngFailure* failure = static_cast<PngFailure*>(png_get_error_ptr(png));
  snprintf(failure->message, sizeof failure->message, "%s", text);
  png_longjmp(png, 1);
}

void on_png_warning(png_structp, png_const_charp) {}

// ---- Reading --------------------------------------------------------------------

uint32_t be32(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }

// What the image data inflates to, counted up to `need` bytes and then
// left: the zlib stream of the IDAT chunks from the data of the first, of
// `length` bytes. `fetch(buffer, n)` delivers the next n bytes of the file
// from there (fewer at its end).
template <class Fetch>
uint64_t inflatable(uint32_t length, uint64_t need, Fetch fetch) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return 0;
  std::vector<uint8_t> in(64 * 1024), out(64 * 1024);
  uint64_t made = 0;
  uint64_t left = length;
  bool ended = false;
  while (made < need && !ended) {
    while (left > 0 && made < need && !ended) {
      const size_t take = static_cast<size_t>(std::min<uint64_t>(left, in.size()));
      const size_t got = fetch(in.data(), take);
      left -= got;
      if (got < take) ended = true;
      z.next_in = in.data();
      z.avail_in = static_cast<uInt>(got);
      while (z.avail_in > 0 && made < need) {
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        const int result = inflate(&z, Z_NO_FLUSH);
        made += out.size() - z.avail_out;
        if (result != Z_OK) {
          ended = true;
          break;
        }
      }
    }
    // The chunk's CRC, then the next chunk's header: more image data only
    // while the chunks are IDAT.
    uint8_t next[12];
    if (ended || made >= need || fetch(next, 12) != 12 || memcmp(next + 8, "IDAT", 4) != 0) break;
    left = be32(next + 4);
  }
  inflateEnd(&z);
  return std::min(made, need);
}

class PngSource final : public Source {
 public:
  explicit PngSource(const ConvertOptions& options) : options_(options) {}
  ~PngSource() override {
    if (png_ != nullptr) png_destroy_read_struct(&png_, info_ != nullptr ? &info_ : nullptr, nullptr);
  }

  Status open(const std::string& path) {
    Status opened = in_.open(path);
    if (!opened.ok()) return opened;
    png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, &failure_, on_png_error, on_png_warning);
    if (png_ != nullptr) info_ = png_create_info_struct(png_);
    if (png_ == nullptr || info_ == nullptr) return Status(FLT_ERR_NO_MEMORY, "out of memory");
    png_set_read_fn(png_, this, &PngSource::read_data);
    if (!read_header()) return failed();

    // The layout libpng's transforms will deliver; checked against libpng
    // when the rows start.
    layout_.width = header_.width;
    layout_.height = header_.height;
    layout_.bits = static_cast<uint32_t>(header_.bit_depth);
    switch (header_.color_type) {
      case PNG_COLOR_TYPE_PALETTE: layout_.kind = Kind::Palette; break;
      case PNG_COLOR_TYPE_GRAY:
        layout_.kind = header_.trns ? Kind::GrayAlpha : Kind::Gray;
        if (header_.trns) layout_.bits = std::max(layout_.bits, 8u);
        break;
      case PNG_COLOR_TYPE_GRAY_ALPHA: layout_.kind = Kind::GrayAlpha; break;
      case PNG_COLOR_TYPE_RGB: layout_.kind = header_.trns ? Kind::Rgba : Kind::Rgb; break;
      default: layout_.kind = Kind::Rgba; break;
    }
    if (layout_.kind == Kind::Palette) {
      layout_.palette.assign(header_.palette, header_.palette + header_.palette_size);
      const size_t entries = size_t{1} << layout_.bits;
      if (layout_.palette.size() < entries) {
        // Indices may pass the palette: each row is checked. Let through,
        // they read as black, as past a Sun Raster colormap.
        check_indices_ = true;
        layout_.indices_bounded = !options_.allow_truncated;
        const uint32_t per = 8 / layout_.bits, mask = (1u << layout_.bits) - 1;
        for (uint32_t v = 0; v < 256; ++v) {
          for (uint32_t j = 0; j < per; ++j) {
            if (((v >> (8 - layout_.bits * (j + 1))) & mask) >= layout_.palette.size()) past_[v] = 1;
          }
        }
      }
    }
    row_bytes_ = layout_.row_bytes();
    return Status();
  }

  Status next_row(const uint8_t** row) override {
    if (!started_) {
      Status status = start();
      if (!status.ok()) return status;
    }
    if (header_.passes > 1) {
      if (next_ == 0) {
        std::vector<png_bytep> pointers(layout_.height);
        for (uint32_t i = 0; i < layout_.height; ++i) pointers[i] = row_.data() + size_t{i} * row_bytes_;
        if (!read_image(pointers.data())) {
          if (!cut_short()) return failed();
          note(problem_text(tsraster::Problem{tsraster::Problem::Kind::InterlacedEndsInPass, uint64_t(failed_pass_) + 1, 7}));
        }
      }
      *row = row_.data() + size_t{next_} * row_bytes_;
    } else {
      if (!ended_ && !read_row(row_.data())) {
        if (!cut_short()) return failed();
        // libpng stops before the row it could not finish: it and the rows
        // after it are zeros, as many as options_.max_output allows.
        const std::string missing =
            problem_text(tsraster::Problem{tsraster::Problem::Kind::RowsMissing, layout_.height - next_, layout_.height});
        Status bounded = tsraster::check_fill(missing, layout_.height - next_, layout_.height, row_bytes_,
                                              options_.max_output);
        if (!bounded.ok()) return bounded;
        memset(row_.data(), 0, row_.size());
        note(missing);
      }
      *row = row_.data();
    }
    if (check_indices_ && !past_seen_) {
      Status status = check_row(*row);
      if (!status.ok()) return status;
    }
    ++next_;
    return Status();
  }

 private:
  struct Header {
    uint32_t width = 0, height = 0;
    int bit_depth = 0, color_type = 0, passes = 1;
    bool trns = false;         // a tRNS colour, read as alpha
    size_t raw_row_bytes = 0;  // as stored
    Rgba palette[256];
    int palette_size = 0;
  };

  // Refuses what would take more memory than the file can justify: an
  // interlaced image over the limit, or a row (an interlaced image) longer
  // than the image data can fill.
  Status check_memory() {
    // Held whole: the rows and a pointer to each.
    const uint64_t held = header_.passes > 1 ? (uint64_t{row_bytes_} + sizeof(png_bytep)) * layout_.height : row_bytes_;
    const std::string size = std::to_string(layout_.width) + " x " + std::to_string(layout_.height);
    const uint64_t limit = options_.memory != nullptr ? options_.memory->total() : options_.max_memory;
    if (header_.passes > 1 && held > limit)
      return Status(FLT_ERR_NO_MEMORY, "PNG: an interlaced image is read whole, and one of " + size + " (" +
                                           describe(layout_) + ") takes " + tsraster::byte_amount(held, true) +
                                           ", more than the memory limit of " + tsraster::byte_amount(limit, false));
    if (header_.passes > 1) held_ = held;
    if (held <= kTrustedBytes) return Status();
    const uint64_t need = image_data_needed();
    const uint64_t present = image_data_present(need);
    if (present >= need) return Status();
    if (header_.passes == 1 || !options_.allow_truncated)
      return Status(FLT_ERR_READ,
                    problem_text(header_.passes == 1
                                     ? tsraster::Problem{tsraster::Problem::Kind::RowsMissing, layout_.height, layout_.height}
                                     : tsraster::Problem{tsraster::Problem::Kind::InterlacedDataShort, present, need}));
    return Status();
  }

  // The image data the held part needs, inflated: a first row, or every pass.
  uint64_t image_data_needed() const {
    const uint64_t pixel_bits = uint64_t{static_cast<uint32_t>(header_.bit_depth)} * png_get_channels(png_, info_);
    if (header_.passes <= 1) return header_.raw_row_bytes + 1;
    uint64_t need = 0;
    for (int pass = 0; pass < 7; ++pass) {
      const uint64_t cols = PNG_PASS_COLS(uint64_t{layout_.width}, pass);
      const uint64_t rows = PNG_PASS_ROWS(uint64_t{layout_.height}, pass);
      if (cols != 0) need += rows * ((cols * pixel_bits + 7) / 8 + 1);
    }
    return need;
  }

  // How much of `need` the file's image data inflates to. libpng has read the
  // first IDAT chunk's header (the last 8 bytes it asked for) and no more. A
  // regular file is measured in place; a stream is read ahead into memory,
  // which is then where libpng reads from.
  uint64_t image_data_present(uint64_t need) {
    struct stat st{};
    FILE* file = in_.get();
    const long at = ftell(file);
    const uint32_t length = be32(last_read_);
    if (at >= 0 && fstat(fileno(file), &st) == 0 && S_ISREG(st.st_mode)) {
      uint64_t offset = static_cast<uint64_t>(at);
      return inflatable(length, need, [&](uint8_t* buffer, size_t n) {
        const ssize_t got = pread(fileno(file), buffer, n, static_cast<off_t>(offset));
        offset += got > 0 ? static_cast<uint64_t>(got) : 0;
        return got > 0 ? static_cast<size_t>(got) : size_t{0};
      });
    }
    return inflatable(length, need, [&](uint8_t* buffer, size_t n) {
      const size_t got = fread(buffer, 1, n, file);
      ahead_.insert(ahead_.end(), buffer, buffer + got);
      return got;
    });
  }

  // Makes libpng's row buffers and ours, once a writer has taken the shape
  // and the image data has been seen to fill them.
  Status start() {
    started_ = true;
    Status justified = check_memory();
    if (!justified.ok()) return justified;
    if (!update_info()) return failed();
    if (png_get_rowbytes(png_, info_) != row_bytes_ ||
        png_get_bit_depth(png_, info_) != static_cast<png_byte>(layout_.bits) ||
        png_get_channels(png_, info_) != layout_.channels())
      return Status(FLT_ERR_FORMAT, "PNG: unexpected row layout");
    const uint64_t rows = header_.passes > 1 ? layout_.height : 1;
    if (uint64_t{row_bytes_} * rows + 16 > SIZE_MAX / 2) return Status(FLT_ERR_NO_MEMORY, "out of memory");
    // An image held whole waits for its share of a batch's memory.
    if (options_.memory != nullptr && held_ != 0 && !options_.memory->take(held_, &hold_))
      return Status(FLT_ERR_NO_MEMORY, "PNG: an interlaced image takes more than the memory limit");
    try {
      row_.assign(row_bytes_ * rows + 16, 0);
    } catch (const std::bad_alloc&) {
      return Status(FLT_ERR_NO_MEMORY, "a PNG of " + std::to_string(layout_.width) + " x " +
                                           std::to_string(layout_.height) + " pixels does not fit in memory");
    }
    return Status();
  }

  // After a failed read: whether the image data ended (file or IDAT chunks
  // cut short) and that may be let through.
  bool cut_short() {
    const bool cut = cut_ || strcmp(failure_.message, "Not enough image data") == 0;
    if (!cut || !options_.allow_truncated) {
      if (cut) truncated_message();
      return false;
    }
    ended_ = true;
    return true;
  }

  void truncated_message() {
    const tsraster::Problem problem =
        header_.passes > 1 ? tsraster::Problem{tsraster::Problem::Kind::InterlacedEndsInPass, uint64_t(failed_pass_) + 1, 7}
                           : tsraster::Problem{tsraster::Problem::Kind::RowsMissing, layout_.height - next_, layout_.height};
    snprintf(failure_.message, sizeof failure_.message, "%s", problem_text(problem).c_str());
    truncated_ = true;
  }

  // Indices past the palette: an error, or when let through a note.
  Status check_row(const uint8_t* row) {
    const size_t bytes = layout_.row_bytes();
    const uint32_t bits = layout_.bits;
    const size_t whole = bits == 8 ? bytes : size_t{layout_.width} * bits / 8;
    size_t at = whole;
    for (size_t i = 0; i < whole; ++i) {
      if (past_[row[i]]) {
        at = i;
        break;
      }
    }
    uint32_t index = 0;
    bool past = false;
    if (at < whole) {
      // The first offending sample of byte `at`.
      const uint32_t per = 8 / bits, mask = (1u << bits) - 1;
      for (uint32_t j = 0; j < per && !past; ++j) {
        index = (uint32_t{row[at]} >> (8 - bits * (j + 1))) & mask;
        past = index >= layout_.palette.size();
      }
    } else if (whole < bytes) {
      // The samples of the last, partly filled byte.
      const uint32_t used = layout_.width * bits % 8 / bits, mask = (1u << bits) - 1;
      for (uint32_t j = 0; j < used && !past; ++j) {
        index = (uint32_t{row[whole]} >> (8 - bits * (j + 1))) & mask;
        past = index >= layout_.palette.size();
      }
    }
    if (!past) return Status();
    const std::string what = "palette index " + std::to_string(index) + " in row " + std::to_string(next_ + 1) +
                             " is past the " + std::to_string(layout_.palette.size()) + " colours of the palette";
    if (!options_.allow_truncated) return Status(FLT_ERR_FORMAT, "PNG: " + what);
    past_seen_ = true;
    note(what + " (indices past it read as black)");
    return Status();
  }

  void note(const std::string& text) { damage_ = damage_.empty() ? text : damage_ + "; " + text; }

  static void read_data(png_structp png, png_bytep data, size_t length) {
    PngSource* self = static_cast<PngSource*>(png_get_io_ptr(png));
    if (self->ahead_at_ < self->ahead_.size()) {
      const size_t take = std::min(length, self->ahead_.size() - self->ahead_at_);
      memcpy(data, self->ahead_.data() + self->ahead_at_, take);
      self->ahead_at_ += take;
      data += take;
      length -= take;
      if (self->ahead_at_ == self->ahead_.size()) std::vector<uint8_t>().swap(self->ahead_);
      if (length == 0) return;
    }
    if (fread(data, 1, length, self->in_.get()) == length) {
      self->keep_last(data, length);
      return;
    }
    if (ferror(self->in_.get())) {
      self->read_errno_ = errno;
      png_error(png, "read error");
    }
    self->cut_ = true;
    png_error(png, "file ends early (truncated PNG)");
  }

  // The last 8 bytes libpng asked for: after png_read_info, the header of
  // the first IDAT chunk.
  void keep_last(const uint8_t* data, size_t length) {
    if (length >= 8) {
      memcpy(last_read_, data + length - 8, 8);
    } else {
      memmove(last_read_, last_read_ + length, 8 - length);
      memcpy(last_read_ + 8 - length, data, length);
    }
  }

  Status failed() const {
    if (read_errno_ != 0) return Status(FLT_ERR_READ, std::string("cannot read: ") + strerror(read_errno_));
    if (truncated_) return Status(FLT_ERR_READ, failure_.message);
    return Status(FLT_ERR_FORMAT, std::string("PNG: ") + failure_.message);
  }

  bool read_header() {
    if (setjmp(png_jmpbuf(png_))) return false;
    // Every chunk but IHDR, PLTE, tRNS, IDAT and IEND is skipped unread:
    // libpng would otherwise allocate what a text or profile chunk's length
    // claims before reading it.
    png_set_keep_unknown_chunks(png_, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
    png_read_info(png_, info_);
    png_uint_32 width = 0, height = 0;
    int bit_depth = 0, color_type = 0, interlace = 0;
    png_get_IHDR(png_, info_, &width, &height, &bit_depth, &color_type, &interlace, nullptr, nullptr);
    header_.raw_row_bytes = png_get_rowbytes(png_, info_);
    header_.trns = png_get_valid(png_, info_, PNG_INFO_tRNS) && color_type != PNG_COLOR_TYPE_PALETTE;
    if (header_.trns) png_set_tRNS_to_alpha(png_);
    header_.passes = png_set_interlace_handling(png_);
    header_.width = width;
    header_.height = height;
    header_.bit_depth = bit_depth;
    header_.color_type = color_type;
    if (color_type == PNG_COLOR_TYPE_PALETTE) {
      png_colorp colors = nullptr;
      int count = 0;
      png_get_PLTE(png_, info_, &colors, &count);
      png_bytep alpha = nullptr;
      int alpha_count = 0;
      if (png_get_valid(png_, info_, PNG_INFO_tRNS)) png_get_tRNS(png_, info_, &alpha, &alpha_count, nullptr);
      if (count > 256) count = 256;
      for (int i = 0; i < count; ++i) {
        header_.palette[i] = Rgba{colors[i].red, colors[i].green, colors[i].blue,
                                  static_cast<uint8_t>(alpha != nullptr && i < alpha_count ? alpha[i] : 255)};
      }
      header_.palette_size = count;
    }
    return true;
  }

  bool update_info() {
    if (setjmp(png_jmpbuf(png_))) return false;
    png_read_update_info(png_, info_);
    return true;
  }

  bool read_row(uint8_t* row) {
    if (setjmp(png_jmpbuf(png_))) return false;
    png_read_row(png_, row, nullptr);
    return true;
  }

  bool read_image(png_bytepp rows) {
    if (setjmp(png_jmpbuf(png_))) {
      failed_pass_ = png_get_current_pass_number(png_);
      return false;
    }
    png_read_image(png_, rows);
    return true;
  }

  const ConvertOptions options_;
  uint64_t held_ = 0;         // bytes of an image held whole, taken from options_.memory
  MemoryBudget::Hold hold_;   // declared before row_, so released after it
  InputFile in_;
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
  PngFailure failure_;
  int read_errno_ = 0;
  bool cut_ = false;        // the file ended inside the PNG
  uint8_t last_read_[8] = {};
  std::vector<uint8_t> ahead_;  // a stream's image data read ahead, delivered first
  size_t ahead_at_ = 0;
  bool truncated_ = false;  // failure_ holds a truncation message
  Header header_;
  size_t row_bytes_ = 0;
  std::vector<uint8_t> row_;  // one row, or the whole interlaced image
  bool started_ = false;
  bool ended_ = false;  // the data ended; rows from here on are zeros
  int failed_pass_ = 0;
  bool check_indices_ = false;
  bool past_seen_ = false;
  uint8_t past_[256] = {};  // byte values holding an index past the palette
  uint32_t next_ = 0;
};

// ---- Writing --------------------------------------------------------------------

class PngSink final : public Sink {
 public:
  PngSink(OutputFile* out, int level) : out_(out), level_(level) {}
  ~PngSink() override {
    if (png_ != nullptr) png_destroy_write_struct(&png_, info_ != nullptr ? &info_ : nullptr);
  }

  Status begin(const Layout& layout) override {
    if (layout.width == 0 || layout.height == 0)
      return refuse("PNG cannot hold an empty image (" + std::to_string(layout.width) + " x " +
                    std::to_string(layout.height) + ")");
    // Planned for a strip, so that scratch rows stay small whatever the width.
    Layout strip = layout;
    strip.width = std::min(layout.width, kStripPixels);
    Result<PngPlan> plan = plan_png(strip);
    if (!plan.ok()) return plan.status();
    plan_ = std::move(plan.value());
    const uint32_t rest = layout.width > kStripPixels ? layout.width % kStripPixels : 0;
    if (rest != 0) {
      strip.width = rest;
      Result<PngPlan> tail = plan_png(strip);
      if (!tail.ok()) return tail.status();
      tail_ = std::move(tail.value());
    }
    plan_.out.width = layout.width;
    strip_in_bytes_ = size_t{kStripPixels} * layout.channels() * layout.bits / 8;
    png_ = png_create_write_struct(PNG_LIBPNG_VER_STRING, &failure_, on_png_error, on_png_warning);
    if (png_ != nullptr) info_ = png_create_info_struct(png_);
    if (png_ == nullptr || info_ == nullptr) return Status(FLT_ERR_NO_MEMORY, "out of memory");
    const Layout& out = plan_.out;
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
      if (c.a != 255) header_.alpha_size = i + 1;
    }
    png_set_write_fn(png_, this, &PngSink::write_data, &PngSink::flush_data);
    return write_header() ? Status() : failed();
  }

  Status write_row(const uint8_t* row) override {
    const uint32_t width = plan_.out.width;
    if (width > kStripPixels && !plan_.pipeline.empty()) {
      // Strip by strip into a whole row, made with the first one.
      if (row_.empty()) row_.assign(plan_.out.row_bytes() + 16, 0);
      const size_t strip_out = size_t{kStripPixels} * plan_.out.channels() * plan_.out.bits / 8;
      uint8_t* out = row_.data();
      uint32_t done = 0;
      for (; width - done >= kStripPixels; done += kStripPixels, row += strip_in_bytes_, out += strip_out)
        plan_.pipeline.run_into(row, out, strip_out);
      if (done < width) tail_.pipeline.run_into(row, out, plan_.out.row_bytes() - static_cast<size_t>(out - row_.data()));
      row = row_.data();
    } else {
      row = plan_.pipeline.run(row);
    }
    return write_one(row) ? Status() : failed();
  }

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
  bool store(const uint8_t* data, size_t length) {
    if (io_failed_) return false;
    Status status = out_->write(data, length);
    if (status.ok()) return true;
    io_status_ = std::move(status);
    io_failed_ = true;
    return false;
  }
  static void flush_data(png_structp) {}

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
  PngPlan plan_, tail_;  // for a strip of the row, and the narrower one ending it
  size_t strip_in_bytes_ = 0;
  std::vector<uint8_t> row_;
  Header header_;
  Status io_status_;
  bool io_failed_ = false;
};

}  // namespace

Result<std::unique_ptr<Source>> open_png(const std::string& path, const ConvertOptions& options) {
  auto source = std::make_unique<PngSource>(options);
  Status status = source->open(path);
  if (!status.ok()) return status;
  return std::unique_ptr<Source>(std::move(source));
}

std::unique_ptr<Sink> make_png_sink(OutputFile* out, int level) { return std::make_unique<PngSink>(out, level); }

}  // namespace tsras_tool
