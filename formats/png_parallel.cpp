// SPDX-License-Identifier: MIT
#include "formats/png_parallel.h"
#include <tsraster/sunras.h>
#include "host/guarded.h"
#include "pixels/cpus.h"
#include "pixels/simd.h"

#include <png.h>
#include <string.h>
#include <zlib.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace tsras_tool {
namespace {

constexpr size_t kWindow = 32768;  // what deflate looks back over
// More workers than this would wait for the rows: one thread reads them.
constexpr unsigned kMostThreads = 64;
// Every band ends its deflate block (a new Huffman table, the flush marker):
// 10 to 30 bytes. The bands after the first of an image that compresses well
// grow until they would compress, as the first did, to a sixteenth of the
// band size asked for (8 KiB of 128 KiB), to at most 16 times that size.
constexpr size_t kBandGrowth = 16;
// Raw rows that the bands in flight may hold once they have grown.
constexpr size_t kBandsInFlightBytes = size_t{16} << 20;
// Deflate output below this is gathered into one IDAT chunk with what
// follows, so that small bands do not cost 12 bytes of chunk each.
constexpr size_t kIdatBytes = 32768;

// ---- Filtering ------------------------------------------------------------------
// libpng's choice for images filtered with every filter: the filter whose
// bytes, read as signed, have the smallest sum of magnitudes, the earliest of
// None, Sub, Up, Average, Paeth on a tie. A band's rows are filtered in
// place, last row first, so the row above is still raw when read.

inline uint32_t magnitude(uint8_t v) { return v < 128 ? v : 256u - v; }

inline uint8_t paeth(uint8_t a, uint8_t b, uint8_t c) {
  const int p = b - c, q = a - c;
  const int pa = p < 0 ? -p : p, pb = q < 0 ? -q : q, pc = p + q < 0 ? -(p + q) : p + q;
  return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

// Filtered candidates of one row, and their sums: the worker's scratch.
struct FilterRows {
  std::vector<uint8_t> rows[4];  // Sub, Up, Average, Paeth
  void reserve(size_t n) {
    for (auto& row : rows) {
      if (row.size() < n) row.resize(n);
    }
  }
};

inline void filter_bytes(const uint8_t* cur, const uint8_t* prev, size_t from, size_t to, size_t bpp,
                         uint8_t* const out[4], uint64_t sum[5]) {
  for (size_t i = from; i < to; ++i) {
    const uint8_t x = cur[i], b = prev[i];
    const uint8_t a = i >= bpp ? cur[i - bpp] : 0, c = i >= bpp ? prev[i - bpp] : 0;
    const uint8_t v[4] = {static_cast<uint8_t>(x - a), static_cast<uint8_t>(x - b),
                          static_cast<uint8_t>(x - ((a + b) >> 1)), static_cast<uint8_t>(x - paeth(a, b, c))};
    sum[0] += magnitude(x);
    for (int k = 0; k < 4; ++k) {
      out[k][i] = v[k];
      sum[k + 1] += magnitude(v[k]);
    }
  }
}

#if defined(__SSE2__)
// Sixteen bytes a step (SSE2 is part of x86-64): the same bytes and sums.
size_t filter_bytes_sse2(const uint8_t* cur, const uint8_t* prev, size_t from, size_t n, size_t bpp,
                         uint8_t* const out[4], uint64_t sum[5]) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i one = _mm_set1_epi8(1);
  __m128i total[5] = {zero, zero, zero, zero, zero};
  const auto magnitudes = [&](__m128i v) { return _mm_sad_epu8(_mm_min_epu8(v, _mm_sub_epi8(zero, v)), zero); };
  const auto abs16 = [&](__m128i v) { return _mm_max_epi16(v, _mm_sub_epi16(zero, v)); };
  const auto pick = [](__m128i mask, __m128i yes, __m128i no) {
    return _mm_or_si128(_mm_and_si128(mask, yes), _mm_andnot_si128(mask, no));
  };
  const auto paeth16 = [&](__m128i a, __m128i b, __m128i c) {
    const __m128i p = _mm_sub_epi16(b, c), q = _mm_sub_epi16(a, c);
    const __m128i pa = abs16(p), pb = abs16(q), pc = abs16(_mm_add_epi16(p, q));
    const __m128i not_a = _mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc));
    return pick(not_a, pick(_mm_cmpgt_epi16(pb, pc), c, b), a);
  };
  size_t i = from;
  for (; i + 16 <= n; i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cur + i));
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cur + i - bpp));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(prev + i));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(prev + i - bpp));
    const __m128i average = _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), one));
    const __m128i lo = paeth16(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero), _mm_unpacklo_epi8(c, zero));
    const __m128i hi = paeth16(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero), _mm_unpackhi_epi8(c, zero));
    const __m128i v[4] = {_mm_sub_epi8(x, a), _mm_sub_epi8(x, b), _mm_sub_epi8(x, average),
                          _mm_sub_epi8(x, _mm_packus_epi16(lo, hi))};
    total[0] = _mm_add_epi64(total[0], magnitudes(x));
    for (int k = 0; k < 4; ++k) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out[k] + i), v[k]);
      total[k + 1] = _mm_add_epi64(total[k + 1], magnitudes(v[k]));
    }
  }
  for (int k = 0; k < 5; ++k) {
    uint64_t halves[2];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(halves), total[k]);
    sum[k] += halves[0] + halves[1];
  }
  return i;
}
#endif

