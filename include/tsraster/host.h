// SPDX-License-Identifier: MIT
// host.h - libtsrashost, a typed C++17 API over the Sun Raster filter module.
//
// The host library plays the kernel's part: it loads libtsraster at run time
// (dlopen, entry points resolved by name), fills the module's request records
// and implements the callbacks. Callers see three operations:
//
//   Module::probe  describe a file (the module's fltInfo);
//   Module::load   stream a file's rows to a handler (fltLoad);
//   Module::save   write a file from rows produced on demand (fltSave);
//
// plus measure_file(), which measures a file's structure (colormap, padding,
// truncation, trailing bytes) without the module, for diagnostics.
//
// Over those, the pixel API: read a file into a pixel format the caller
// chooses (grey, grey+alpha, RGB, RGBA or palette indices, 8 bits a sample),
// whole or row by row, and write one from the same formats with the smallest
// depth that keeps every pixel, or an explicit one refused where a pixel
// would change, plain or byte-run encoded:
//
//   tsraster::Result<tsraster::Module> module = tsraster::Module::open();
//   tsraster::ReadOptions options;
//   options.format = tsraster::PixelFormat::Rgba8;       // like stbi_load(..., 4)
//   tsraster::Result<tsraster::PixelImage> image = module->read("in.ras", options);
//   if (!image) { report(image.status().message()); return; }
//   // image->data: height rows of width * 4 bytes, R, G, B, A, top row first.
//   tsraster::WriteOptions out;
//   out.byte_run = true;                               // type 2, RT_BYTE_ENCODED
//   tsraster::Status saved = module->write("out.ras", image->info.layout, image->data.data(), out);
//
// The same reads take a Sun Raster file held in memory or an open
// descriptor, and the writes a descriptor: module->read(bytes, size,
// options), read_fd(socket, options), write_fd(1, layout, data, out).
//
// Compatibility: libtsrashost.so.N. N changes whenever the ABI breaks (a
// type's layout, a signature, a removed name, a changed meaning); within one N
// releases only add. Users build against this header and link the library by
// its soname; the kernel library it uses internally is not part of its ABI.
//
// Failures come back as values: a Status with the module's result code (or
// one of the host codes below) and a message naming the file. Each kind of
// failure has one code: no magic number (an empty file too) or a header word
// too wide for the module, FLT_ERR_FORMAT; a file cut short in its header,
// colormap or rows, FLT_ERR_READ; a depth the module does not load,
// FLT_ERR_BITS_PER_PIXEL; a file that changed while it was read,
// kErrChanged. Messages whose words do not name the file begin with it:
// "'x.ras': truncated pixel data: 37 of 200 rows missing", the words after
// the name those of problem_text(). No exception
// leaves this library, and none ever crosses into the module: the callbacks
// catch everything a handler throws and turn it into a result code.
//
// A Module is cheap to copy (copies share the loaded library) and may be used
// from several threads at once: the module keeps no state between calls.
#ifndef TSRASTER_HOST_H
#define TSRASTER_HOST_H

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <tsraster/filter.h>
#include <tsraster/sunras.h>

#if defined(_WIN32)
#define TSRAS_HOST_API
#elif defined(__GNUC__)
#define TSRAS_HOST_API __attribute__((visibility("default")))
#else
#define TSRAS_HOST_API
#endif

namespace tsraster {

// ---- Result codes ---------------------------------------------------------
// The module's codes (FLT_OK, FLT_ERR_FORMAT, ... in <tsraster/filter.h>) pass
// through unchanged. The host adds these, all below any module code.
constexpr int32_t kErrModule = -1000;    // the module could not be loaded or lacks an entry point
constexpr int32_t kErrArgument = -1001;  // a request the format cannot express (size, depth, palette)
constexpr int32_t kErrHandler = -1002;   // a row handler or producer failed without a code, or threw
constexpr int32_t kErrSystem = -1003;    // an operating-system call of the host failed
constexpr int32_t kErrChanged = -1004;   // the file changed (size, identity) while it was read

// Short text for a result code: "not a Sun Raster file", "file cut short",
// "out of memory", "unknown result code" for values no table entry names.
// Never null.
TSRAS_HOST_API const char* result_text(int32_t code);

// The outcome of an operation: FLT_OK, or a failure code with a message that
// names the file ("cannot open 'x.ras': No such file or directory").
class TSRAS_HOST_API Status {
 public:
  Status() = default;  // success
  Status(int32_t code, std::string message) : code_(code), message_(std::move(message)) {}
  static Status success() { return Status(); }

