// SPDX-License-Identifier: MIT
// The WebAssembly build's C face, called from tsraster.mjs: the module's
// entry points over the in-memory kernel, and the pixel layer's plans that
// turn the module's rows into RGBA, as the host library does for `tsras`.
// One file at a time: JavaScript fills it, calls one operation and reads the
// result before the next call. Also built natively, for its tests.
#include <stdint.h>
#include <string.h>

#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include <tsraster/filter.h>
#include <tsraster/host.h>
#include <tsraster/sunras.h>
#include <tsraster/tskernel.h>
#include "host/damaged_rows.h"
#include "host/measure_bytes.h"
#include "host/pad_verdict.h"
#include "host/ras_plan.h"
#include "kernel/memory/memory_files.h"
#include "pixels/colours.h"

#ifdef __EMSCRIPTEN__
#include <emscripten/emscripten.h>
#define TSW_API extern "C" EMSCRIPTEN_KEEPALIVE
#else
#define TSW_API extern "C"
#endif

namespace {

namespace memory = tsraster::kernel::memory;


// The most RGBA one decode hands out: a page's memory is at most 4 GiB, and
// the pixels must fit beside the file's bytes.
constexpr uint64_t kMaxPixelBytes = uint64_t{1} << 30;
constexpr int32_t kReadBufferSize = 1 << 16;
constexpr uint64_t kBandBytes = uint64_t{1} << 20;  // RGBA a band of a banded decode, unless asked otherwise
// After the words of damage, what the caller can do (the tool names its
// --allow-truncated here).
constexpr const char* kTruncatedHint = " (allowTruncated decodes what is there)";

struct State {
  std::string name;                // the file's name, in messages and in the kernel's table
  std::vector<uint8_t> pixels;     // RGBA of the last decode
  int32_t width = 0, height = 0;
  std::string text;                // the last message or JSON
  std::vector<uint8_t> output;     // the last encode's file
  // A banded decode (tsw_decode_bands): pixels holds band_rows rows, handed
  // out by band_out() as each band fills; 0 for a whole decode.
  int32_t band_rows = 0;
  int32_t band_next = 0;     // the row the band expects next
  bool band_order = true;    // false once a row came out of order
  bool alpha = false;        // the last banded decode's pixels carry alpha
};

State& state() {
  static State* s = new State;
  return *s;
}

// The message of a failure, without the file's name (tsraster.mjs puts the
// tool's "tsras: NAME: " first).
int32_t fail(int32_t code, const std::string& message) {
  state().text = message;
  return code == FLT_OK ? FLT_FAILURE : code;
}

// The host's measure of the current file's bytes, as measure_file() measures
// a file.
tsraster::Result<tsraster::FileMeasure> measure_current(const State& s) {
  const std::shared_ptr<const std::vector<uint8_t>> bytes = memory::file_view(s.name);
  if (!bytes) return tsraster::Status(FLT_ERR_OPEN, "no such file");
  return tsraster::measure_bytes(s.name, bytes->data(), bytes->size());
}

// fltInfo on the current file; FLT_OK fills `record`.
int32_t probe(FileInfoRecord* record) {
  memset(record, 0, sizeof *record);
  const int32_t handle = krnOpen(state().name.c_str(), KRN_OPEN_READ_FLAGS, KRN_OPEN_READ_PERMISSION);
  if (handle < 0) return fail(FLT_ERR_OPEN, "no such file");
  ProbeRequest request;
  memset(&request, 0, sizeof request);
  request.file = handle;
  request.file_info = record;
  const int32_t result = fltInfo(&request);
  krnClose(handle);
  if (result == FLT_ERR_READ || result == FLT_ERR_FORMAT) return fail(result, "not a Sun Raster file");
  if (result != FLT_OK) return fail(result, "probe failed");
  return FLT_OK;
}

// A load of the current file into `bitmap`, each row to `callback` with
// `user`; `record` is its probe.
LoadRequest load_request(BitmapRecord* bitmap, FileInfoRecord* record, RowCallback callback, void* user) {
  memset(bitmap, 0, sizeof *bitmap);
  bitmap->bits_per_pixel = record->bits_per_pixel;
  LoadRequest request;
  memset(&request, 0, sizeof request);
  request.file_name = state().name.c_str();
  request.bitmap = bitmap;
  request.row_callback = callback;
  request.user_data = reinterpret_cast<uintptr_t>(user);
  request.read_buffer_size = kReadBufferSize;
  request.file_info = record;
  return request;
}

// The header words the probe does not report.
struct Header {
  uint32_t type = 0, map_type = 0, map_length = 0, length = 0;
};
Header header_of(const std::vector<uint8_t>& file) {
  Header h;
  if (file.size() < sunras::kHeaderSize) return h;
  h.length = sunras::header_word(file.data(), sunras::kLengthOffset);
  h.type = sunras::header_word(file.data(), sunras::kTypeOffset);
  h.map_type = sunras::header_word(file.data(), sunras::kMapTypeOffset);
  h.map_length = sunras::header_word(file.data(), sunras::kMapLengthOffset);
  return h;
}

#ifdef __EMSCRIPTEN__
// Hands rows first .. first + rows - 1, RGBA at `pixels`, to the JavaScript
// that asked for a banded decode (tsraster.mjs sets Module.tswBand).
EM_JS(void, band_out, (int32_t first, int32_t rows, const uint8_t* pixels),
      { Module["tswBand"](first, rows, pixels); });
#else
void band_out(int32_t, int32_t, const uint8_t*) {}
#endif

enum AlphaMode : int32_t { kAlphaAuto = 0, kAlphaKeep = 1, kAlphaDrop = 2 };

struct Decode {
  FileInfoRecord record;
  int32_t alpha_mode = kAlphaAuto;
  bool planned = false;
  tsraster::detail::RasInput input;
  tsraster::pixels::RowPipeline rgba;
  tsraster::pixels::Layout layout;
  tsraster::detail::PadVerdict verdict;
  int32_t rows = 0;     // rows delivered
  int32_t present = 0;  // rows from here on are missing from the file
  // Unpadded rows where the length field says padded ones: the module's rows
  // gathered again into padded rows (FileMeasure::pad_disputed()).
  std::optional<tsraster::detail::PaddedRows> repad;
  std::vector<uint8_t> zeros;  // a missing row as stored: all bits zero
  std::string failure;
};

tsraster::Image image_of(const FileInfoRecord& info, const BitmapRecord& bitmap) {
  tsraster::Image image;
  image.width = info.width;
  image.height = info.height;
  image.depth = info.bits_per_pixel;
  image.color_order = bitmap.color_order;
  image.row_order = bitmap.row_order;
  image.row_bytes = static_cast<size_t>(sunras::row_bytes(info.bits_per_pixel, static_cast<uint64_t>(info.width)));
  if (bitmap.palette_handle != 0 && bitmap.color_count > 0) {
    PaletteEntry entries[sunras::kMaxColors];
    int32_t count = krnPaletteEntries(bitmap.palette_handle, entries, static_cast<int32_t>(sunras::kMaxColors));
    if (count > static_cast<int32_t>(sunras::kMaxColors)) count = static_cast<int32_t>(sunras::kMaxColors);
    for (int32_t i = 0; i < count; ++i)
      image.palette.push_back(tsraster::Rgb{entries[i].red, entries[i].green, entries[i].blue});
  }
  return image;
}

// Plans the rows' way to RGBA for `image`; false on failure.
bool plan(Decode* d, const tsraster::Image& image) {
  d->input = tsraster::detail::plan_ras_input(image, d->alpha_mode != kAlphaDrop);
  tsraster::Result<tsraster::pixels::RowPipeline> planned =
      tsraster::detail::plan_format(d->input.layout, tsraster::PixelFormat::Rgba8, &d->layout);
  if (!planned.ok()) {
    d->failure = planned.status().message();
    return false;
  }
  d->rgba = std::move(planned.value());
  d->input.pipeline.prepare(static_cast<uint32_t>(image.width));
  d->rgba.prepare(static_cast<uint32_t>(image.width));
  d->planned = true;
  return true;
}

// Row `y` in RGBA. A row the file is missing is a stored row of zeros, as
// the host fills it in: white in a bilevel image, the first colour of a
// palette, black otherwise.
void put_row(Decode* d, int32_t y, const uint8_t* row) {
  State& s = state();
  if (y >= d->present) {
    if (d->zeros.empty())
      d->zeros.assign(static_cast<size_t>(sunras::padded_row_bytes(d->record.bits_per_pixel, uint64_t(s.width))) +
                          d->input.layout.row_bytes(),
                      0);
    row = d->zeros.data();
  } else if (d->alpha_mode == kAlphaAuto && d->record.bits_per_pixel == 32 && !d->verdict.alpha()) {
    // Only the rows the file holds say whether the pad bytes are alpha.
    d->verdict.take_span(row, static_cast<size_t>(s.width) * 4, 0);
  }
  const size_t stride = size_t(s.width) * 4;
  if (s.band_rows == 0) {
    d->rgba.run_into(d->input.pipeline.run(row), s.pixels.data() + size_t(y) * stride, stride);
    return;
  }
  // Rows come top to bottom; each band goes out once its last row is in.
  if (y != s.band_next) s.band_order = false;
  s.band_next = y + 1;
  const int32_t slot = y % s.band_rows;
  d->rgba.run_into(d->input.pipeline.run(row), s.pixels.data() + size_t(slot) * stride, stride);
  if (slot == s.band_rows - 1 || y == s.height - 1) band_out(y - slot, slot + 1, s.pixels.data());
}

int32_t TS_CALL on_row(FileInfoRecord*, BitmapRecord* bitmap, uint8_t* row, uint32_t, int32_t y, int32_t,
                       uintptr_t user) noexcept {
  Decode* d = reinterpret_cast<Decode*>(user);
  try {
    if (!d->planned && !plan(d, image_of(d->record, *bitmap))) return FLT_FAILURE;
    State& s = state();
    if (y < 0 || y >= s.height) return FLT_FAILURE;
    if (d->repad) {
      d->repad->take(row, [d](const uint8_t* padded) {
        if (d->rows < state().height) put_row(d, d->rows++, padded);
        return tsraster::Status();
      });
      return FLT_OK;
    }
    d->rows = y + 1;
    put_row(d, y, row);
    return FLT_OK;
  } catch (const std::bad_alloc&) {
    d->failure = "out of memory";
    return FLT_ERR_NO_MEMORY;
  }
}

}  // namespace