// Filters bytes from..n as far as 16-byte steps reach; returns where it stopped.
using FilterWideFn = size_t (*)(const uint8_t* cur, const uint8_t* prev, size_t from, size_t n, size_t bpp,
                                uint8_t* const out[4], uint64_t sum[5]);

// The scalar choice: nothing done here, all left to filter_bytes.
size_t filter_bytes_none(const uint8_t*, const uint8_t*, size_t from, size_t, size_t, uint8_t* const[4],
                         uint64_t[5]) {
  return from;
}

// Chosen once: SSE2 where it is compiled in (it is part of x86-64, so no CPU
// test), the scalar loop alone under TSRASTER_SCALAR=1 or elsewhere.
FilterWideFn filter_wide() {
#if defined(__SSE2__)
  static const FilterWideFn chosen = tsraster::pixels::scalar_forced() ? filter_bytes_none : filter_bytes_sse2;
#else
  static const FilterWideFn chosen = filter_bytes_none;
#endif
  return chosen;
}

// `row`: the filter byte, then `n` raw bytes, which become the filtered
// ones. `prev`: the raw row above (zeros for the first).
void filter_row(uint8_t* row, const uint8_t* prev, size_t n, size_t bpp, bool all, FilterRows* scratch) {
  row[0] = 0;
  if (!all) return;
  uint8_t* cur = row + 1;
  uint8_t* const out[4] = {scratch->rows[0].data(), scratch->rows[1].data(), scratch->rows[2].data(),
                           scratch->rows[3].data()};
  uint64_t sum[5] = {};
  const size_t head = std::min(n, bpp);
  filter_bytes(cur, prev, 0, head, bpp, out, sum);
  const size_t i = filter_wide()(cur, prev, head, n, bpp, out, sum);
  filter_bytes(cur, prev, i, n, bpp, out, sum);
  int best = 0;
  for (int k = 1; k < 5; ++k) {
    if (sum[k] < sum[best]) best = k;
  }
  row[0] = static_cast<uint8_t>(best);
  if (best != 0) memcpy(cur, out[best - 1], n);
}

// ---- Bands ----------------------------------------------------------------------

struct Band {
  // Rows of `stride` bytes (a filter byte, then the row): `lead` rows before
  // the band's own `own` rows. With `from_top` the lead rows are every row
  // above the band, all filtered (the first against zeros); otherwise the
  // first lead row is only the one above the second, and stays raw.
  std::vector<uint8_t> rows;
  size_t lead = 0, own = 0;
  bool from_top = true;
  bool last = false;
  // The deflate segment: left uninitialised, so only the pages that deflate
  // writes are ever touched.
  std::unique_ptr<uint8_t[]> out;
  size_t out_capacity = 0, out_size = 0;
  void reserve_out(size_t bytes) {
    if (out_capacity >= bytes) return;
    std::unique_ptr<uint8_t[]> bigger(new uint8_t[bytes]);
    if (out_size != 0) memcpy(bigger.get(), out.get(), out_size);
    out = std::move(bigger);
    out_capacity = bytes;
  }
  uLong adler = 1;  // of the band's own filtered rows
  bool done = false;
  bool failed = false;
};

