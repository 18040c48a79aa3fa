// SPDX-License-Identifier: MIT
// netpbm: PBM, PGM, PPM (plain P1-P3 and raw P4-P6) and PAM (P7) read; raw
// forms written. Only the first image of a multi-image file is read.
//
// Samples map onto the tool's layout without loss: maxval 255 and 65535 are
// 8- and 16-bit samples as stored; a grey maxval of 1, 3 or 15 becomes 1-, 2-
// or 4-bit grey; any other maxval is scaled to 8 bits (up to 255) or 16 bits.
// A sample above maxval is refused, as netpbm refuses it.
// PBM bits (1 is black) read as a two-entry palette, white then black, so
// they reach a 1-bit Sun Raster file unchanged.
//
// Memory follows the input, not its header: a raw file's size is checked
// against the rows its header names before anything is read, and the first
// row's buffer grows as its bytes arrive, so a header that claims a
// gigabyte-wide row costs only what the file holds. The writer converts
// rows in strips of at most kStripPixels, so that a wide row of 1-bit pixels
// does not need scratch rows 24 times its size. A PAM header line is held
// up to kPamLineBytes and refused past it; comments are skipped unheld.
#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>

#include "formats/stream.h"

namespace tsras_tool {
namespace {

// netpbm's own reader holds 255 bytes of a PAM header line.
constexpr size_t kPamLineBytes = 4096;

Status bad_header(const std::string& what) { return Status(FLT_ERR_FORMAT, "netpbm: " + what); }

Status rows_missing(uint64_t missing, uint32_t height) {
  return Status(FLT_ERR_READ, problem_text(tsraster::Problem{tsraster::Problem::Kind::RowsMissing, missing, height}));
}

class PnmSource final : public Source {
 public:
  explicit PnmSource(const ConvertOptions& options)
      : allow_truncated_(options.allow_truncated), max_output_(options.max_output) {}

  Status open(const std::string& path) {
    Status opened = in_.open(path);
    if (!opened.ok()) return opened;
    file_ = in_.get();
    if (getc_unlocked(file_) != 'P') return bad_header("not a netpbm file");
    const int type = getc_unlocked(file_);
    if (type < '1' || type > '7') return bad_header("not a netpbm file");
    type_ = static_cast<char>(type);
    plain_ = type_ <= '3';
    Status header = type_ == '7' ? read_pam_header() : read_header();
    if (!header.ok()) return header;
    return set_up();
  }

  Status next_row(const uint8_t** row) override {
    if (row_index_ == 0) {
      // Checked here, not at open, so that a writer refuses a shape it
      // cannot hold first.
      Status status = check_size();
      if (!status.ok()) return status;
    }
    if (!ended_) {
      Status status = plain_ ? read_plain_row() : read_raw_row();
      if (status.ok() && check_samples_) status = check_samples();
      if (!status.ok()) return status;
    } else if (!zeroed_) {
      // The row cut short has been delivered; every later row is zeros.
      memset(raw_.data(), 0, raw_.size());
      zeroed_ = true;
    }
    ++row_index_;
    if (!prepared_) {
      // Scratch rows are made once a whole first row has arrived.
      if (!pipeline_.empty()) pipeline_.prepare(pipeline_width_);
      prepared_ = true;
    }
    *row = pipeline_.empty() ? raw_.data() : pipeline_.run(raw_.data());
    if (scale16_) scale_wide(const_cast<uint8_t*>(*row));
    return Status();
  }

 private:
  // ---- Header ------------------------------------------------------------------

  int next_char() { return getc_unlocked(file_); }

  // Skips white space and comments; the next character is left unread.
  void skip_space() {
    for (;;) {
      int c = next_char();
      if (c == '#') {
        while (c != '\n' && c != '\r' && c != EOF) c = next_char();
        continue;
      }
      if (c == EOF || !isspace(c)) {
        if (c != EOF) ungetc(c, file_);
        return;
      }
    }
  }