// Makes the file `name` of `size` bytes and returns its bytes to fill; null
// when there is no memory for it. The name is what messages call the file.
TSW_API uint8_t* tsw_file(const char* name, uint32_t size) {
  State& s = state();
  memory::remove_file(s.name);
  s.name = name;
  s.pixels = std::vector<uint8_t>();
  s.output = std::vector<uint8_t>();
  return memory::create_file(s.name, size);
}

// The current file's header facts as JSON; FLT_OK, or a failure whose
// message tsw_text() gives.
TSW_API int32_t tsw_info() {
  FileInfoRecord record;
  const int32_t result = probe(&record);
  if (result != FLT_OK) return result;
  const std::shared_ptr<const std::vector<uint8_t>> file = memory::file_view(state().name);
  const Header h = file ? header_of(*file) : Header();
  std::string json = "{\"width\":" + std::to_string(record.width) + ",\"height\":" + std::to_string(record.height) +
                     ",\"depth\":" + std::to_string(record.bits_per_pixel) +
                     ",\"length\":" + std::to_string(h.length) + ",\"type\":" + std::to_string(h.type) +
                     ",\"map_type\":" + std::to_string(h.map_type) +
                     ",\"map_length\":" + std::to_string(h.map_length) +
                     ",\"image_size\":" + std::to_string(record.image_size) + ",\"compression\":\"" +
                     std::string(record.compression_name, strnlen(record.compression_name, sizeof record.compression_name)) +
                     "\"}";
  state().text = std::move(json);
  return FLT_OK;
}

