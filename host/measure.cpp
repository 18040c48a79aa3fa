// SPDX-License-Identifier: MIT
// measure_file(): a file's structure against what its header asks for,
// measured the way the loader reads it, without the module. The work is
// bounded by the file's bytes: plain files are measured by arithmetic on
// their size, byte-run data by decoding what the file holds (never by
// walking the rows the header declares).
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <tsraster/host.h>
#include <tsraster/sunras.h>
#include "host/file_text.h"
#include "host/guarded.h"
#include "host/measure_bytes.h"
#include "host/pad_verdict.h"
#include "host/posix_io.h"
#include "pixels/simd.h"

namespace tsraster {
namespace {

using detail::Fd;
using detail::quoted;

// Reads up to `count` bytes at `offset` of the file measured: the bytes
// read, fewer only at its end, or -1 with errno set.
using ReadAt = std::function<ssize_t(uint8_t* buffer, size_t count, uint64_t offset)>;

// Decodes byte-run packets from `offset` on, as one stream, until `total`
// bytes are produced or the data ends. The counts are all the loader's row
// walk depends on: runs carry across row ends, so only the stream matters.
// Real files hold millions of packets of a few bytes, so a packet costs a
// compare or two here: short literal spans are scanned by hand, long ones by
// memchr, and a packet that a read splits is kept for the next read.
// What a walk does with the decoded bytes it passes: nothing, for the
// structure alone; for a 32-bit file, its pad bytes go to a PadVerdict
// until they are found to be alpha.
struct NoPads {
  bool blind() const { return true; }
  void span(const uint8_t*, size_t, uint64_t) {}
  void run(uint8_t, uint64_t, uint64_t) {}
};
struct Pads {
  detail::PadVerdict verdict;
  uint64_t total = 0;
  bool blind() const { return verdict.alpha(); }  // settled: the bytes no longer matter
  void span(const uint8_t* bytes, size_t count, uint64_t position) {
    if (!verdict.alpha()) verdict.take_span(bytes, count, position);
  }
  void run(uint8_t value, uint64_t count, uint64_t position) {
    if (!verdict.alpha()) verdict.take_run(value, count, position, total);
  }
};

// The bulk of a walk: a literal span and the escape packet that ends it in
// a few instructions and no data-dependent branch but the span's length,
// while the buffer holds 16 bytes and a packet more and the image is not
// within a run of its end (the careful walk below takes those). Returns
// where it stopped, at a packet's start. Without SSE2, or under
// TSRASTER_SCALAR=1, the careful walk takes everything.
#if defined(__SSE2__)
// The packets of the 64 bytes at `p`, which begin at a packet's start:
// how many bytes they decode to, and (through `next`) where the packet
// after them starts, 64 to 66 bytes on. Reads p[0] to p[64].
//
// Bit i of `escapes` is byte i being 0x80, bit i of `counted` the byte
// after it being non-zero. Where no escape is the count or value byte of
// another, every escape starts a packet and the block is summed without a
// loop: each packet wholly inside takes 2 bytes (count 0) or 3 for count + 1
// decoded, the rest are literals; psadbw sums the counts and those widths.
// Otherwise the escapes are followed one by one.
uint64_t walk_block(const uint8_t* p, const uint8_t** next) {
  const __m128i escape = _mm_set1_epi8(static_cast<char>(sunras::kEscape));
  const __m128i zero = _mm_setzero_si128();
  const __m128i two = _mm_set1_epi8(2);
  uint64_t escapes = 0, counted = 0;
  __m128i counts = zero, widths = zero;
  for (int k = 0; k < 4; ++k) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    const __m128i after = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k + 1));
    const __m128i is_escape = _mm_cmpeq_epi8(bytes, escape);
    const __m128i is_zero = _mm_cmpeq_epi8(after, zero);
    escapes |= uint64_t{static_cast<uint16_t>(_mm_movemask_epi8(is_escape))} << (16 * k);
    counted |= uint64_t{static_cast<uint16_t>(~_mm_movemask_epi8(is_zero))} << (16 * k);
    counts = _mm_add_epi64(counts, _mm_sad_epu8(_mm_and_si128(after, is_escape), zero));
    // 2 bytes beyond the escape for a count, 1 for a zero count.
    widths = _mm_add_epi64(widths, _mm_sad_epu8(_mm_and_si128(_mm_add_epi8(two, is_zero), is_escape), zero));
  }
  const uint64_t runs = escapes & counted;
  if ((escapes & ((escapes << 1) | (runs << 2))) == 0) {
    const __m128i sums = _mm_sub_epi64(counts, widths);
    int64_t made = 64 + _mm_cvtsi128_si64(sums) + _mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums));
    // A packet that goes on past the block: its bytes there were counted
    // as taken from it.
    size_t over = 0;
    if (escapes >> 63 != 0) over = 1 + (runs >> 63);
    else if ((runs >> 62 & 1) != 0) over = 1;
    made += static_cast<int64_t>(over);
    *next = p + 64 + over;
    return static_cast<uint64_t>(made);
  }
  uint64_t made = 0;
  size_t at = 0;  // where the next packet starts
  for (uint64_t left = escapes; left != 0;) {
    const size_t i = static_cast<size_t>(__builtin_ctzll(left));
    const unsigned count = p[i + 1];
    made += (i - at) + count + 1;
    at = i + (count != 0 ? 3 : 2);
    left = at >= 64 ? 0 : left & (~uint64_t{0} << at);
  }
  if (at < 64) {
    made += 64 - at;
    at = 64;
  }
  *next = p + at;
  return made;
}
#endif