  bool ok() const { return code_ == FLT_OK; }
  explicit operator bool() const { return ok(); }
  int32_t code() const { return code_; }
  // Empty on success.
  const std::string& message() const { return message_; }

 private:
  int32_t code_ = FLT_OK;
  std::string message_;
};

// A value or the Status that explains why there is none.
template <class T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit on purpose
  Result(Status status) : status_(std::move(status)) {}  // NOLINT
  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Status& status() const { return status_; }
  // Only when ok().
  const T& value() const& { return *value_; }
  T& value() & { return *value_; }
  T&& value() && { return std::move(*value_); }
  const T* operator->() const { return &*value_; }
  T* operator->() { return &*value_; }

 private:
  std::optional<T> value_;
  Status status_;
};

// ---- Values ---------------------------------------------------------------

// What fltInfo reports. Width, height and depth are the low 16 bits of the
// header words, 0 to 65535; the depth is reported whether or not it loads.
struct FileInfo {
  int32_t width = 0;
  int32_t height = 0;
  int32_t depth = 0;
  uint32_t image_size = 0;   // bytes at 4-byte aligned rows, saturated at 2^32 - 1
  std::string compression;   // "None", "Run Length", "Embedded TIFF", "Embedded IFF"
  bool deep_pixels = false;  // depth above 8
};

struct Rgb {
  uint8_t red = 0;
  uint8_t green = 0;
  uint8_t blue = 0;
  friend bool operator==(const Rgb& a, const Rgb& b) {
    return a.red == b.red && a.green == b.green && a.blue == b.blue;
  }
  friend bool operator!=(const Rgb& a, const Rgb& b) { return !(a == b); }
};

// The image a load delivers, complete before its first row.
struct Image {
  int32_t width = 0;
  int32_t height = 0;
  int32_t depth = 0;              // 1, 4, 8, 24 or 32
  std::vector<Rgb> palette;       // the module's palette (1 to 256 entries), or empty
  // Byte order of the colour bytes of a 24- or 32-bit pixel:
  // BITMAP_COLOR_ORDER_RGB for RT_FORMAT_RGB files, BGR for every other type.
  int32_t color_order = BITMAP_COLOR_ORDER_BGR;
  int32_t row_order = BITMAP_ROW_ORDER_TOP_DOWN;  // the loader's only order: row 0 first, on top
  size_t row_bytes = 0;           // pixel bytes of one row, the pad byte excluded
};

// One delivered row: `size` (== Image::row_bytes) bytes of pixels exactly as
// stored: 1- and 4-bit pixels packed from the most significant bit, 24-bit
// pixels as three colour bytes in color_order, 32-bit pixels as a pad byte
// followed by those three. Valid only during the handler call.
struct Row {
  const uint8_t* data = nullptr;
  size_t size = 0;
  int32_t index = 0;  // 0 is the top row
};

// Called once per row, top row first. Returning a failure stops the load; that
// Status is what load() returns. Exceptions are caught and reported with
// kErrHandler.
using RowHandler = std::function<Status(const Image& image, const Row& row)>;

// The image a save writes.
struct SaveImage {
  int32_t width = 0;          // 0 to 65535: the header holds 16 bits
  int32_t height = 0;         // 0 to 65535
  int32_t depth = 8;          // 1, 4, 8, 24 or 32; others are refused by the module
  std::vector<Rgb> palette;   // colormap for depths 1, 4 and 8, at most 256 entries;
                              // empty writes no colormap (1-bit: bit 1 is black)
};

// Fills `buffer` with the `size` pixel bytes of row `row` (top row is 0), in
// the byte layout of Row above. The library zeroes the pad byte of odd-length
// rows itself. Returning a failure stops the save; that Status is returned.
using RowProducer = std::function<Status(int32_t row, uint8_t* buffer, size_t size)>;