namespace {

// tsw_decode of a file whose measure is `m`.
int32_t decode_measured(const tsraster::FileMeasure& m, int32_t alpha_mode, int32_t allow_truncated) {
  State& s = state();
  Decode d;
  d.alpha_mode = alpha_mode;
  // What no read gets past, then data cut short unless it is allowed: the
  // host's rules and words, from its measure of the file's bytes.
  for (const tsraster::Problem& problem : m.problems()) {
    switch (problem.kind) {
      case tsraster::Problem::Kind::NotSunRaster:
      case tsraster::Problem::Kind::HeaderShort:
      case tsraster::Problem::Kind::FieldTooWide:
      case tsraster::Problem::Kind::DepthUnsupported: return fail(FLT_ERR_FORMAT, tsraster::problem_text(problem));
      default: break;
    }
  }
  const std::string damage = m.damage();
  if (!damage.empty() && !allow_truncated) return fail(FLT_ERR_READ, damage + kTruncatedHint);
  d.present = static_cast<int32_t>(damage.empty() ? m.height : m.rows_complete);
  int32_t result = probe(&d.record);
  if (result != FLT_OK) return result;
  // A header may claim 65535 x 65535 in 32 bytes: the rows it lacks are
  // filled in only up to the host's bound, counted in RGBA, and nothing is
  // allocated for more than the page holds.
  const uint64_t bytes = uint64_t(d.record.width) * uint64_t(d.record.height) * 4;
  if (d.present < d.record.height) {
    const tsraster::Status bounded =
        tsraster::check_fill(damage, uint64_t(d.record.height - d.present), uint64_t(d.record.height),
                             uint64_t(d.record.width) * 4, 0);
    if (!bounded.ok()) return fail(bounded.code(), bounded.message());
  }
  if (bytes > kMaxPixelBytes)
    return fail(FLT_ERR_NO_MEMORY, std::to_string(d.record.width) + " x " + std::to_string(d.record.height) +
                                       " pixels are more than this page decodes (" +
                                       std::to_string(kMaxPixelBytes >> 20) + " MiB of RGBA)");
  s.width = d.record.width;
  s.height = d.record.height;
  try {
    s.pixels.assign(s.band_rows > 0 ? size_t(s.band_rows) * size_t(s.width) * 4 : static_cast<size_t>(bytes), 0);
  } catch (const std::bad_alloc&) {
    return fail(FLT_ERR_NO_MEMORY, "out of memory for " + std::to_string(bytes) + " bytes of RGBA");
  }
  BitmapRecord bitmap;
  LoadRequest request = load_request(&bitmap, &d.record, &on_row, &d);
  if (m.pad_disputed()) d.repad.emplace(static_cast<size_t>(m.row_bytes));
  // The loader stops in a cut colormap, before any row: every row is
  // missing, and the colours are those the file holds.
  if (m.colormap_short()) {
    const std::shared_ptr<const std::vector<uint8_t>> file = memory::file_view(s.name);
    const size_t present = file->size() > sunras::kHeaderSize ? file->size() - sunras::kHeaderSize : 0;
    const tsraster::Image image = tsraster::detail::header_image(
        m, tsraster::detail::cut_colormap_palette(file->data() + sunras::kHeaderSize, present, m.map_length));
    result = plan(&d, image) ? FLT_OK : FLT_FAILURE;
  } else {
    result = fltLoad(&request);
  }
  // Rows the module did not reach are missing ones (the measure said so).
  if (d.failure.empty() && d.rows < d.present) {
    if (bitmap.palette_handle != 0) krnFreePalette(bitmap.palette_handle);
    if (result != FLT_OK) return fail(result, "the module could not read its header or colormap");
    return fail(FLT_ERR_READ, tsraster::problem_text(tsraster::Problem{tsraster::Problem::Kind::RowsDelivered,
                                                                        uint64_t(d.rows), uint64_t(s.height)}));
  }
  try {
    if (d.failure.empty() && d.rows < s.height && (d.planned || plan(&d, image_of(d.record, bitmap))))
      for (int32_t y = d.rows; y < s.height; ++y) put_row(&d, y, nullptr);
  } catch (const std::bad_alloc&) {
    d.failure = "out of memory";
  }
  if (bitmap.palette_handle != 0) krnFreePalette(bitmap.palette_handle);
  if (!d.failure.empty()) return fail(result == FLT_OK ? FLT_ERR_NO_MEMORY : result, d.failure);
  // A kept pad byte that holds no alpha is opaque.
  const bool has_alpha =
      d.record.bits_per_pixel == 32 && (alpha_mode == kAlphaKeep || (alpha_mode == kAlphaAuto && d.verdict.alpha()));
  if (!has_alpha && d.record.bits_per_pixel == 32 && alpha_mode != kAlphaDrop)
    for (size_t i = 3; i < s.pixels.size(); i += 4) s.pixels[i] = 255;
  return FLT_OK;
}

}  // namespace