template <class Seen>
const uint8_t* walk_packets(const uint8_t* p, const uint8_t* end, uint64_t total, uint64_t* produced, Seen& seen) {
#if defined(__SSE2__)
  const __m128i escapes = _mm_set1_epi8(static_cast<char>(sunras::kEscape));
  uint64_t made = *produced;
  // Blocks of 64 bytes while what they decode to does not matter: 64 bytes
  // make at most 22 packets of 256 bytes, so a block that starts more than
  // kBlockMost short of the end cannot reach it.
  constexpr uint64_t kBlockMost = 22 * 256 + 64;
  if (seen.blind()) {
    while (end - p >= 64 + 2 && total - made > kBlockMost) made += walk_block(p, &p);
  }
  while (end - p >= 16 + 3) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, escapes)));
    if (mask == 0) {
      if (total - made <= 16) break;
      seen.span(p, 16, made);
      made += 16;
      p += 16;
      continue;
    }
    const unsigned span = static_cast<unsigned>(__builtin_ctz(mask));
    // A run makes at most 256 bytes.
    if (total - made <= span + 256) break;
    seen.span(p, span, made);
    p += span;
    // 0x80 0x00 is one 0x80; 0x80 N V is N + 1 bytes of V.
    const unsigned count = p[1];
    seen.run(count == 0 ? sunras::kEscape : p[2], uint64_t{count} + 1, made + span);
    made += span + 1 + count;
    p += 2 + (count != 0 ? 1 : 0);
  }
  *produced = made;
#else
  (void)end;
  (void)total;
  (void)produced;
  (void)seen;
#endif
  return p;
}