  // An unsigned decimal, after white space and comments.
  bool read_number(uint32_t* value) {
    skip_space();
    int c = next_char();
    if (c == EOF || !isdigit(c)) return false;
    uint64_t v = 0;
    while (c != EOF && isdigit(c)) {
      v = v * 10 + static_cast<uint64_t>(c - '0');
      if (v > 0xFFFFFFFFu) return false;
      c = next_char();
    }
    if (c != EOF) ungetc(c, file_);
    *value = static_cast<uint32_t>(v);
    return true;
  }

  Status read_header() {
    if (!read_number(&width_) || !read_number(&height_)) return bad_header("bad width or height");
    maxval_ = 1;
    if (type_ != '1' && type_ != '4' && !read_number(&maxval_)) return bad_header("bad maxval");
    depth_ = (type_ == '3' || type_ == '6') ? 3 : 1;
    // Exactly one white-space byte separates the header from raw samples;
    // a comment there ends in it, as netpbm reads it.
    int separator = next_char();
    if (separator == '#') {
      while (separator != '\n' && separator != '\r' && separator != EOF) separator = next_char();
    }
    if (separator == EOF || !isspace(separator)) return bad_header("header not followed by white space");
    return Status();
  }

  Status read_pam_header() {
    bool have_width = false, have_height = false, have_depth = false, have_maxval = false;
    std::string line;
    for (;;) {
      // Leading blanks and comment lines are skipped unheld; the rest of a
      // line is held up to kPamLineBytes.
      line.clear();
      bool comment = false;
      int c = next_char();
      for (; c != '\n' && c != EOF; c = next_char()) {
        if (comment) continue;
        if (line.empty() && (c == ' ' || c == '\t' || c == '\r')) continue;
        if (line.empty() && c == '#') {
          comment = true;
          continue;
        }
        if (line.size() == kPamLineBytes)
          return bad_header("PAM header line longer than " + std::to_string(kPamLineBytes) + " bytes");
        line.push_back(static_cast<char>(c));
      }
      if (c == EOF && line.empty()) return bad_header("PAM header without ENDHDR");
      size_t start = line.find_first_not_of(" \t\r");
      if (start == std::string::npos) continue;
      const size_t end = line.find_first_of(" \t\r", start);
      const std::string key = line.substr(start, end == std::string::npos ? std::string::npos : end - start);
      std::string value = end == std::string::npos ? std::string() : line.substr(end);
      const size_t value_start = value.find_first_not_of(" \t\r");
      value = value_start == std::string::npos ? std::string() : value.substr(value_start);
      while (!value.empty() && isspace(static_cast<unsigned char>(value.back()))) value.pop_back();
      if (key == "ENDHDR") break;
      const auto number = [&](uint32_t* out) {
        char* stop = nullptr;
        const unsigned long v = strtoul(value.c_str(), &stop, 10);
        if (stop == value.c_str() || v > 0xFFFFFFFFul) return false;
        *out = static_cast<uint32_t>(v);
        return true;
      };
      if (key == "WIDTH") have_width = number(&width_);
      else if (key == "HEIGHT") have_height = number(&height_);
      else if (key == "DEPTH") have_depth = number(&depth_);
      else if (key == "MAXVAL") have_maxval = number(&maxval_);
      // TUPLTYPE and other words are not needed: DEPTH gives the layout.
    }
    if (!have_width || !have_height || !have_depth || !have_maxval) return bad_header("PAM header incomplete");
    if (depth_ < 1 || depth_ > 4) return bad_header("PAM depth " + std::to_string(depth_) + " not supported (1 to 4)");
    return Status();
  }

  // ---- Layout ------------------------------------------------------------------

