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
// plus inspect(), which measures a file's structure (colormap, padding,
// truncation, trailing bytes) without the module, for diagnostics.
//
// Failures come back as values: a Status with the module's result code (or
// one of the host codes below) and a message naming the file. No exception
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

namespace tsras {

// ---- Result codes ---------------------------------------------------------
// The module's codes (FLT_OK, FLT_ERR_FORMAT, ... in <tsraster/filter.h>) pass
// through unchanged. The host adds these, all below any module code.
constexpr int32_t kErrModule = -1000;    // the module could not be loaded or lacks an entry point
constexpr int32_t kErrArgument = -1001;  // a request the format cannot express (size, depth, palette)
constexpr int32_t kErrHandler = -1002;   // a row handler or producer failed without a code, or threw
constexpr int32_t kErrSystem = -1003;    // an operating-system call of the host failed

// Short text for a result code: "not a Sun Raster file", "out of memory",
// "unknown result code" for values no table entry names. Never null.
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

// ---- Structure of a file, measured without the module ------------------------

// Names of header codes: "standard", "byte-encoded", "rgb", ...; "unknown".
TSRAS_HOST_API const char* type_name(uint32_t type);
// "none", "equal-rgb", "raw"; "unknown".
TSRAS_HOST_API const char* map_type_name(uint32_t map_type);

// What a file holds against what its header needs, measured the way the
// loader reads it: the same padding rule, byte-run packets decoded as one
// stream whose runs carry across row ends.
struct Layout {
  uint64_t file_size = 0;
  bool magic = false;            // begins with the Sun Raster magic
  bool header_complete = false;  // all 32 header bytes present
  // Header fields: low 16 bits, as the module reads them; `length` whole.
  uint32_t width = 0, height = 0, depth = 0;
  uint32_t length = 0;           // ras_length as stored (not used by the loader)
  uint32_t type = 0, map_type = 0, map_length = 0;
  uint64_t colormap_present = 0;  // bytes of the colormap the file holds, <= map_length
  uint32_t colormap_entries = 0;  // entries an equal-rgb map defines: map_length / 3
  bool depth_supported = false;  // 1, 4, 8, 24 or 32
  // The rest is filled only when the depth is supported and the header whole.
  uint64_t data_offset = 0;      // 32 + map_length
  uint64_t row_bytes = 0;        // pixel bytes per row, no pad
  uint64_t row_stride = 0;       // bytes the loader takes per row (with pad, when padded)
  bool encoded = false;          // type byte-encoded
  uint32_t rows_complete = 0;    // rows wholly present (encoded: wholly decodable), <= height
  uint64_t trailing_bytes = 0;   // bytes after the last row (encoded: after the packet that ends it)
  bool packet_cut = false;       // encoded data ends inside a packet
  uint64_t run_past_end = 0;     // bytes the last run would produce beyond the last row

  // An equal-rgb colormap cut short by the end of the file.
  bool colormap_short() const { return map_type == sunras::RMT_EQUAL_RGB && colormap_present < map_length; }
  // A colormap is read only when map_type is equal-rgb with a length above 0.
  bool has_colormap() const { return map_type == sunras::RMT_EQUAL_RGB && map_length != 0; }
  bool rows_padded() const { return row_stride > row_bytes; }
  uint32_t rows_missing() const { return height - rows_complete; }
};

// Reads and measures `file` itself (no module needed). Fails only when the
// file cannot be opened or read; a file that is not Sun Raster comes back with
// magic == false.
TSRAS_HOST_API Result<Layout> inspect(const std::string& file);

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

  // The file the module was loaded from.
  const std::string& path() const;

  // Opens `file` with krnOpen, calls fltInfo and closes it.
  Result<FileInfo> probe(const std::string& file) const;

  // Probes `file`, then loads it with a 64 KiB read buffer, calling `handler`
  // for each row. Returns the image description (also when it has no rows).
  // The module's palette handle is read and released here.
  Result<Image> load(const std::string& file, const RowHandler& handler) const;

  // Writes `image` to `file` (created or emptied), rows top first, fetched one
  // at a time from `producer` into a one-row buffer. A failed save leaves
  // whatever the module wrote: callers that want atomic output save to a
  // temporary name and rename.
  Status save(const std::string& file, const SaveImage& image, const RowProducer& producer) const;

  struct Library;

 private:
  explicit Module(std::shared_ptr<const Library> library) : library_(std::move(library)) {}
  std::shared_ptr<const Library> library_;
};

}  // namespace tsras

#endif  // TSRASTER_HOST_H