template <class Seen>
bool measure_encoded(const ReadAt& read_at, uint64_t offset, uint64_t file_size, uint64_t total, FileMeasure* measure,
                     Seen& seen) {
  constexpr uint8_t kEscape = sunras::kEscape;
  std::vector<uint8_t> buffer(64 * 1024);
  const bool wide = !pixels::scalar_forced();
  uint64_t produced = 0;
  uint64_t next_read = offset;  // file offset of the byte after the buffer's
  uint64_t consumed = offset;   // file offset after the last whole packet taken
  size_t kept = 0;              // bytes of a split packet at the buffer's start (1 or 2)
  bool cut = false;
  while (produced < total) {
    const ssize_t got = read_at(buffer.data() + kept, buffer.size() - kept, next_read);
    if (got < 0) return false;
    next_read += static_cast<uint64_t>(got);
    const uint8_t* p = buffer.data();
    const uint8_t* const end = p + kept + static_cast<size_t>(got);
    while (produced < total && p < end) {
      if (wide) p = walk_packets(p, end, total, &produced, seen);
      if (p == end) break;
      if (*p != kEscape) {
        // A literal span, up to the next escape or what the image still needs.
        const uint64_t need = total - produced;
        const uint8_t* const limit = static_cast<uint64_t>(end - p) < need ? end : p + need;
        const uint8_t* const quick = limit - p > 16 ? p + 16 : limit;
        const uint8_t* q = p;
        while (q < quick && *q != kEscape) ++q;
        if (q == quick && q < limit) {
          const void* escape = memchr(q, kEscape, static_cast<size_t>(limit - q));
          q = escape != nullptr ? static_cast<const uint8_t*>(escape) : limit;
        }
        seen.span(p, static_cast<size_t>(q - p), produced);
        produced += static_cast<uint64_t>(q - p);
        p = q;
        continue;
      }
      if (end - p < 2 || (p[1] != 0 && end - p < 3)) break;  // the packet goes on in the next read
      if (p[1] == 0) {
        seen.run(kEscape, 1, produced);
        produced += 1;
        p += 2;
      } else {
        seen.run(p[2], uint64_t{p[1]} + 1, produced);
        produced += uint64_t{p[1]} + 1;
        p += 3;
      }
    }
    kept = static_cast<size_t>(end - p);
    consumed = next_read - kept;
    if (produced >= total) break;
    if (got == 0) {
      cut = kept != 0;  // the data ends inside a packet
      break;
    }
    memmove(buffer.data(), p, kept);
  }
  measure->packet_cut = cut;
  measure->run_past_end = produced > total ? produced - total : 0;
  measure->trailing_bytes = produced >= total && file_size > consumed ? file_size - consumed : 0;
  const uint64_t stride = measure->row_stride;
  const uint64_t whole = produced < total ? produced : total;
  const uint64_t rows = stride == 0 ? measure->height : whole / stride;
  measure->rows_complete = static_cast<uint32_t>(rows < measure->height ? rows : measure->height);
  return true;
}

// a * b, or UINT64_MAX where the product does not fit: whole header words
// make rows of up to 2^34 bytes, and 2^32 of them.
uint64_t saturated_product(uint64_t a, uint64_t b) {
  uint64_t product = 0;
  return __builtin_mul_overflow(a, b, &product) ? UINT64_MAX : product;
}

// The header's words, whole (missing bytes are zeros).
void read_header(const uint8_t* header, FileMeasure* measure) {
  measure->width = sunras::header_word(header, sunras::kWidthOffset);
  measure->height = sunras::header_word(header, sunras::kHeightOffset);
  measure->depth = sunras::header_word(header, sunras::kDepthOffset);
  measure->length = sunras::header_word(header, sunras::kLengthOffset);
  measure->type = sunras::header_word(header, sunras::kTypeOffset);
  measure->map_type = sunras::header_word(header, sunras::kMapTypeOffset);
  measure->map_length = sunras::header_word(header, sunras::kMapLengthOffset);
}

// The words the module reads 16 bits of that hold more, in header order.
void add_wide_fields(const FileMeasure& m, std::vector<Problem>* out) {
  const std::pair<uint32_t, uint32_t> fields[] = {
      {sunras::kWidthOffset, m.width}, {sunras::kHeightOffset, m.height},   {sunras::kDepthOffset, m.depth},
      {sunras::kTypeOffset, m.type},   {sunras::kMapTypeOffset, m.map_type}, {sunras::kMapLengthOffset, m.map_length},
  };
  for (const auto& field : fields) {
    if (field.second > sunras::kFieldMax) out->push_back(Problem{Problem::Kind::FieldTooWide, field.second, field.first});
  }
}

// What the module assumes of codes it has no reader for, for a file it
// reads (a wider word is refused instead).
void add_notes(const FileMeasure& m, std::vector<Problem>* out) {
  if (!m.fields_fit()) return;
  if (m.type >= sunras::RT_FORMAT_TIFF) out->push_back(Problem{Problem::Kind::TypeReadAsPlainRows, m.type});
  if (m.map_type > sunras::RMT_RAW) out->push_back(Problem{Problem::Kind::MapTypeReadAsNone, m.map_type, m.map_length});
}