// ---- Pixel layouts ------------------------------------------------------------
// One description of a row layout that the readers produce and the writers
// accept (the tsras tool's PNG and netpbm code uses it too). All of it is
// inline: nothing of it is exported.
namespace pixels {

// How a row stores its pixels. Samples of fewer than 8 bits are packed from
// the most significant bit; 16-bit samples are big-endian (as in PNG and
// netpbm). Colour channels are always in the order R, G, B, then alpha.
enum class Kind : uint8_t { Palette, Gray, GrayAlpha, Rgb, Rgba };

struct Rgba {
  uint8_t r = 0, g = 0, b = 0, a = 255;
  friend bool operator==(const Rgba& x, const Rgba& y) { return x.r == y.r && x.g == y.g && x.b == y.b && x.a == y.a; }
  friend bool operator!=(const Rgba& x, const Rgba& y) { return !(x == y); }
};

struct Layout {
  uint32_t width = 0;
  uint32_t height = 0;
  Kind kind = Kind::Rgb;
  uint32_t bits = 8;            // per sample. Palette: 1, 2, 4, 8; Gray: also 16; others: 8, 16
  std::vector<Rgba> palette;    // Palette only, at most 256 entries (those past 2^bits unused)
  // Whether every index is below palette.size(). Sun Raster files may hold
  // indices past their colormap; those read as opaque black.
  bool indices_bounded = true;

  uint32_t channels() const {
    switch (kind) {
      case Kind::Palette:
      case Kind::Gray: return 1;
      case Kind::GrayAlpha: return 2;
      case Kind::Rgb: return 3;
      case Kind::Rgba: return 4;
    }
    return 1;
  }
  size_t row_bytes() const { return (size_t{width} * channels() * bits + 7) / 8; }
  // Palette entry i, with the black that indices past the palette read as.
  Rgba entry(size_t i) const { return i < palette.size() ? palette[i] : Rgba{0, 0, 0, 255}; }
  // Entries a pixel can reach: 2^bits, or the palette's size when bounded.
  size_t reachable() const {
    const size_t all = size_t{1} << bits;
    return indices_bounded && palette.size() < all ? palette.size() : all;
  }
  // Alpha channel, or a reachable palette entry that is not opaque.
  bool has_alpha() const {
    if (kind == Kind::GrayAlpha || kind == Kind::Rgba) return true;
    if (kind != Kind::Palette) return false;
    for (size_t i = 0; i < reachable(); ++i) {
      if (entry(i).a != 255) return true;
    }
    return false;
  }
};

}  // namespace pixels

// ---- Pixel formats a caller asks for -------------------------------------------

// Eight bits a sample, channels in the order named, rows tightly packed
// (width * bytes_per_pixel bytes), top row first.
enum class PixelFormat : uint8_t {
  Gray8,       // L: colour files are turned grey as Pillow's convert("L") does:
               // (19595 R + 38470 G + 7471 B + 32768) >> 16
  GrayAlpha8,  // L, A
  Rgb8,        // R, G, B
  Rgba8,       // R, G, B, A (255 unless a 32-bit file's pad byte is kept as alpha)
  Index8,      // one palette index a pixel; the palette comes separately.
               // Refused for 24- and 32-bit files, which have none.
};

// 1, 2, 3, 4 or 1.
TSRAS_HOST_API uint32_t bytes_per_pixel(PixelFormat format);
// "gray8", "gray-alpha8", "rgb8", "rgba8", "index8".
TSRAS_HOST_API const char* format_name(PixelFormat format);
// The layout of `format` rows of `width` x `height` pixels (`palette` for
// Index8 only).
TSRAS_HOST_API pixels::Layout format_layout(PixelFormat format, uint32_t width, uint32_t height,
                                             std::vector<pixels::Rgba> palette = {});

struct FileMeasure;

// What a read makes of the pad byte of a 32-bit pixel, the byte stored
// before its three colour bytes. The format leaves it unused; writers that
// have no alpha fill it with 0 or 255, and others (ImageMagick,
// GraphicsMagick, this library's writes of images with alpha) store alpha
// there.
enum class PadByte : uint8_t {
  Auto,   // alpha when the file's pad bytes hold alpha (pad_holds_alpha()), else dropped
  Alpha,  // alpha, whatever its values
  Drop,   // dropped: alpha is 255
};