// How bands are filtered and compressed: the row sizes and zlib settings.
struct BandSettings {
  size_t row_bytes = 0, stride = 0, bpp = 1;
  bool all_filters = false;
  int level = 6, strategy = Z_DEFAULT_STRATEGY;
};

// One worker's deflate state, reset for every band.
class Deflater {
 public:
  ~Deflater() {
    if (ready_) deflateEnd(&z_);
  }

  bool compress(const BandSettings& settings, Band* band) {
    if (!ready_) {
      z_ = z_stream{};
      // Raw deflate (negative window bits): the zlib header and check are
      // the writer's, once for the whole stream.
      if (deflateInit2(&z_, settings.level, Z_DEFLATED, -15, 8, settings.strategy) != Z_OK) return false;
      ready_ = true;
    } else if (deflateReset(&z_) != Z_OK) {
      return false;
    }
    const size_t stride = settings.stride;
    uint8_t* base = band->rows.data();
    const size_t first = band->from_top ? 0 : 1;  // the first filtered row
    std::vector<uint8_t>& zero_row = zero_row_;
    if (band->from_top && zero_row.size() < settings.row_bytes) zero_row.assign(settings.row_bytes, 0);
    if (settings.all_filters) scratch_.reserve(settings.row_bytes);
    const size_t rows = band->lead + band->own;
    for (size_t r = rows; r-- > first;) {
      const uint8_t* prev = r == 0 ? zero_row.data() : base + (r - 1) * stride + 1;
      filter_row(base + r * stride, prev, settings.row_bytes, settings.bpp, settings.all_filters, &scratch_);
    }
    const uint8_t* own = base + band->lead * stride;
    const size_t context = (band->lead - first) * stride;
    if (context > 0) {
      const size_t take = std::min(context, kWindow);
      if (deflateSetDictionary(&z_, own - take, static_cast<uInt>(take)) != Z_OK) return false;
    }
    const size_t size = band->own * stride;
    band->adler = adler32_z(1, own, size);
    band->out_size = 0;
    band->reserve_out(deflateBound(&z_, static_cast<uLong>(size)) + 64);
    z_.next_in = const_cast<Bytef*>(own);
    z_.avail_in = static_cast<uInt>(size);
    const int flush = band->last ? Z_FINISH : Z_SYNC_FLUSH;
    for (;;) {
      z_.next_out = band->out.get() + band->out_size;
      z_.avail_out = static_cast<uInt>(band->out_capacity - band->out_size);
      const int status = deflate(&z_, flush);
      band->out_size = band->out_capacity - z_.avail_out;
      // A sync flush is complete when it leaves room unused.
      if (status == Z_STREAM_END || (status == Z_OK && flush == Z_SYNC_FLUSH && z_.avail_in == 0 && z_.avail_out != 0))
        return true;
      if (status != Z_OK && status != Z_BUF_ERROR) return false;
      band->reserve_out(band->out_capacity * 2);
    }
  }

 private:
  z_stream z_{};
  bool ready_ = false;
  std::vector<uint8_t> zero_row_;
  FilterRows scratch_;
};

class ParallelPngSink final : public Sink {
 public:
  ParallelPngSink(OutputFile* out, int level, unsigned threads, size_t band_bytes)
      : out_(out), level_(level), threads_(threads), band_bytes_(band_bytes) {}

  ~ParallelPngSink() override { stop(); }

  Status begin(const Layout& in) override {
    if (threads_ == 0) threads_ = tsraster::pixels::usable_cpus();
    threads_ = std::min(threads_, kMostThreads);
    // libpng's own limits decide what a PNG may be: an image past them goes
    // to libpng, which refuses it before any row buffer is made.
    const bool within_limits = in.width <= PNG_USER_WIDTH_MAX && in.height <= PNG_USER_HEIGHT_MAX;
    if (in.width != 0 && in.height != 0 && within_limits) {
      Result<PngPlan> plan = plan_png(in);
      if (!plan.ok()) return plan.status();
      const Layout& layout = plan.value().out;
      settings_.row_bytes = layout.row_bytes();
      settings_.stride = settings_.row_bytes + 1;
      const size_t band_rows = std::max<size_t>(1, band_bytes_ / settings_.stride);
      // The first band, a quarter of the others, is what the others are
      // sized by: it is compressed before they can be.
      rows_per_band_ = std::max<size_t>(1, band_rows / 4);
      // An image of one band gains nothing from threads; a band is handed
      // to zlib in one piece.
      if (layout.height > band_rows && (lead_rows_for(settings_.stride) + band_rows) * settings_.stride < (1u << 30))
        return begin_parallel(std::move(plan.value()));
    }
    serial_ = make_png_sink(out_, level_);
    return serial_->begin(in);
  }