// How a type the module has no reader for is named in a note.
std::string type_named(uint64_t type) {
  const std::string code = std::to_string(type);
  if (type == sunras::RT_FORMAT_TIFF) return "type " + code + " (TIFF)";
  if (type == sunras::RT_FORMAT_IFF) return "type " + code + " (IFF)";
  return "unknown type " + code;
}

const char* field_name(uint64_t offset) {
  switch (offset) {
    case sunras::kWidthOffset: return "width";
    case sunras::kHeightOffset: return "height";
    case sunras::kDepthOffset: return "depth";
    case sunras::kTypeOffset: return "type";
    case sunras::kMapTypeOffset: return "map type";
    case sunras::kMapLengthOffset: return "map length";
  }
  return "header word";
}

}  // namespace

std::string problem_text(const Problem& problem) {
  const std::string have = std::to_string(problem.have), want = std::to_string(problem.want);
  switch (problem.kind) {
    case Problem::Kind::NotSunRaster: return "not a Sun Raster file";
    case Problem::Kind::HeaderShort: return "header cut short: " + have + " of " + want + " bytes";
    case Problem::Kind::DepthUnsupported: return "unsupported depth " + have;
    case Problem::Kind::ColormapShort: return "short colormap: " + have + " of " + want + " bytes";
    case Problem::Kind::RowsMissing: return "truncated pixel data: " + have + " of " + want + " rows missing";
    case Problem::Kind::ByteRunEndsEarly: return "byte-run data ends early: " + have + " of " + want + " rows missing";
    case Problem::Kind::PacketCut: return "byte-run data ends inside a packet";
    case Problem::Kind::InterlacedEndsInPass:
      return "truncated pixel data: the interlaced image data ends in pass " + have + " of " + want;
    case Problem::Kind::InterlacedDataShort:
      return "truncated pixel data: the interlaced image data holds " + have + " of " + want + " bytes";
    case Problem::Kind::TrailingData: return "trailing data: " + have + " bytes after the last row";
    case Problem::Kind::RowsDelivered: return "the module delivered " + have + " of " + want + " rows";
    case Problem::Kind::Refused: return problem.message;
    case Problem::Kind::FieldTooWide:
      return std::string(field_name(problem.want)) + " " + have + " is more than the " +
             std::to_string(sunras::kFieldMax) + " the Sun Raster module reads";
    case Problem::Kind::UnpaddedOrCut:
      return "rows without their pad byte, or the last " + have + (problem.have == 1 ? " byte" : " bytes") +
             " missing: the length field says padded rows";
    case Problem::Kind::TypeReadAsPlainRows: return type_named(problem.have) + ": pixel data read as plain rows";
    case Problem::Kind::MapTypeReadAsNone:
      return "unknown map type " + have + ": read as no colormap" +
             (problem.want == 0 ? std::string() : ", its " + want + " bytes passed over");
  }
  return "unknown problem";
}

const char* problem_kind_name(Problem::Kind kind) {
  switch (kind) {
    case Problem::Kind::NotSunRaster: return "not_sun_raster";
    case Problem::Kind::HeaderShort: return "header_short";
    case Problem::Kind::DepthUnsupported: return "depth_unsupported";
    case Problem::Kind::ColormapShort: return "colormap_short";
    case Problem::Kind::RowsMissing: return "rows_missing";
    case Problem::Kind::ByteRunEndsEarly: return "byte_run_ends_early";
    case Problem::Kind::PacketCut: return "packet_cut";
    case Problem::Kind::InterlacedEndsInPass: return "interlaced_ends_in_pass";
    case Problem::Kind::InterlacedDataShort: return "interlaced_data_short";
    case Problem::Kind::TrailingData: return "trailing_data";
    case Problem::Kind::RowsDelivered: return "rows_delivered";
    case Problem::Kind::Refused: return "refused";
    case Problem::Kind::FieldTooWide: return "field_too_wide";
    case Problem::Kind::UnpaddedOrCut: return "unpadded_or_cut";
    case Problem::Kind::TypeReadAsPlainRows: return "type_read_as_plain_rows";
    case Problem::Kind::MapTypeReadAsNone: return "map_type_read_as_none";
  }
  return "unknown";
}