struct ReadOptions {
  // The delivered rows' format; none: as the file stores them, in the
  // Layout terms above: palette indices packed at 1, 4 or 8 bits with the
  // module's palette (1-bit without colormap: index 0 white, 1 black; 8-bit
  // without colormap: the grey ramp), 16 grey levels packed at 4 bits for a
  // 4-bit file without colormap, 24-bit as R, G, B whatever the file's order,
  // 32-bit as R, G, B, A when the pad byte is kept as alpha, else R, G, B.
  std::optional<PixelFormat> format;
  // 32-bit files: what the pad byte becomes. Auto reads the file's pad bytes
  // before the first row only where the rows can show alpha (format none,
  // Rgba8 or GrayAlpha8); for Rgb8 and Gray8 it drops them unread.
  PadByte pad_byte = PadByte::Auto;
  // A file cut short (rows missing, its colormap or a byte-run packet cut)
  // is refused with FLT_ERR_READ, in the words `tsras check` prints after
  // the file's name ("'x.ras': truncated pixel data: 37 of 200 rows missing"). With this set it is read: rows the file lacks
  // are delivered as zero bytes, and PixelInfo says how many there were.
  // Rows one byte short each against a length field of padded rows
  // (FileMeasure::pad_disputed()) are read as the padded rows, the last
  // ones missing.
  bool allow_truncated = false;
  // With allow_truncated: the most bytes of zero rows the read may deliver
  // for the rows the file lacks, counted in the delivered format; 0: the
  // default bound of fill_limit(). A read past it is refused before its
  // first row (check_fill()), so read() never allocates for it.
  uint64_t max_output = 0;
  // What measure_file() found of this file, when the caller measured it
  // already (it must be of the file as it is now): the read takes it instead
  // of measuring again, which for byte-run data means decoding the packets.
  const FileMeasure* measure = nullptr;
};

// What a read delivers, known before the first row.
struct PixelInfo {
  pixels::Layout layout;      // the rows: width, height, kind, bits and palette.
                              // Index8: the file's palette, as many entries as
                              // it defines; indices at or past its end mean
                              // opaque black (the format allows them).
  int32_t depth = 0;          // the file's depth: 1, 4, 8, 24 or 32
  bool byte_run = false;      // the file is byte-run encoded (RT_BYTE_ENCODED)
  uint32_t rows_missing = 0;  // rows the file lacked, delivered as zeros
  std::string damage;         // what it lacked, in check's words; empty for a whole file
};

// A whole image: info.layout.height rows of info.layout.row_bytes() bytes.
struct PixelImage {
  PixelInfo info;
  std::vector<uint8_t> data;
  const uint8_t* row(uint32_t y) const { return data.data() + size_t{y} * info.layout.row_bytes(); }
};

// Called once per row, top row (0) first, with layout.row_bytes() bytes valid
// during the call. A failure stops the read and is what it returns.
using PixelRowHandler = std::function<Status(const PixelInfo& info, const uint8_t* row, uint32_t y)>;

struct WriteOptions {
  // Output depth. None: the smallest that keeps every pixel: black and white
  // 1 bit without colormap; palettes of 1 or 2 entries 1 bit with a 2-entry
  // colormap; other palettes and grey 8 bits with a colormap (4 bits only
  // when asked for: netpbm, ImageMagick and GraphicsMagick refuse 4-bit
  // files); RGB 24; anything with alpha 32, alpha in the pad byte.
  // 1, 4, 8, 24 or 32: that depth, refused where any pixel would change. Palette
  // indices are checked against it row by row as they are written, and so
  // is the alpha of RGBA, grey-and-alpha and palette rows at a depth
  // without alpha (dropped where it is 255, refused where it is not), so a
  // refusal can come after part of the file is out.
  std::optional<int32_t> depth;
  // Byte-run encoded (RT_BYTE_ENCODED) instead of plain rows. Needs a file
  // that can be rewritten at its start (ras_length is the encoded size).
  bool byte_run = false;
};

// The Sun Raster image `layout` is written as with `options`: its depth and
// colormap, and why it is refused (a Status with kErrArgument) when it is.
struct WritePlan {
  int32_t depth = 0;
  std::vector<Rgb> colormap;  // empty: none (1-bit: bit 1 is black)
};
TSRAS_HOST_API Result<WritePlan> plan_write(const pixels::Layout& layout, const WriteOptions& options);

// Points *row at row `y` (layout.row_bytes() bytes in that layout),
// valid until the next call. Called for y = 0, 1, ... in order.
using PixelRowSource = std::function<Status(uint32_t y, const uint8_t** row)>;

// How a read from memory or from a descriptor names and bounds its source.
struct SourceOptions {
  // What messages call the source ("'photo.ras': truncated pixel data: ...");
  // empty: "<memory>" or "<fd N>".
  std::string name;
  // A descriptor that cannot seek (a pipe, a socket) is copied as it is
  // read: the most bytes taken from it, refused beyond (FLT_ERR_READ); 0:
  // no bound but the header's (what its image can take at most).
  uint64_t max_input = 0;
};

// ---- Structure of a file, measured without the module ------------------------

// Names of header codes: "standard", "byte-encoded", "rgb", ...; "unknown".
TSRAS_HOST_API const char* type_name(uint32_t type);
// "none", "equal-rgb", "raw"; "unknown".
TSRAS_HOST_API const char* map_type_name(uint32_t map_type);