// Decodes the current file to RGBA (tsw_pixels(), tsw_width() by
// tsw_height()). alpha_mode: 0 the pad byte of a 32-bit file is alpha when
// it holds alpha, 1 always, 2 never. Rows the file is missing are refused
// unless allow_truncated, which gives them as zeros.
TSW_API int32_t tsw_decode(int32_t alpha_mode, int32_t allow_truncated) {
  const tsraster::Result<tsraster::FileMeasure> measured = measure_current(state());
  if (!measured.ok()) return fail(measured.status().code(), measured.status().message());
  return decode_measured(measured.value(), alpha_mode, allow_truncated);
}

namespace {

// Whether a 32-bit file's pad bytes hold alpha, as tsw_decode's verdict
// finds it over the rows the file holds, known before the first row: the
// measure found it for byte-run data; plain rows are looked at here.
bool pads_hold_alpha(const tsraster::FileMeasure& m, const std::vector<uint8_t>& file) {
  if (m.byte_run) return m.pad_alpha;
  tsraster::detail::PadVerdict verdict;
  const uint64_t bytes = uint64_t{m.rows_complete} * m.row_stride;
  if (m.data_offset > file.size() || bytes > file.size() - m.data_offset) return false;
  return verdict.take_span(file.data() + m.data_offset, static_cast<size_t>(bytes), 0);
}

}  // namespace