std::string byte_amount(uint64_t bytes, bool up) {
  int shift = 30;
  while (shift > 0 && bytes < (uint64_t{10} << shift) && (bytes == 0 || bytes % (uint64_t{1} << shift) != 0)) shift -= 10;
  const uint64_t unit = uint64_t{1} << shift;
  const uint64_t count = bytes / unit + (up && bytes % unit != 0 ? 1 : 0);
  return std::to_string(count) + (shift == 0 ? " bytes" : shift == 10 ? " KiB" : shift == 20 ? " MiB" : " GiB");
}

uint64_t fill_limit(uint64_t present, uint64_t max_output) {
  if (max_output != 0) return max_output;
  const uint64_t scaled = saturated_product(present, kFillFactor);
  return scaled > kMinFillLimit ? scaled : kMinFillLimit;
}

Status check_fill(const std::string& damage, uint64_t missing, uint64_t height, uint64_t row_bytes,
                  uint64_t max_output) {
  const uint64_t fill = saturated_product(missing, row_bytes);
  const uint64_t present = saturated_product(height - (missing < height ? missing : height), row_bytes);
  const uint64_t limit = fill_limit(present, max_output);
  if (fill <= limit) return Status();
  std::string message = damage + "; filling them in would make " + byte_amount(fill, true) + " of zero rows for " +
                        byte_amount(present, false) + " of rows present, more than max_output allows (" +
                        byte_amount(limit, false);
  if (max_output == 0)
    message += " by default: " + std::to_string(kFillFactor) + " times the rows present, at least " +
               byte_amount(kMinFillLimit, false);
  return Status(FLT_ERR_READ, message + ")");
}

std::vector<Problem> FileMeasure::problems() const {
  using Kind = Problem::Kind;
  if (!magic) return {Problem{Kind::NotSunRaster}};
  if (!header_complete) return {Problem{Kind::HeaderShort, file_size, sunras::kHeaderSize}};
  std::vector<Problem> out;
  add_wide_fields(*this, &out);
  if (!depth_supported) out.push_back(Problem{Kind::DepthUnsupported, depth});
  // Every problem, not the first: a colormap cut short leaves the rows
  // missing too, and both are said.
  if (colormap_short()) out.push_back(Problem{Kind::ColormapShort, colormap_present, map_length});
  if (!depth_supported) return out;
  // The rows missing when padded are the tail the length field claims, one
  // byte a row; either reading is said, not rows missing alone.
  if (pad_disputed()) out.push_back(Problem{Kind::UnpaddedOrCut, height});
  else if (rows_missing() != 0) out.push_back(Problem{byte_run ? Kind::ByteRunEndsEarly : Kind::RowsMissing, rows_missing(), height});
  if (packet_cut) out.push_back(Problem{Kind::PacketCut});
  if (trailing_bytes != 0) out.push_back(Problem{Kind::TrailingData, trailing_bytes});
  add_notes(*this, &out);
  return out;
}

std::string FileMeasure::damage() const {
  if (!magic || !header_complete) return std::string();
  for (const Problem& problem : problems()) {
    if (problem.is_damage()) return problem_text(problem);
  }
  return std::string();
}

std::vector<Problem> wide_fields(const uint8_t* header) {
  FileMeasure measure;
  read_header(header, &measure);
  std::vector<Problem> out;
  add_wide_fields(measure, &out);
  return out;
}