// ---- Problems a file can have ------------------------------------------------

// One problem of a file, as a kind and its figures; problem_text() words it.
struct Problem {
  enum class Kind : uint8_t {
    NotSunRaster,          // the file does not begin with the magic
    HeaderShort,           // have, want: header bytes present, 32
    DepthUnsupported,      // have: the depth
    ColormapShort,         // have, want: colormap bytes present, declared
    RowsMissing,           // have, want: rows missing, rows declared
    ByteRunEndsEarly,      // have, want: rows missing, rows declared (byte-run data)
    PacketCut,             // byte-run data ends inside a packet
    InterlacedEndsInPass,  // have, want: the pass it ends in, passes (interlaced PNG)
    InterlacedDataShort,   // have, want: image data bytes present, needed (interlaced PNG)
    TrailingData,          // have: bytes after the last row
    RowsDelivered,         // have, want: rows the module delivered, rows declared
    Refused,               // message: why the module refused the file
    FieldTooWide,          // have: a header word past the 16 bits the module reads;
                           // want: the word's offset (sunras::kWidthOffset, ...)
    UnpaddedOrCut,         // have: the bytes padded rows lack (one a row): the
                           // length field says padded rows, the size unpadded ones
    // Notes, not problems: what the module assumes of a code no reader of
    // its own knows. The file is read, and is sound if nothing else is said.
    TypeReadAsPlainRows,   // have: the type (4 TIFF, 5 IFF, or 6 and above)
    MapTypeReadAsNone,     // have, want: the map type (3 and above), the map length
  };
  Kind kind = Kind::NotSunRaster;
  uint64_t have = 0, want = 0;
  std::string message;  // Refused only

  Problem() = default;
  explicit Problem(Kind kind_, uint64_t have_ = 0, uint64_t want_ = 0) : kind(kind_), have(have_), want(want_) {}

  // Data the image needs is missing, or the module would read another image:
  // a read refuses the file (unless told to deliver what is there, which a
  // header word too wide for the module never is).
  bool is_damage() const {
    return kind == Kind::FieldTooWide || kind == Kind::ColormapShort || kind == Kind::RowsMissing || kind == Kind::ByteRunEndsEarly ||
           kind == Kind::PacketCut || kind == Kind::InterlacedEndsInPass || kind == Kind::InterlacedDataShort ||
           kind == Kind::UnpaddedOrCut;
  }
  // What the module assumed of a code, said beside the verdict; it leaves a
  // file sound (`tsras check` prints it as "note: ..." and still "ok").
  bool is_note() const { return kind == Kind::TypeReadAsPlainRows || kind == Kind::MapTypeReadAsNone; }
};

// The problem in `tsras check`'s words: "not a Sun Raster file", "header cut
// short: 20 of 32 bytes", "unsupported depth 16", "short colormap: 10 of 768
// bytes", "truncated pixel data: 37 of 200 rows missing", "byte-run data ends
// early: 37 of 200 rows missing", "byte-run data ends inside a packet",
// "trailing data: 5 bytes after the last row", "width 70000 is more than the
// 65535 the Sun Raster module reads", "rows without their pad byte, or the
// last 200 bytes missing: the length field says padded rows"; the notes
// "type 4 (TIFF): pixel data read as plain rows", "unknown map type 3: read
// as no colormap", ...
TSRAS_HOST_API std::string problem_text(const Problem& problem);
// The kind as a fixed name for scripts, its enumerator in snake case:
// "not_sun_raster", "header_short", "rows_missing", "trailing_data",
// "field_too_wide", ...
TSRAS_HOST_API const char* problem_kind_name(Problem::Kind kind);

// ---- Rows filled in --------------------------------------------------------
// A read that lets an input cut short through delivers zero rows for the
// rows it lacks, and a header of a few bytes can claim gigabytes of them. The
// zeros are bounded: by default at kFillFactor times the bytes of the rows
// the input holds (whole rows, in the delivered layout), and never below
// kMinFillLimit. Only rows filled in count: a whole input is never refused.
constexpr uint64_t kFillFactor = 4;
constexpr uint64_t kMinFillLimit = uint64_t{1} << 30;

// The most bytes of zero rows a read may fill in after `present` bytes of
// rows came from the input: `max_output` when it is not 0, else the default.
TSRAS_HOST_API uint64_t fill_limit(uint64_t present, uint64_t max_output);