// tsw_decode a band at a time: `band_rows` rows (0: about kBandBytes) of RGBA go out to
// Module.tswBand(first, rows, pixels) as they are decoded, and no more than
// a band is held. The same pixels as tsw_decode: a 32-bit file's alpha is
// settled before the first row (tsw_alpha() says which), so every band is
// final when it goes out.
TSW_API int32_t tsw_decode_bands(int32_t alpha_mode, int32_t allow_truncated, int32_t band_rows) {
  State& s = state();
  int32_t mode = alpha_mode;
  const tsraster::Result<tsraster::FileMeasure> measured = measure_current(s);
  if (!measured.ok()) return fail(measured.status().code(), measured.status().message());
  const tsraster::FileMeasure& m = measured.value();
  // width <= 65535 when the decode goes ahead (wider is refused there).
  if (band_rows < 1) band_rows = int32_t(kBandBytes / (uint64_t{m.width} * 4 + 1)) + 1;
  // No more rows than the image has: a band is then no bigger than the RGBA
  // that tsw_decode bounds.
  if (uint64_t(band_rows) > m.height) band_rows = m.height > 0 ? int32_t(m.height) : 1;
  if (m.depth == 32 && mode == kAlphaAuto) {
    const std::shared_ptr<const std::vector<uint8_t>> file = memory::file_view(s.name);
    mode = file && pads_hold_alpha(m, *file) ? kAlphaKeep : kAlphaDrop;
  }
  s.band_rows = band_rows;
  s.band_next = 0;
  s.band_order = true;
  const int32_t result = decode_measured(m, mode, allow_truncated);
  s.band_rows = 0;
  s.pixels = std::vector<uint8_t>();
  s.alpha = m.depth == 32 && mode == kAlphaKeep;
  if (result != FLT_OK) return result;
  if (!s.band_order || s.band_next != s.height) return fail(FLT_FAILURE, "rows came out of order");
  return FLT_OK;
}

// Whether the last banded decode's pixels carry alpha (a 32-bit file whose
// pad byte is kept as alpha).
TSW_API int32_t tsw_alpha() { return state().alpha ? 1 : 0; }

namespace {

int32_t TS_CALL count_row(FileInfoRecord*, BitmapRecord*, uint8_t*, uint32_t, int32_t, int32_t,
                          uintptr_t user) noexcept {
  ++*reinterpret_cast<uint64_t*>(user);
  return FLT_OK;
}

// One problem as a line of tsw_text(): kind, have, want, 1 for a note,
// text, separated by tabs (a text holds neither tabs nor newlines).
void add_problem(std::string* out, const tsraster::Problem& problem) {
  *out += std::string(tsraster::problem_kind_name(problem.kind)) + "\t" + std::to_string(problem.have) + "\t" +
          std::to_string(problem.want) + "\t" + (problem.is_note() ? "1" : "0") + "\t" +
          tsraster::problem_text(problem) + "\n";
}

}  // namespace