  Status set_up() {
    if (maxval_ < 1 || maxval_ > 65535) return bad_header("maxval " + std::to_string(maxval_) + " out of range");
    const bool bits_file = type_ == '1' || type_ == '4';
    sample_bytes_ = maxval_ > 255 ? 2 : 1;
    // Rows of up to 2^31 bytes: width * depth * 2 must stay below that.
    if (uint64_t{width_} * depth_ * sample_bytes_ >= (uint64_t{1} << 31)) return bad_header("image too wide");
    layout_.width = width_;
    layout_.height = height_;
    // A few bytes always, so that a row of no pixels still has an address.
    raw_.assign(16, 0);
    if (bits_file) {
      layout_.kind = Kind::Palette;
      layout_.bits = 1;
      layout_.palette = {Rgba{255, 255, 255, 255}, Rgba{0, 0, 0, 255}};
      // Plain PBM is read as one byte a pixel, then packed.
      raw_row_bytes_ = plain_ ? size_t{width_} : (size_t{width_} + 7) / 8;
      if (plain_) {
        pipeline_.pack(1);
        pipeline_width_ = width_;
      }
      return Status();
    }
    const Kind kinds[] = {Kind::Gray, Kind::GrayAlpha, Kind::Rgb, Kind::Rgba};
    layout_.kind = kinds[depth_ - 1];
    raw_row_bytes_ = size_t{width_} * depth_ * sample_bytes_;
    check_samples_ = !plain_ && maxval_ != 255 && maxval_ != 65535;
    if (maxval_ == 255 || maxval_ == 65535) {
      layout_.bits = sample_bytes_ * 8;
    } else if (depth_ == 1 && (maxval_ == 1 || maxval_ == 3 || maxval_ == 15)) {
      // Grey of 1, 2 or 4 bits: one byte a sample in the file, packed here.
      layout_.bits = maxval_ == 1 ? 1 : maxval_ == 3 ? 2 : 4;
      pipeline_.pack(layout_.bits);
      pipeline_width_ = width_;
    } else if (maxval_ < 255) {
      layout_.bits = 8;
      std::vector<uint8_t> table(256);
      for (uint32_t v = 0; v < 256; ++v) table[v] = static_cast<uint8_t>(v >= maxval_ ? 255 : (v * 255 + maxval_ / 2) / maxval_);
      pipeline_.lookup(1, table);
      pipeline_width_ = width_ * depth_;
    } else {
      layout_.bits = 16;
      scale16_ = true;
    }
    return Status();
  }

  // A raw file that is a regular file must hold the rows its header names:
  // one cut short is refused before any row is read (unless allowed, when
  // the rows read as far as the bytes go, and zero rows after them only as
  // many as max_output_ allows).
  Status check_size() {
    if (plain_ || raw_row_bytes_ == 0 || height_ == 0) return Status();
    struct stat st{};
    const long at = ftell(file_);
    if (at < 0 || fstat(fileno(file_), &st) != 0 || !S_ISREG(st.st_mode)) return Status();
    const uint64_t left = st.st_size > at ? static_cast<uint64_t>(st.st_size - at) : 0;
    const uint64_t whole = left / raw_row_bytes_;
    if (whole >= height_) return Status();
    if (allow_truncated_) return check_fill(height_ - whole);
    return rows_missing(height_ - whole, height_);
  }

  // Whether `missing` zero rows may be filled in.
  Status check_fill(uint64_t missing) const {
    return tsraster::check_fill(problem_text(tsraster::Problem{tsraster::Problem::Kind::RowsMissing, missing, height_}),
                                missing, height_, layout_.row_bytes(), max_output_);
  }

  // Scales 16-bit samples of a maxval other than 65535, in place.
  void scale_wide(uint8_t* row) const {
    const size_t samples = size_t{width_} * depth_;
    for (size_t i = 0; i < samples; ++i) {
      uint32_t v = uint32_t{row[2 * i]} << 8 | row[2 * i + 1];
      v = v >= maxval_ ? 65535 : (v * 65535 + maxval_ / 2) / maxval_;
      row[2 * i] = static_cast<uint8_t>(v >> 8);
      row[2 * i + 1] = static_cast<uint8_t>(v);
    }
  }

  // Refuses a raw row with a sample above maxval: a max over the row (which
  // the compiler vectorises), then a search for the sample to name.
  Status check_samples() const {
    const size_t samples = size_t{width_} * depth_;
    const uint8_t* p = raw_.data();
    uint32_t top = 0;
    if (sample_bytes_ == 1) {
      uint8_t m = 0;
      for (size_t i = 0; i < samples; ++i) m = std::max(m, p[i]);
      top = m;
    } else {
      uint16_t m = 0;
      for (size_t i = 0; i < samples; ++i) m = std::max(m, static_cast<uint16_t>(p[2 * i] << 8 | p[2 * i + 1]));
      top = m;
    }
    if (top <= maxval_) return Status();
    uint32_t v = 0;
    for (size_t i = 0; i < samples; ++i) {
      v = sample_bytes_ == 1 ? p[i] : uint32_t{p[2 * i]} << 8 | p[2 * i + 1];
      if (v > maxval_) break;
    }
    return above_maxval(v);
  }