namespace {

// The measure of the `file_size` bytes of `file` that `read_at` reads.
Result<FileMeasure> measure_read(const std::string& file, uint64_t file_size, const ReadAt& read_at) {
  return detail::guarded([&]() -> Result<FileMeasure> {
    FileMeasure measure;
    measure.file_size = file_size;

    uint8_t header[sunras::kHeaderSize] = {};
    const ssize_t got = read_at(header, sizeof header, 0);
    if (got < 0) return Status(kErrSystem, "cannot read " + quoted(file) + ": " + strerror(errno));
    if (got < 4 || memcmp(header, sunras::kMagicBytes, sizeof sunras::kMagicBytes) != 0) return measure;
    measure.magic = true;
    measure.header_complete = got == static_cast<ssize_t>(sunras::kHeaderSize);
    // Missing header bytes read as zeros (the buffer starts zeroed). A file
    // whose words the module reads otherwise is measured as they state it
    // (what it is refused for comes first among its problems).
    read_header(header, &measure);
    const uint64_t after_header = measure.file_size > sunras::kHeaderSize ? measure.file_size - sunras::kHeaderSize : 0;
    measure.colormap_present = after_header < measure.map_length ? after_header : measure.map_length;
    measure.colormap_entries = measure.map_type == sunras::RMT_EQUAL_RGB ? measure.map_length / 3 : 0;
    measure.depth_supported = sunras::supported_depth(static_cast<int32_t>(measure.depth));
    if (!measure.header_complete || !measure.depth_supported) return measure;

    measure.data_offset = uint64_t{sunras::kHeaderSize} + measure.map_length;
    measure.row_bytes = sunras::row_bytes(static_cast<int32_t>(measure.depth), measure.width);
    measure.byte_run = measure.type == sunras::RT_BYTE_ENCODED;
    const uint64_t data = measure.file_size > measure.data_offset ? measure.file_size - measure.data_offset : 0;
    if (measure.byte_run) {
      measure.row_stride = sunras::round_even(measure.row_bytes);
      const uint64_t total = saturated_product(measure.row_stride, measure.height);
      bool read = false;
      if (measure.depth == 32) {
        // The pad bytes are looked at on the way: only the rows wholly there count.
        Pads pads;
        pads.total = total;
        read = measure_encoded(read_at, measure.data_offset, measure.file_size, total, &measure, pads);
        measure.pad_alpha =
            pads.verdict.alpha() && pads.verdict.at() < uint64_t{measure.rows_complete} * measure.row_stride;
      } else {
        NoPads none;
        read = measure_encoded(read_at, measure.data_offset, measure.file_size, total, &measure, none);
      }
      if (!read) return Status(kErrSystem, "cannot read " + quoted(file) + ": " + strerror(errno));
      return measure;
    }
    // The loader's rule (data is below 2^63: a file's size is an off_t, so
    // rows whose bytes do not fit in 64 bits are not there unpadded), but
    // for a length field that says padded rows: then the size of unpadded
    // ones is as much the padded rows cut short, and measured so.
    const bool unpadded = saturated_product(measure.row_bytes, measure.height) != UINT64_MAX &&
                          sunras::rows_unpadded(static_cast<int64_t>(data), measure.row_bytes, measure.height);
    measure.row_stride = sunras::round_even(measure.row_bytes);
    if (unpadded && !measure.pad_disputed()) measure.row_stride = measure.row_bytes;
    const uint64_t needed = saturated_product(measure.row_stride, measure.height);
    const uint64_t rows = measure.row_stride == 0 ? measure.height : data / measure.row_stride;
    measure.rows_complete = static_cast<uint32_t>(rows < measure.height ? rows : measure.height);
    measure.trailing_bytes = data > needed ? data - needed : 0;
    return measure;
  });
}

}  // namespace

Result<FileMeasure> measure_file(const std::string& file) {
  return detail::guarded([&]() -> Result<FileMeasure> {
    Fd in{::open(file.c_str(), O_RDONLY | O_CLOEXEC)};
    if (in.fd < 0) return Status(FLT_ERR_OPEN, "cannot open " + quoted(file) + ": " + strerror(errno));
    struct stat st{};
    if (fstat(in.fd, &st) != 0) return Status(kErrSystem, "cannot examine " + quoted(file) + ": " + strerror(errno));
    const int fd = in.fd;
    return measure_read(file, static_cast<uint64_t>(st.st_size), [fd](uint8_t* buffer, size_t count, uint64_t offset) {
      return detail::read_at(fd, buffer, count, offset);
    });
  });
}

Result<FileMeasure> measure_bytes(const std::string& name, const uint8_t* bytes, size_t size) {
  return measure_read(name, size, [bytes, size](uint8_t* buffer, size_t count, uint64_t offset) -> ssize_t {
    if (offset >= size) return 0;
    const size_t n = count < size - offset ? count : static_cast<size_t>(size - offset);
    memcpy(buffer, bytes + offset, n);
    return static_cast<ssize_t>(n);
  });
}

}  // namespace tsraster