// The current file's problems, as `tsras check` finds them: its structure,
// then, for a sound one, the module's reading of every row. FLT_OK with the
// problems in tsw_text() (add_problem's lines), or a failure.
TSW_API int32_t tsw_check() {
  State& s = state();
  const tsraster::Result<tsraster::FileMeasure> measured = measure_current(s);
  if (!measured.ok()) return fail(measured.status().code(), measured.status().message());
  const tsraster::FileMeasure& m = measured.value();
  std::vector<tsraster::Problem> problems = m.problems();
  const bool sound = problems.empty() || problems.front().is_note();
  if (m.magic && sound) {
    FileInfoRecord record;
    int32_t result = probe(&record);
    uint64_t rows = 0;
    if (result == FLT_OK) {
      BitmapRecord bitmap;
      LoadRequest request = load_request(&bitmap, &record, &count_row, &rows);
      result = fltLoad(&request);
      if (bitmap.palette_handle != 0) krnFreePalette(bitmap.palette_handle);
      if (result != FLT_OK) s.text = std::string("the module refused the file (") + tsraster::result_text(result) + ")";
    }
    if (result != FLT_OK) {
      tsraster::Problem refused(tsraster::Problem::Kind::Refused);
      refused.message = s.text;
      problems.insert(problems.begin(), std::move(refused));
    } else if (rows != m.height) {
      problems.insert(problems.begin(), tsraster::Problem{tsraster::Problem::Kind::RowsDelivered, rows, m.height});
    }
  }
  std::string out;
  for (const tsraster::Problem& problem : problems) add_problem(&out, problem);
  s.text = std::move(out);
  return FLT_OK;
}