  Status write_row(const uint8_t* row) override {
    if (serial_) return serial_->write_row(row);
    if (!failure_.ok()) return failure_;
    if (current_ == nullptr) {
      Status status = take_band();
      if (!status.ok()) return fail(status);
    }
    Band& band = *current_;
    memcpy(band.rows.data() + (band.lead + band.own) * settings_.stride + 1, plan_.pipeline.run(row), settings_.row_bytes);
    ++band.own;
    ++rows_;
    if (band.own == rows_per_band_ || rows_ == plan_.out.height) return submit();
    return Status();
  }

  Status finish() override {
    if (serial_) return serial_->finish();
    if (!failure_.ok()) return failure_;
    if (rows_ != plan_.out.height)
      return fail(Status(FLT_ERR_WRITE, "PNG: " + std::to_string(plan_.out.height - rows_) + " rows were not given"));
    while (written_ < submitted_) {
      Status status = write_next(true);
      if (!status.ok()) return fail(status);
    }
    stop();
    return write_chunk("IEND", {});
  }

 private:
  struct Piece {
    const uint8_t* data;
    size_t size;
  };

  Status begin_parallel(PngPlan plan) {
    plan_ = std::move(plan);
    const Layout& layout = plan_.out;
    const bool palette = layout.kind == Kind::Palette;
    // libpng's defaults: every filter (and zlib's strategy for filtered
    // data) unless the image is a palette or has samples below 8 bits.
    settings_.all_filters = !palette && layout.bits >= 8;
    settings_.bpp = std::max<size_t>(1, layout.channels() * layout.bits / 8);
    settings_.level = level_;
    settings_.strategy = settings_.all_filters ? Z_FILTERED : Z_DEFAULT_STRATEGY;
    lead_rows_ = lead_rows_for(settings_.stride);
    context_rows_ = lead_rows_ - 1;
    tail_.assign(lead_rows_ * settings_.stride, 0);

    // Workers, and bands: enough in flight that the workers seldom wait for
    // a slow band ahead of theirs to be written (a worker that the machine
    // does not run for a while holds up every band after its own).
    // One thread: each band is compressed as it is complete, here.
    const size_t slots = threads_ == 1 ? 1 : size_t{3} * threads_ + 2;
    bands_.resize(slots);
    try {
      for (unsigned t = 0; threads_ > 1 && t < threads_; ++t) workers_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      if (workers_.empty()) bands_.resize(1);  // no thread to be had: compress here
    }

    uint8_t ihdr[13];
    sunras::put_word(ihdr, layout.width);
    sunras::put_word(ihdr + 4, layout.height);
    ihdr[8] = static_cast<uint8_t>(layout.bits);
    switch (layout.kind) {
      case Kind::Palette: ihdr[9] = 3; break;
      case Kind::Gray: ihdr[9] = 0; break;
      case Kind::GrayAlpha: ihdr[9] = 4; break;
      case Kind::Rgb: ihdr[9] = 2; break;
      case Kind::Rgba: ihdr[9] = 6; break;
    }
    ihdr[10] = ihdr[11] = ihdr[12] = 0;  // deflate, adaptive filtering, no interlace
    Status status = out_->write(kPngSignature, sizeof kPngSignature);
    if (status.ok()) status = write_chunk("IHDR", {{ihdr, sizeof ihdr}});
    if (status.ok() && palette) {
      std::vector<uint8_t> colours, alpha;
      for (const Rgba& c : layout.palette) {
        colours.insert(colours.end(), {c.r, c.g, c.b});
        alpha.push_back(c.a);
      }
      // tRNS up to the last entry that is not opaque.
      while (!alpha.empty() && alpha.back() == 255) alpha.pop_back();
      status = write_chunk("PLTE", {{colours.data(), colours.size()}});
      if (status.ok() && !alpha.empty()) status = write_chunk("tRNS", {{alpha.data(), alpha.size()}});
    }
    return status;
  }