  // The refusal of sample `v` of the row being read, raw or plain alike.
  Status above_maxval(uint32_t v) const {
    return bad_header("sample " + std::to_string(v) + " is above maxval " + std::to_string(maxval_) + " (row " +
                      std::to_string(row_index_ + 1) + ")");
  }

  // ---- Rows --------------------------------------------------------------------

  // Room for at least `bytes` of the row (and the pipeline's slack after it):
  // the whole row when it is small or `bytes` reaches it, else twice what
  // the input has delivered so far.
  void make_room(size_t bytes) {
    const size_t have = raw_.size() - 16;
    if (bytes <= have) return;
    size_t want = std::max(bytes, std::max(have * 2, kTrustedBytes));
    if (want > raw_row_bytes_) want = raw_row_bytes_;
    raw_.resize(want + 16, 0);
  }

  // The input ended `got` bytes into the current row.
  Status cut_short(size_t got) {
    if (ferror(file_)) return Status(FLT_ERR_READ, std::string("cannot read: ") + strerror(errno));
    const uint64_t missing = uint64_t{height_} - row_index_;
    // Rows past max_output are refused in the words a regular file gets
    // before its first row.
    if (allow_truncated_) {
      Status bounded = check_fill(missing);
      if (!bounded.ok()) return bounded;
    }
    // Unless let through, and the row has arrived far enough to justify its
    // buffer, the input is refused.
    if (!allow_truncated_ || (raw_.size() - 16 < raw_row_bytes_ && raw_row_bytes_ > kTrustedBytes))
      return rows_missing(missing, height_);
    make_room(raw_row_bytes_);
    memset(raw_.data() + got, 0, raw_row_bytes_ - got);
    ended_ = true;
    damage_ = problem_text(tsraster::Problem{tsraster::Problem::Kind::RowsMissing, missing, height_});
    return Status();
  }

  Status read_raw_row() {
    size_t got = 0;
    while (got < raw_row_bytes_) {
      make_room(std::min(raw_row_bytes_, got + 1));
      const size_t room = std::min(raw_row_bytes_, raw_.size() - 16) - got;
      const size_t n = fread(raw_.data() + got, 1, room, file_);
      got += n;
      if (n < room) return cut_short(got);
    }
    return Status();
  }

  Status read_plain_row() {
    if (type_ == '1') {
      for (uint32_t i = 0; i < width_; ++i) {
        int c;
        do {
          c = next_char();
          if (c == '#') {
            while (c != '\n' && c != EOF) c = next_char();
          }
        } while (c != EOF && c != '0' && c != '1' && (isspace(c) || c == '\n'));
        if (c != '0' && c != '1') return c == EOF ? cut_short(i) : bad_header("bad PBM sample");
        if (i >= raw_.size() - 16) make_room(size_t{i} + 1);
        raw_[i] = static_cast<uint8_t>(c - '0');
      }
      return Status();
    }
    const size_t samples = size_t{width_} * depth_;
    const bool wide = sample_bytes_ == 2;
    for (size_t i = 0; i < samples; ++i) {
      uint32_t v = 0;
      if (!read_number(&v)) return feof(file_) ? cut_short(i * sample_bytes_) : bad_header("bad sample");
      if (v > maxval_) return above_maxval(v);
      if ((i + 1) * sample_bytes_ > raw_.size() - 16) make_room((i + 1) * sample_bytes_);
      if (wide) {
        raw_[2 * i] = static_cast<uint8_t>(v >> 8);
        raw_[2 * i + 1] = static_cast<uint8_t>(v);
      } else {
        raw_[i] = static_cast<uint8_t>(v);
      }
    }
    return Status();
  }