namespace {

// The layout RGBA pixels are saved from, and each row of it from an RGBA row.
enum class Source { Rgba, Rgb, Grey, Indices };

struct Encode {
  tsraster::detail::RasOutput plan;
  tsraster::pixels::Layout layout;
  Source source = Source::Rgba;
  std::vector<uint32_t> keys;  // Indices: the colours' keys (pixels::ColourSet)
  const uint8_t* rgba = nullptr;
  size_t stride = 0;           // RGBA bytes a row
  std::vector<uint8_t> pixels;  // a row in `layout`, when it is not RGBA
  BitmapRecord prepared;
  PaletteBlock palette;
  std::vector<uint8_t> row;  // the module's row buffer: padded row, and a spare byte
  std::string failure;       // why a row could not be saved unchanged
};

// Chooses the layout for `depth` (0: the host's smallest depth that keeps
// every pixel): opaque grey levels as grey, black and white alone or up to
// 256 colours (2^depth when a depth of 8 or below is asked) as a palette,
// else RGB, or RGBA when a pixel is translucent. Fails with the tool's words
// when an asked depth of 8 or below cannot hold the colours.
tsraster::Status choose_layout(Encode* e, uint32_t width, uint32_t height, int32_t depth) {
  const size_t pixels = size_t(width) * height;
  const uint8_t* p = e->rgba;
  bool opaque = true, grey = true, bilevel = true;
  for (size_t i = 0; i < pixels && (opaque || grey); ++i, p += 4) {
    opaque = opaque && p[3] == 255;
    grey = grey && p[0] == p[1] && p[1] == p[2];
    bilevel = bilevel && grey && (p[0] == 0 || p[0] == 255);
  }
  bilevel = bilevel && opaque;
  using tsraster::PixelFormat;
  e->source = opaque ? Source::Rgb : Source::Rgba;
  e->layout = tsraster::format_layout(opaque ? PixelFormat::Rgb8 : PixelFormat::Rgba8, width, height);
  if (depth == 24 || depth == 32) return tsraster::Status();
  if (opaque && grey && !bilevel && (depth == 0 || depth == 8)) {
    e->source = Source::Grey;
    e->layout = tsraster::format_layout(PixelFormat::Gray8, width, height);
    return tsraster::Status();
  }
  const size_t room = depth == 0 ? 256 : size_t{1} << depth;
  tsraster::pixels::ColourSet colours(room);
  bool fit = true;
  for (uint32_t y = 0; y < height && fit; ++y) fit = colours.add_row(e->rgba + size_t(y) * e->stride, width, 4);
  if (!fit) {
    if (depth == 0) return tsraster::Status();
    return tsraster::Status(FLT_FAILURE, "depth " + std::to_string(depth) +
                                             " would lose information: the image has more than " +
                                             std::to_string(room) + " colours");
  }
  e->source = Source::Indices;
  e->keys = colours.keys();
  e->layout.kind = tsraster::pixels::Kind::Palette;
  e->layout.bits = 8;
  e->layout.palette = colours.colours();
  return tsraster::Status();
}

// Row `y` in the chosen layout.
const uint8_t* layout_row(Encode* e, int32_t y) {
  const uint8_t* in = e->rgba + size_t(y) * e->stride;
  const size_t width = e->stride / 4;
  switch (e->source) {
    case Source::Rgba: return in;
    case Source::Rgb:
      for (size_t x = 0; x < width; ++x) memcpy(&e->pixels[3 * x], in + 4 * x, 3);
      break;
    case Source::Grey:
      for (size_t x = 0; x < width; ++x) e->pixels[x] = in[4 * x];
      break;
    case Source::Indices:
      tsraster::pixels::index_row(e->keys, in, uint32_t(width), 4, e->pixels.data());
      break;
  }
  return e->pixels.data();
}

int32_t TS_CALL on_prepare(BitmapRecord*, BitmapRecord** image, int32_t, uint32_t*, uint8_t** row_buffer, int32_t,
                           uintptr_t aux_a, uintptr_t, PaletteBlock** palette_block) noexcept {
  Encode* e = reinterpret_cast<Encode*>(aux_a);
  *image = &e->prepared;
  *row_buffer = e->row.data();
  *palette_block = e->prepared.color_count > 0 ? &e->palette : nullptr;
  return FLT_OK;
}

int32_t TS_CALL on_fetch_row(BitmapRecord*, BitmapRecord*, uint8_t* row_buffer, int32_t y, int32_t, uint32_t,
                             uintptr_t aux_a, uintptr_t, PaletteBlock*) noexcept {
  Encode* e = reinterpret_cast<Encode*>(aux_a);
  try {
    const uint8_t* in = layout_row(e, y);
    const std::optional<std::string> lost = tsraster::detail::lost_pixel(e->plan, e->layout, in, uint32_t(y));
    if (lost) {
      e->failure = *lost;
      return FLT_FAILURE;
    }
    e->plan.pipeline.run_into(in, row_buffer, e->plan.row_bytes);
  } catch (const std::bad_alloc&) {
    e->failure = "out of memory";
    return FLT_ERR_NO_MEMORY;
  }
  row_buffer[e->plan.row_bytes] = 0;  // the pad byte, where the row has one
  return FLT_OK;
}

int32_t TS_CALL on_release(BitmapRecord*, BitmapRecord** image, uint32_t*, uint8_t** row_buffer,
                           PaletteBlock** palette_block) noexcept {
  *image = nullptr;
  *row_buffer = nullptr;
  *palette_block = nullptr;
  return FLT_OK;
}

// The standard file `file` with its pixel data as byte-run packets, a row
// at a time (sunras::encode_row), and its header saying so.
std::vector<uint8_t> byte_run_file(const std::vector<uint8_t>& file, int32_t depth, uint32_t width, uint32_t height) {
  const uint32_t map_length = sunras::header_word(file.data(), sunras::kMapLengthOffset);
  const size_t data = sunras::kHeaderSize + size_t{map_length};
  const size_t stride = static_cast<size_t>(sunras::padded_row_bytes(depth, width));
  std::vector<uint8_t> out(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(data));
  std::vector<uint8_t> packets(static_cast<size_t>(sunras::max_encoded_bytes(stride)));
  for (uint32_t y = 0; y < height; ++y) {
    const size_t n = sunras::encode_row(file.data() + data + size_t(y) * stride, stride, packets.data());
    out.insert(out.end(), packets.begin(), packets.begin() + static_cast<std::ptrdiff_t>(n));
  }
  const uint64_t length = out.size() - data;
  sunras::put_word(out.data() + sunras::kLengthOffset, length > UINT32_MAX ? UINT32_MAX : uint32_t(length));
  sunras::put_word(out.data() + sunras::kTypeOffset, sunras::RT_BYTE_ENCODED);
  return out;
}

}  // namespace