  // The rows that cover the window, and the one they are filtered against.
  static size_t lead_rows_for(size_t stride) { return (kWindow + stride - 1) / stride + 1; }

  Status write_chunk(const char* type, std::initializer_list<Piece> pieces) {
    size_t length = 0;
    for (const Piece& p : pieces) length += p.size;
    uint8_t head[8];
    sunras::put_word(head, static_cast<uint32_t>(length));
    memcpy(head + 4, type, 4);
    uLong crc = crc32_z(0, head + 4, 4);
    Status status = out_->write(head, sizeof head);
    for (const Piece& p : pieces) {
      if (!status.ok()) break;
      if (p.size == 0) continue;  // (zlib restarts the CRC for a null pointer)
      crc = crc32_z(crc, p.data, p.size);
      status = out_->write(p.data, p.size);
    }
    uint8_t tail[4];
    sunras::put_word(tail, static_cast<uint32_t>(crc));
    if (status.ok()) status = out_->write(tail, sizeof tail);
    return status;
  }

  // After the first band: how well it compressed sets the size of every
  // band after it (so the bands depend on the image and level alone), and
  // bigger bands are fewer in flight. The first is written by then.
  Status size_bands() {
    while (written_ < submitted_) {
      Status status = write_next(true);
      if (!status.ok()) return status;
    }
    const size_t stride = settings_.stride;
    const uint64_t first = uint64_t{rows_per_band_} * stride;
    const size_t band_rows = std::max<size_t>(1, band_bytes_ / stride);
    const uint64_t wanted = first * (band_bytes_ / 16) / std::max<size_t>(first_out_, 1);
    // Within the growth, and a band handed to zlib in one piece.
    const uint64_t most =
        std::min<uint64_t>(uint64_t{band_rows} * stride * kBandGrowth, (uint64_t{1} << 30) - lead_rows_ * stride - 1);
    const size_t rows = std::max(band_rows, static_cast<size_t>(std::min(wanted, most) / stride));
    rows_per_band_ = rows;
    if (rows == band_rows) return Status();
    const size_t fit = std::max<size_t>(2, kBandsInFlightBytes / (rows * stride));
    if (fit < bands_.size()) bands_.resize(fit);
    return Status();
  }

  // The next band to fill, once the one that used its slot is written; its
  // lead rows are the rows above it.
  Status take_band() {
    if (submitted_ == 1) {
      Status sized = size_bands();
      if (!sized.ok()) return sized;
    }
    while (submitted_ - written_ >= bands_.size()) {
      Status status = write_next(true);
      if (!status.ok()) return status;
    }
    Band& band = bands_[submitted_ % bands_.size()];
    const size_t capacity = (lead_rows_ + rows_per_band_) * settings_.stride;
    Status grown = tsraster::detail::guarded([&] {
      if (band.rows.size() < capacity) band.rows.resize(capacity);
      return Status();
    });
    if (!grown.ok()) return grown;
    band.from_top = rows_ <= context_rows_;
    band.lead = band.from_top ? rows_ : lead_rows_;
    band.own = 0;
    band.done = band.failed = false;
    band.out_size = 0;
    memcpy(band.rows.data(), tail_.data() + (lead_rows_ - band.lead) * settings_.stride, band.lead * settings_.stride);
    current_ = &band;
    return Status();
  }