// Success when filling `missing` of `height` rows of `row_bytes` bytes each
// with zeros stays within fill_limit(); otherwise the refusal, FLT_ERR_READ,
// `damage` (what the input lacks, in check's words) followed by the figures:
// "truncated pixel data: 65535 of 65535 rows missing; filling them in would
// make 12 GiB of zero rows for 0 bytes of rows present, more than max_output
// allows (1 GiB by default: 4 times the rows present, at least 1 GiB)".
TSRAS_HOST_API Status check_fill(const std::string& damage, uint64_t missing, uint64_t height, uint64_t row_bytes,
                                 uint64_t max_output);

// "512 bytes", "30 KiB", "1099 MiB", "1 GiB", "16 GiB": the largest unit of
// which there are 10, or a whole number; rounded up, or down when `up` is
// false (a limit).
TSRAS_HOST_API std::string byte_amount(uint64_t bytes, bool up);

// What a file holds against what its header needs, measured the way the
// loader reads it: the same padding rule, byte-run packets decoded as one
// stream whose runs carry across row ends. One exception: a plain file of
// exactly the size of its rows without pad byte, whose length field says
// padded rows, is measured as the padded rows cut short (pad_disputed());
// the loader would take the rows unpadded.
struct FileMeasure {
  uint64_t file_size = 0;
  bool magic = false;            // begins with the Sun Raster magic
  bool header_complete = false;  // all 32 header bytes present
  // Header words, whole. The module reads the low 16 bits of all but
  // `length`: a file with any of the others above sunras::kFieldMax is
  // measured by its whole words and refused (fields_fit()).
  uint32_t width = 0, height = 0, depth = 0;
  uint32_t length = 0;           // ras_length as stored (not used by the loader;
                                 // weighed only against the size: pad_disputed())
  uint32_t type = 0, map_type = 0, map_length = 0;
  uint64_t colormap_present = 0;  // bytes of the colormap the file holds, <= map_length
  uint32_t colormap_entries = 0;  // entries an equal-rgb map defines: map_length / 3
  bool depth_supported = false;  // 1, 4, 8, 24 or 32
  // The rest is filled only when the depth is supported and the header whole.
  uint64_t data_offset = 0;      // 32 + map_length
  uint64_t row_bytes = 0;        // pixel bytes per row, no pad
  uint64_t row_stride = 0;       // bytes the loader takes per row (with pad, when padded)
  bool byte_run = false;         // type byte-encoded (RT_BYTE_ENCODED)
  uint32_t rows_complete = 0;    // rows wholly present (encoded: wholly decodable), <= height
  uint64_t trailing_bytes = 0;   // bytes after the last row (encoded: after the packet that ends it)
  bool packet_cut = false;       // encoded data ends inside a packet
  uint64_t run_past_end = 0;     // bytes the last run would produce beyond the last row
  // 32-bit byte-run files: whether the pad bytes of the rows wholly present
  // hold alpha (pad_holds_alpha()), found as the packets are decoded; false
  // for other files.
  bool pad_alpha = false;

  // An equal-rgb colormap cut short by the end of the file.
  bool colormap_short() const { return map_type == sunras::RMT_EQUAL_RGB && colormap_present < map_length; }
  // A colormap is read only when map_type is equal-rgb with a length above 0.
  bool has_colormap() const { return map_type == sunras::RMT_EQUAL_RGB && map_length != 0; }
  bool rows_padded() const { return row_stride > row_bytes; }
  // Every header field the module reads is within its 16 bits, so it reads
  // the image the header states.
  bool fields_fit() const { return (width | height | depth | type | map_type | map_length) <= sunras::kFieldMax; }
  uint32_t rows_missing() const { return height - rows_complete; }
  // Plain rows of an odd length, with the data exactly `height` unpadded
  // rows and the length field exactly `height` padded ones: the rows lack
  // their pad byte, or the file lost its last `height` bytes. Measured as the
  // padded rows the length field states (a read that takes what is there
  // reads them so), and damage (Problem::Kind::UnpaddedOrCut).
  bool pad_disputed() const {
    // row_stride * height is tested against the 32-bit length before it is formed.
    return !byte_run && rows_padded() && height != 0 && row_stride <= length / height &&
           row_stride * height == length && file_size == data_offset + row_bytes * height;
  }
  // Every problem the structure shows, worst first, then the notes
  // (Problem::is_note()). None but notes for a sound file.
  TSRAS_HOST_API std::vector<Problem> problems() const;
  // What a read refuses this file for, worded: the worst of the problems
  // that mean the image cannot be read as its header states (a header word
  // too wide for the module, a short colormap, rows missing, a cut packet,
  // rows one byte short each against a length field of padded rows);
  // empty when the header's rows are all there. Trailing data is harmless,
  // and a file that is no Sun Raster file at all is refused elsewhere.
  TSRAS_HOST_API std::string damage() const;
};