  const bool allow_truncated_;
  const uint64_t max_output_;  // ConvertOptions::max_output
  InputFile in_;
  FILE* file_ = nullptr;
  char type_ = '6';
  bool plain_ = false;
  uint32_t width_ = 0, height_ = 0, maxval_ = 255, depth_ = 3;
  uint32_t sample_bytes_ = 1;
  size_t raw_row_bytes_ = 0;     // bytes of raw_ one row fills
  std::vector<uint8_t> raw_;     // raw_row_bytes_ + 16 once the first row is in
  RowPipeline pipeline_;
  uint32_t pipeline_width_ = 0;  // the pipeline's pixels (samples, for a lookup)
  bool prepared_ = false;
  bool scale16_ = false;
  bool check_samples_ = false;  // raw samples, maxval not 255 or 65535
  bool ended_ = false;   // the input ended: the rest reads as zeros
  bool zeroed_ = false;
  uint32_t row_index_ = 0;
};

// Rows go out strip by strip: a plan for kStripPixels and one for the
// narrower strip that ends the row (a row of at most kStripPixels is one).
class PnmSink final : public Sink {
 public:
  PnmSink(OutputFile* out, Format format) : out_(out), format_(format) {}

  Status begin(const Layout& layout) override {
    width_ = layout.width;
    Layout strip = layout;
    strip.width = std::min(layout.width, kStripPixels);
    Result<PnmPlan> plan = plan_pnm(strip, format_);
    if (!plan.ok()) return plan.status();
    plan_ = std::move(plan.value());
    const uint32_t rest = layout.width > kStripPixels ? layout.width % kStripPixels : 0;
    if (rest != 0) {
      strip.width = rest;
      Result<PnmPlan> tail = plan_pnm(strip, format_);
      if (!tail.ok()) return tail.status();
      tail_ = std::move(tail.value());
    }
    // Input bytes of one strip: whole bytes, as the strip is a multiple of 8 pixels.
    strip_in_bytes_ = size_t{kStripPixels} * layout.channels() * layout.bits / 8;
    char header[256];
    int length = 0;
    switch (plan_.format) {
      case Format::Pbm: length = snprintf(header, sizeof header, "P4\n%u %u\n", layout.width, layout.height); break;
      case Format::Pgm:
        length = snprintf(header, sizeof header, "P5\n%u %u\n%u\n", layout.width, layout.height, plan_.maxval);
        break;
      case Format::Ppm:
        length = snprintf(header, sizeof header, "P6\n%u %u\n%u\n", layout.width, layout.height, plan_.maxval);
        break;
      default:
        length = snprintf(header, sizeof header, "P7\nWIDTH %u\nHEIGHT %u\nDEPTH %u\nMAXVAL %u\nTUPLTYPE %s\nENDHDR\n",
                          layout.width, layout.height, plan_.channels, plan_.maxval, plan_.tuple_type.c_str());
        break;
    }
    return out_->write(header, static_cast<size_t>(length));
  }

  Status write_row(const uint8_t* row) override {
    if (width_ <= kStripPixels) return out_->write(plan_.pipeline.run(row), plan_.row_bytes);
    uint32_t done = 0;
    for (; width_ - done >= kStripPixels; done += kStripPixels, row += strip_in_bytes_) {
      Status status = out_->write(plan_.pipeline.run(row), plan_.row_bytes);
      if (!status.ok()) return status;
    }
    if (done == width_) return Status();
    return out_->write(tail_.pipeline.run(row), tail_.row_bytes);
  }

  Status finish() override { return out_->flush(); }

 private:
  OutputFile* out_;
  Format format_;
  uint32_t width_ = 0;
  PnmPlan plan_, tail_;
  size_t strip_in_bytes_ = 0;
};

}  // namespace

Result<std::unique_ptr<Source>> open_pnm(const std::string& path, const ConvertOptions& options) {
  auto source = std::make_unique<PnmSource>(options);
  Status status = source->open(path);
  if (!status.ok()) return status;
  return std::unique_ptr<Source>(std::move(source));
}

std::unique_ptr<Sink> make_pnm_sink(OutputFile* out, Format format) { return std::make_unique<PnmSink>(out, format); }

}  // namespace tsras_tool