  Status submit() {
    Band& band = *current_;
    current_ = nullptr;
    band.last = rows_ == plan_.out.height;
    // The last lead_rows_ rows so far, raw, for the bands below.
    const size_t stride = settings_.stride;
    const size_t keep = std::min(band.own, lead_rows_);
    memmove(tail_.data(), tail_.data() + keep * stride, (lead_rows_ - keep) * stride);
    memcpy(tail_.data() + (lead_rows_ - keep) * stride, band.rows.data() + (band.lead + band.own - keep) * stride,
           keep * stride);
    if (workers_.empty()) {
      band.failed = !compress(&inline_, &band);
      band.done = true;
    } else {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.push_back(&band);
    }
    ++submitted_;
    work_ready_.notify_one();
    // Whatever is finished goes out now.
    while (written_ < submitted_) {
      bool ready = false;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        ready = bands_[written_ % bands_.size()].done;
      }
      if (!ready) break;
      Status status = write_next(false);
      if (!status.ok()) return fail(status);
    }
    return Status();
  }

  // Writes the oldest band not yet written, waiting for it when `wait`.
  Status write_next(bool wait) {
    Band& band = bands_[written_ % bands_.size()];
    if (wait) {
      std::unique_lock<std::mutex> lock(mutex_);
      band_done_.wait(lock, [&] { return band.done; });
    }
    if (band.failed) return Status(FLT_ERR_NO_MEMORY, "PNG: zlib could not compress (out of memory)");
    const size_t size = band.own * settings_.stride;
    adler_ = written_ == 0 ? band.adler : adler32_combine(adler_, band.adler, static_cast<z_off_t>(size));
    uint8_t header[2] = {0x78, 0};
    const unsigned level_flags = level_ < 2 ? 0 : level_ < 6 ? 1 : level_ == 6 ? 2 : 3;
    header[1] = static_cast<uint8_t>(level_flags << 6);
    header[1] = static_cast<uint8_t>(header[1] + 31 - ((header[0] * 256u + header[1]) % 31));
    uint8_t check[4];
    sunras::put_word(check, static_cast<uint32_t>(adler_));
    const Piece start{header, written_ == 0 ? sizeof header : 0};
    const Piece end{check, band.last ? sizeof check : 0};
    if (written_ == 0) first_out_ = band.out_size;
    ++written_;
    const Piece segment{band.out.get(), band.out_size};
    if (!band.last && gathered_.size() + start.size + segment.size < kIdatBytes) {
      Status kept = tsraster::detail::guarded([&] {
        gathered_.insert(gathered_.end(), start.data, start.data + start.size);
        gathered_.insert(gathered_.end(), segment.data, segment.data + segment.size);
        return Status();
      });
      return kept;
    }
    Status status = write_chunk("IDAT", {{gathered_.data(), gathered_.size()}, start, segment, end});
    gathered_.clear();
    return status;
  }

  void work() {
    Deflater deflater;
    for (;;) {
      Band* band = nullptr;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        work_ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;
        band = queue_.front();
        queue_.pop_front();
      }
      const bool ok = compress(&deflater, band);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        band->failed = !ok;
        band->done = true;
      }
      band_done_.notify_all();
    }
  }

  bool compress(Deflater* deflater, Band* band) {
    try {
      return deflater->compress(settings_, band);
    } catch (const std::bad_alloc&) {
      return false;
    }
  }

  Status fail(Status status) {
    if (failure_.ok()) failure_ = status;
    return status;
  }

  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
      queue_.clear();  // a failed conversion has no use for them
    }
    work_ready_.notify_all();
    for (std::thread& worker : workers_) worker.join();
    workers_.clear();
  }

  OutputFile* out_;
  int level_;
  unsigned threads_;
  size_t band_bytes_;
  std::unique_ptr<Sink> serial_;

  PngPlan plan_;
  BandSettings settings_;
  size_t rows_per_band_ = 1, context_rows_ = 1, lead_rows_ = 2;
  std::vector<uint8_t> tail_;  // the last lead_rows_ rows given, raw
  size_t rows_ = 0;
  std::vector<Band> bands_;
  Band* current_ = nullptr;
  size_t submitted_ = 0, written_ = 0;
  uLong adler_ = 1;
  size_t first_out_ = 0;  // the first band's deflate bytes
  std::vector<uint8_t> gathered_;  // deflate bytes of small bands, for the next IDAT
  Status failure_;

  Deflater inline_;  // without workers
  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable work_ready_, band_done_;
  std::deque<Band*> queue_;
  bool stopping_ = false;
};

}  // namespace

std::unique_ptr<Sink> make_parallel_png_sink(OutputFile* out, int level, unsigned threads, size_t band_bytes) {
  return std::make_unique<ParallelPngSink>(out, level, threads, band_bytes);
}

std::unique_ptr<Sink> make_png_output(OutputFile* out, const ConvertOptions& options) {
  if (options.png_rows) return make_png_sink(out, options.png_level);
  return make_parallel_png_sink(out, options.png_level, options.threads);
}

unsigned png_threads_per_job(unsigned cores, size_t jobs) {
  if (cores == 0) cores = 1;
  if (jobs == 0) jobs = 1;
  return static_cast<unsigned>(std::max<size_t>(1, cores / jobs));
}

}  // namespace tsras_tool