// Reads and measures `file` itself (no module needed). Fails only when the
// file cannot be opened or read; a file that is not Sun Raster comes back with
// magic == false. Its cost is bounded by the file's size, whatever the header
// claims: no allocation or loop follows the declared rows past the file's bytes.
TSRAS_HOST_API Result<FileMeasure> measure_file(const std::string& file);

// Whether the pad bytes of the 32-bit file `file` hold alpha: true unless
// every pixel's pad byte is 0, or every one is 255 (the fills of writers
// without alpha). Any other value, even the same in every pixel, is alpha: a
// writer that stores alpha writes one value everywhere for an evenly
// translucent image. Only the rows the file holds count. False for other
// depths, for an image without pixels and for a file the module would read
// otherwise (measure.fields_fit() false). Reads the pixel data until the
// answer is known: a file with alpha usually within its first pixels, one
// without to its end (byte-run data decoded on the way). `measure`: what
// measure_file() found of the file as it is now, or null to measure it here.
TSRAS_HOST_API Result<bool> pad_holds_alpha(const std::string& file, const FileMeasure* measure = nullptr);

// The header words of the sunras::kHeaderSize bytes at `header` that are past
// the 16 bits the module reads, as FieldTooWide problems in header order
// (what FileMeasure::problems() puts first), for callers holding a header
// but no file.
TSRAS_HOST_API std::vector<Problem> wide_fields(const uint8_t* header);

// ---- The module ------------------------------------------------------------

class TSRAS_HOST_API Module {
 public:
  // Loads the module named by the environment variable TSRAS_MODULE (a file,
  // or a directory holding libtsraster.so), or else libtsraster.so in the
  // directory of this library (of the executable, when linked statically).
  static Result<Module> open();
  // Loads the module at `path`.
  static Result<Module> open(const std::string& path);
  // Where open() looks, as described above.
  static std::string default_path();

  // A moved-from Module holds no library. Each call below then fails with
  // kErrModule ("the module was moved from") before it opens a file or runs
  // the caller's code, and path() is empty; assigning it another Module
  // makes it usable again.

  // The file the module was loaded from; empty for a moved-from Module.
  const std::string& path() const;

  // Opens `file` with krnOpen, calls fltInfo and closes it.
  Result<FileInfo> probe(const std::string& file) const;

  // Probes `file`, then loads it with a 64 KiB read buffer, calling `handler`
  // for each row. Returns the image description (also when it has no rows).
  // The module's palette handle is read and released here. A regular file
  // that is cut, grows, is written to or is replaced at its name while it
  // is read fails with kErrChanged once the rows are delivered ("'x.ras':
  // the file changed while it was read: 201326624 bytes at the start,
  // 1048576 at the end"): the rows were not the file's.
  Result<Image> load(const std::string& file, const RowHandler& handler) const;

  // Writes `image` to `file` (created or emptied), rows top first, fetched one
  // at a time from `producer` into a one-row buffer. A failed save leaves
  // whatever the module wrote: callers that want atomic output save to a
  // temporary name and rename.
  Status save(const std::string& file, const SaveImage& image, const RowProducer& producer) const;

  // ---- Pixels ----
  // Measures `file` (refusing a damaged one unless options.allow_truncated),
  // loads it and hands each row, converted to options.format, to `handler`.
  // Memory stays at a few rows whatever the image's size. Returns what the
  // rows were (also for an image without rows). A file that is not the one
  // measured by the end of the read (options.measure's too) fails with
  // kErrChanged, as load() does.
  Result<PixelInfo> read_rows(const std::string& file, const ReadOptions& options,
                              const PixelRowHandler& handler) const;
  // The whole image in one buffer (height * width * bytes a pixel).
  Result<PixelImage> read(const std::string& file, const ReadOptions& options) const;

  // A Layout, WriteOptions, SaveImage or ReadOptions field out of the range
  // its comment gives, a null `data` or an empty source, producer or handler
  // is refused with kErrArgument, naming the field, before a file is created.