// Writes `width` x `height` RGBA pixels as a Sun Raster file through the
// module's saver (tsw_output() of tsw_output_size() bytes): at `depth` (1,
// 4, 8, 24 or 32), refused where a pixel would change, or with depth 0 the
// smallest that keeps every pixel (choose_layout, then the host's choice for
// that layout: 4 bits only when asked, as common readers refuse them);
// byte-run encoded (type 2) with `rle`.
TSW_API int32_t tsw_encode(const uint8_t* rgba, int32_t width, int32_t height, int32_t depth, int32_t rle) {
  State& s = state();
  s.name = "encoded.ras";
  s.output = std::vector<uint8_t>();
  if (width < 1 || height < 1 || width > sunras::kMaxDimension || height > sunras::kMaxDimension)
    return fail(FLT_FAILURE, "an image of " + std::to_string(width) + " x " + std::to_string(height) +
                                 " pixels: Sun Raster holds 1 to 65535 a side");
  if (depth != 0 && depth != 1 && depth != 4 && depth != 8 && depth != 24 && depth != 32)
    return fail(FLT_FAILURE, "depth must be 1, 4, 8, 24 or 32, not " + std::to_string(depth));
  try {
    Encode e;
    e.rgba = rgba;
    e.stride = size_t(width) * 4;
    const tsraster::Status chosen = choose_layout(&e, uint32_t(width), uint32_t(height), depth);
    if (!chosen.ok()) return fail(chosen.code(), chosen.message());
    e.pixels.resize(e.layout.row_bytes());
    tsraster::Result<tsraster::detail::RasOutput> planned =
        tsraster::detail::plan_ras_output(e.layout, depth == 0 ? std::nullopt : std::optional<int32_t>(depth));
    if (!planned.ok()) return fail(planned.status().code(), planned.status().message());
    e.plan = std::move(planned.value());
    memset(&e.prepared, 0, sizeof e.prepared);
    memset(&e.palette, 0, sizeof e.palette);
    e.prepared.width = width;
    e.prepared.height = height;
    e.prepared.bits_per_pixel = e.plan.depth;
    e.prepared.row_order = BITMAP_ROW_ORDER_TOP_DOWN;
    const bool mapped = e.plan.depth <= 8;
    e.prepared.color_count = mapped ? static_cast<int32_t>(e.plan.colormap.size()) : 0;
    for (size_t i = 0; i < e.plan.colormap.size() && i < sunras::kMaxColors; ++i) {
      const tsraster::Rgb& c = e.plan.colormap[i];
      e.palette.entries[i] = PaletteEntry{c.blue, c.green, c.red, 0};
    }
    e.row.assign(static_cast<size_t>(sunras::padded_row_bytes(e.plan.depth, uint64_t(width))) + 1, 0);
    BitmapRecord bitmap = e.prepared;
    SaveRequest request;
    memset(&request, 0, sizeof request);
    request.file_name = s.name.c_str();
    request.bitmap = &bitmap;
    request.bits_per_pixel = e.plan.depth;
    request.aux_a = reinterpret_cast<uintptr_t>(&e);
    request.prepare = &on_prepare;
    request.release = &on_release;
    request.fetch_row = &on_fetch_row;
    const int32_t result = fltSave(&request);
    std::optional<std::vector<uint8_t>> file = memory::take_file(s.name);
    if (!e.failure.empty()) return fail(result, e.failure);
    if (result != FLT_OK || !file) return fail(result, std::string("the module could not save the image (") +
                                                           tsraster::result_text(result) + ")");
    s.output = rle ? byte_run_file(*file, e.plan.depth, uint32_t(width), uint32_t(height)) : std::move(*file);
    return FLT_OK;
  } catch (const std::bad_alloc&) {
    return fail(FLT_ERR_NO_MEMORY, "out of memory");
  }
}

TSW_API const uint8_t* tsw_output() { return state().output.data(); }
TSW_API uint32_t tsw_output_size() { return static_cast<uint32_t>(state().output.size()); }

TSW_API const uint8_t* tsw_pixels() { return state().pixels.data(); }
TSW_API int32_t tsw_width() { return state().width; }
TSW_API int32_t tsw_height() { return state().height; }
TSW_API const char* tsw_text() { return state().text.c_str(); }
TSW_API uint32_t tsw_text_size() { return static_cast<uint32_t>(state().text.size()); }