  // Writes an image of `layout` (16-bit samples are refused) to `file`,
  // rows pulled from `source` one at a time, as plan_write decides. Plain
  // files go through the module's saver; byte-run files are encoded here. A
  // failed write leaves what was written: callers that want atomic output
  // write to a temporary name and rename.
  Status write_rows(const std::string& file, const pixels::Layout& layout, const WriteOptions& options,
                    const PixelRowSource& source) const;
  // The same with a byte-run file's rows encoded on at most `encode_threads`
  // threads besides the calling one (0: on the calling thread alone; at
  // most 4 are used), where the call above takes one fewer than the CPUs
  // the process may use, at most 4: for a program that writes several files
  // at once and shares the CPUs among them. The bytes are the same.
  Status write_rows(const std::string& file, const pixels::Layout& layout, const WriteOptions& options,
                    const PixelRowSource& source, unsigned encode_threads) const;
  // `data`: layout.height rows of layout.row_bytes() bytes, top row first.
  Status write(const std::string& file, const pixels::Layout& layout, const uint8_t* data,
               const WriteOptions& options) const;

  // ---- Memory and open descriptors ----
  // The pixel calls above for an image that has no name: a buffer holding
  // a whole Sun Raster file (stbi_load_from_memory's habit), or an open
  // descriptor (a file, a pipe, a socket). They behave as the named calls
  // do, refuse what those refuse in the same words, and name the source as
  // source.name or, without one, "<memory>" or "<fd N>": "'<memory>': not a
  // Sun Raster file". Nothing is left behind: the host copies what it needs
  // into an anonymous file of its own, closed when the call returns.

  // `size` bytes at `data` (null only when `size` is 0), which must stay
  // unchanged during the call. They are copied once, into a sealed
  // anonymous memory file.
  Result<PixelInfo> read_rows(const uint8_t* data, size_t size, const ReadOptions& options,
                              const PixelRowHandler& handler, const SourceOptions& source = SourceOptions()) const;
  Result<PixelImage> read(const uint8_t* data, size_t size, const ReadOptions& options,
                          const SourceOptions& source = SourceOptions()) const;

  // The bytes of `fd` from its offset to its end; the descriptor stays the
  // caller's, open. A regular file is read where it is, its offset left
  // as it was (read in place at offset 0, copied from any other). A pipe,
  // a socket or a terminal is read to its end (or to the most the header's
  // image can take, whichever comes first) into an unnamed temporary file,
  // as the bytes arrive: a header that claims gigabytes costs only what is
  // sent; past source.max_input bytes the read is refused. A descriptor
  // is read as it is: a non-blocking one with nothing ready fails (EAGAIN).
  Result<PixelInfo> read_rows_fd(int fd, const ReadOptions& options, const PixelRowHandler& handler,
                                 const SourceOptions& source = SourceOptions()) const;
  Result<PixelImage> read_fd(int fd, const ReadOptions& options, const SourceOptions& source = SourceOptions()) const;

  // write_rows() and write() into `fd` at its offset (a pipe, a socket or a
  // file opened for writing): the image is made in an unnamed temporary
  // file and copied out once it is whole, so a refused image writes
  // nothing to `fd`. `name` is what messages call it ("<fd N>" when empty).
  // A reader that has gone fails with EPIPE; no SIGPIPE reaches the process.
  Status write_rows_fd(int fd, const pixels::Layout& layout, const WriteOptions& options, const PixelRowSource& source,
                       const std::string& name = std::string()) const;
  Status write_fd(int fd, const pixels::Layout& layout, const uint8_t* data, const WriteOptions& options,
                  const std::string& name = std::string()) const;

  struct Library;

 private:
  explicit Module(std::shared_ptr<const Library> library) : library_(std::move(library)) {}
  std::shared_ptr<const Library> library_;
};

// ---- Checking a file ---------------------------------------------------------

// Every problem of `file`, worst first, as `tsras check` reports them: what
// its structure shows (FileMeasure::problems()); for a Sun Raster file whose
// structure shows no problem but notes, the module's verdict after reading
// every row (its refusal, or fewer rows than the header's); then the notes
// (Problem::is_note()). None but notes for a sound file. Fails when the file
// cannot be opened or read, when it changed while it was read (kErrChanged:
// the verdict would be of other bytes), or the module cannot be used (a
// moved-from Module: kErrModule). The module's refusal is worded without the
// file's name, as the other problems are.
TSRAS_HOST_API Result<std::vector<Problem>> check_file(const Module& module, const std::string& file);

}  // namespace tsraster

#endif  // TSRASTER_HOST_H
