// SPDX-License-Identifier: MIT
// tsraster._tsraster: the host library's pixel API for Python.
//
// Every call converts its arguments while holding the GIL, releases it for
// the work in libtsrashost (and libpng, zlib), and takes it back only to build the
// result. PNG output is the tsras tool's own code (the format layer, formats/,
// linked in as a static library). Failures leave as HostFailure (code and message), which the
// translator below raises as the tsraster.Error subclass for the code. The
// Python layer (tsraster/__init__.py) gives the functions their public shape.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <tsraster/host.h>
#include <tsraster/sunras.h>
#include "formats/convert_png.h"
#include "formats/formats.h"
#include "formats/io/atomic_file.h"
#include "formats/io/temp_files.h"
#include "tools/tsras/cli.h"

namespace py = pybind11;
using tsraster::Result;
using tsraster::Status;
using tsraster::pixels::Layout;
using tsraster::pixels::Kind;
using tsraster::pixels::Rgba;

namespace {

struct HostFailure {
  int32_t code;
  std::string message;
};

[[noreturn]] void raise_status(const Status& status) { throw HostFailure{status.code(), status.message()}; }

// Opened once, on first use; a Module may be used from several threads.
const tsraster::Module& module() {
  static const Result<tsraster::Module> opened = tsraster::Module::open();
  if (!opened.ok()) raise_status(opened.status());
  return opened.value();
}

std::optional<tsraster::PixelFormat> format_from_name(const std::string& name) {
  if (name == "L") return tsraster::PixelFormat::Gray8;
  if (name == "LA") return tsraster::PixelFormat::GrayAlpha8;
  if (name == "RGB") return tsraster::PixelFormat::Rgb8;
  if (name == "RGBA") return tsraster::PixelFormat::Rgba8;
  if (name == "P") return tsraster::PixelFormat::Index8;
  return std::nullopt;
}

Kind kind_from_name(const std::string& name) {
  if (name == "P") return Kind::Palette;
  if (name == "L") return Kind::Gray;
  if (name == "LA") return Kind::GrayAlpha;
  if (name == "RGB") return Kind::Rgb;
  if (name == "RGBA") return Kind::Rgba;
  throw py::value_error("unknown pixel kind '" + name + "'");
}

py::array_t<uint8_t> palette_array(const std::vector<Rgba>& palette) {
  py::array_t<uint8_t> out({static_cast<py::ssize_t>(palette.size()), py::ssize_t{3}});
  auto view = out.mutable_unchecked<2>();
  for (size_t i = 0; i < palette.size(); ++i) {
    const auto row = static_cast<py::ssize_t>(i);
    view(row, 0) = palette[i].r;
    view(row, 1) = palette[i].g;
    view(row, 2) = palette[i].b;
  }
  return out;
}

// A 32-bit file's pad byte: None leaves it to the file (alpha unless every
// pad byte is 0 or every one 255), True keeps it as alpha, False drops it.
tsraster::PadByte pad_byte(std::optional<bool> alpha) {
  if (!alpha) return tsraster::PadByte::Auto;
  return *alpha ? tsraster::PadByte::Alpha : tsraster::PadByte::Drop;
}

py::dict read_facts(const tsraster::PixelInfo& info) {
  py::dict facts;
  facts["width"] = info.layout.width;
  facts["height"] = info.layout.height;
  facts["depth"] = info.depth;
  facts["byte_run"] = info.byte_run;
  facts["rows_missing"] = info.rows_missing;
  facts["damage"] = info.damage;
  return facts;
}

// ---- Probe, measure, load ---------------------------------------------------

py::dict probe(const std::string& path) {
  Result<tsraster::FileInfo> info = [&] {
    py::gil_scoped_release release;
    return module().probe(path);
  }();
  if (!info.ok()) raise_status(info.status());
  py::dict out;
  out["width"] = info->width;
  out["height"] = info->height;
  out["depth"] = info->depth;
  out["image_size"] = info->image_size;
  out["compression"] = info->compression;
  out["deep_pixels"] = info->deep_pixels;
  return out;
}

py::dict measure(const std::string& path) {
  Result<tsraster::FileMeasure> measured = [&] {
    py::gil_scoped_release release;
    return tsraster::measure_file(path);
  }();
  if (!measured.ok()) raise_status(measured.status());
  const tsraster::FileMeasure& m = measured.value();
  py::dict out;
  out["file_size"] = m.file_size;
  out["magic"] = m.magic;
  out["header_complete"] = m.header_complete;
  out["width"] = m.width;
  out["height"] = m.height;
  out["depth"] = m.depth;
  out["length"] = m.length;
  out["type"] = m.type;
  out["type_name"] = tsraster::type_name(m.type);
  out["map_type"] = m.map_type;
  out["map_type_name"] = tsraster::map_type_name(m.map_type);
  out["map_length"] = m.map_length;
  out["colormap_present"] = m.colormap_present;
  out["colormap_entries"] = m.colormap_entries;
  out["colormap_short"] = m.colormap_short();
  out["depth_supported"] = m.depth_supported;
  out["data_offset"] = m.data_offset;
  out["row_bytes"] = m.row_bytes;
  out["row_stride"] = m.row_stride;
  out["padded"] = m.rows_padded();
  out["encoded"] = m.byte_run;
  out["rows_complete"] = m.rows_complete;
  out["rows_missing"] = m.rows_missing();
  out["trailing_bytes"] = m.trailing_bytes;
  out["packet_cut"] = m.packet_cut;
  out["run_past_end"] = m.run_past_end;
  out["damage"] = m.damage();
  py::list problems, notes;
  for (const tsraster::Problem& problem : m.problems())
    (problem.is_note() ? notes : problems).append(tsraster::problem_text(problem));
  out["problems"] = problems;
  out["notes"] = notes;
  return out;
}

// Whether the pad bytes of a 32-bit file hold alpha (False for other depths).
bool pad_holds_alpha(const std::string& path) {
  Result<bool> alpha = [&] {
    py::gil_scoped_release release;
    return tsraster::pad_holds_alpha(path);
  }();
  if (!alpha.ok()) raise_status(alpha.status());
  return alpha.value();
}

// The header words of `header` (a whole header) past the 16 bits the module
// reads, worded: what a read of the file is refused for.
py::list wide_fields(const py::bytes& header) {
  const std::string bytes = header;
  if (bytes.size() < sunras::kHeaderSize)
    throw py::value_error("a Sun Raster header is " + std::to_string(sunras::kHeaderSize) + " bytes");
  py::list out;
  for (const tsraster::Problem& problem : tsraster::wide_fields(reinterpret_cast<const uint8_t*>(bytes.data())))
    out.append(tsraster::problem_text(problem));
  return out;
}

// The problems of a file as `tsras check` reports them: (text, what it
// means) a problem, "damage" for data the image lacks (a read refuses the
// file), "harmless" for trailing data, "note" for what the module assumed of
// a code (the file is sound), "failure" for any other.
py::list check(const std::string& path) {
  Result<std::vector<tsraster::Problem>> problems = [&] {
    py::gil_scoped_release release;
    return tsraster::check_file(module(), path);
  }();
  if (!problems.ok()) raise_status(problems.status());
  py::list out;
  for (const tsraster::Problem& problem : problems.value()) {
    const char* meaning = problem.is_damage()                                     ? "damage"
                          : problem.is_note()                                     ? "note"
                          : problem.kind == tsraster::Problem::Kind::TrailingData ? "harmless"
                                                                                  : "failure";
    out.append(py::make_tuple(tsraster::problem_text(problem), meaning));
  }
  return out;
}

// ---- Reading ------------------------------------------------------------------

const char* kind_name(Kind kind) {
  switch (kind) {
    case Kind::Palette: return "P";
    case Kind::Gray: return "L";
    case Kind::GrayAlpha: return "LA";
    case Kind::Rgb: return "RGB";
    case Kind::Rgba: return "RGBA";
  }
  return "";
}

// (pixels, palette or None, facts). `source`: a path (the operating
// system's bytes), a descriptor (an int) or a file's contents (a
// memoryview), named `name` in messages when it is no path (empty: the
// library's "<fd N>" or "<memory>"). The rows go straight into a numpy
// array, allocated when the first row comes: by then the read has measured
// the file and refused what it lacks (or bounded the zero rows it fills in,
// max_output), so no array is made for rows a header only claims. `format_name`
// None: the rows as the file stores them (ReadOptions::format unset), as
// height x row bytes, with the layout's kind ("P", "L", "RGB", "RGBA") and
// bits in the facts. `alpha` None: a 32-bit file's pad byte is alpha unless
// it is one fill.
py::tuple read_image(const py::object& source, const std::optional<std::string>& format_name,
                     std::optional<bool> alpha, bool allow_truncated, uint64_t max_output, const std::string& name) {
  std::optional<tsraster::PixelFormat> format;
  if (format_name) {
    format = format_from_name(*format_name);
    if (!format) throw py::value_error("unknown format '" + *format_name + "': use L, LA, RGB, RGBA or P");
  }
  tsraster::ReadOptions options;
  options.format = format;
  options.pad_byte = pad_byte(alpha);
  options.allow_truncated = allow_truncated;
  options.max_output = max_output;
  tsraster::SourceOptions named;
  named.name = name;
  const bool from_fd = py::isinstance<py::int_>(source), from_memory = py::isinstance<py::memoryview>(source);
  const int fd = from_fd ? source.cast<int>() : -1;
  // The export keeps the contents in place (a bytearray cannot be resized)
  // while the library copies them.
  const py::buffer_info contents = from_memory ? source.cast<py::buffer>().request() : py::buffer_info();
  const std::string path = from_fd || from_memory ? name : source.cast<std::string>();

  // Native rows are handed out as bytes: one "channel" a byte of the row.
  const auto channels = format ? static_cast<py::ssize_t>(tsraster::bytes_per_pixel(*format)) : py::ssize_t{1};
  py::object pixels = py::none();  // the array, once made; dropped with the GIL held
  bool made_array = false;
  uint8_t* base = nullptr;
  size_t row_bytes = 0;
  uint32_t height = 0;
  // Height x columns (x channels) bytes, the rows as the read delivers them.
  const auto make_array = [&](const tsraster::PixelInfo& info) -> Status {
    const Layout& layout = info.layout;
    const auto columns = format ? static_cast<py::ssize_t>(layout.width) : static_cast<py::ssize_t>(layout.row_bytes());
    if (static_cast<size_t>(columns * channels) != layout.row_bytes())
      return Status(tsraster::kErrHandler, "'" + path + "': rows of " + std::to_string(layout.row_bytes()) +
                                               " bytes for " + std::to_string(layout.width) + " pixels");
    std::vector<py::ssize_t> shape{static_cast<py::ssize_t>(layout.height), columns};
    if (channels > 1) shape.push_back(channels);
    py::array_t<uint8_t> array(shape);
    base = array.mutable_data();
    row_bytes = layout.row_bytes();
    height = layout.height;
    pixels = std::move(array);
    made_array = true;
    return Status();
  };
  const tsraster::PixelRowHandler handler = [&](const tsraster::PixelInfo& info, const uint8_t* row,
                                                uint32_t y) -> Status {
    if (!made_array) {
      py::gil_scoped_acquire acquire;
      try {
        Status made = make_array(info);
        if (!made.ok()) return made;
      } catch (py::error_already_set& error) {
        return Status(error.matches(PyExc_MemoryError) ? FLT_ERR_NO_MEMORY : tsraster::kErrHandler,
                      std::string("cannot make the pixel array: ") + error.what());
      }
    }
    if (y >= height) return Status(tsraster::kErrHandler, "'" + path + "': a row past the image's height");
    memcpy(base + size_t{y} * row_bytes, row, row_bytes);
    return Status();
  };
  Result<tsraster::PixelInfo> read = [&] {
    py::gil_scoped_release release;
    if (from_fd) return module().read_rows_fd(fd, options, handler, named);
    if (from_memory)
      return module().read_rows(static_cast<const uint8_t*>(contents.ptr),
                                static_cast<size_t>(contents.size * contents.itemsize), options, handler, named);
    return module().read_rows(path, options, handler);
  }();
  if (!read.ok()) raise_status(read.status());
  const tsraster::PixelInfo& info = read.value();
  // An image without rows calls no handler.
  if (!made_array) {
    Status made = make_array(info);
    if (!made.ok()) raise_status(made);
  }
  py::object palette = py::none();
  if (info.layout.kind == Kind::Palette) palette = palette_array(info.layout.palette);
  py::dict facts = read_facts(info);
  facts["kind"] = kind_name(info.layout.kind);
  facts["bits"] = info.layout.bits;
  return py::make_tuple(pixels, palette, facts);
}

// Reads the file at `path` as read_image() does, but hands the rows to
// `sink` in chunks instead of making an array: a uint8 array of whole rows
// (about `chunk_bytes`, at least one row) at each call, valid only during
// the call (its memory is reused). For the Pillow plug-in, whose unpacker
// takes the rows as they come. Returns (palette or None, facts).
py::tuple read_chunks(const std::string& path, const std::string& format_name, std::optional<bool> alpha,
                      bool allow_truncated, uint64_t max_output, const py::object& sink, size_t chunk_bytes) {
  const std::optional<tsraster::PixelFormat> format = format_from_name(format_name);
  if (!format) throw py::value_error("unknown format '" + format_name + "': use L, LA, RGB, RGBA or P");
  tsraster::ReadOptions options;
  options.format = format;
  options.pad_byte = pad_byte(alpha);
  options.allow_truncated = allow_truncated;
  options.max_output = max_output;
  std::vector<uint8_t> chunk;
  size_t row_bytes = 0, rows = 0, held = 0;  // rows a chunk holds, rows in it now
  std::optional<py::error_already_set> failure;
  const auto flush = [&]() -> Status {
    if (held == 0) return Status();
    py::gil_scoped_acquire acquire;
    try {
      // A view of the chunk, not a copy: the sink takes the rows during the call.
      const py::array_t<uint8_t> view({static_cast<py::ssize_t>(held * row_bytes)}, chunk.data(), py::none());
      sink(view);
    } catch (py::error_already_set& error) {
      failure = std::move(error);
      return Status(tsraster::kErrHandler, "the row sink failed");
    }
    held = 0;
    return Status();
  };
  const tsraster::PixelRowHandler handler = [&](const tsraster::PixelInfo& info, const uint8_t* row,
                                                uint32_t) -> Status {
    if (rows == 0) {
      row_bytes = info.layout.row_bytes();
      rows = row_bytes == 0 ? 1 : std::max<size_t>(1, chunk_bytes / row_bytes);
      chunk.resize(rows * row_bytes);
    }
    memcpy(chunk.data() + held * row_bytes, row, row_bytes);
    return ++held == rows ? flush() : Status();
  };
  Result<tsraster::PixelInfo> read = [&] {
    py::gil_scoped_release release;
    Result<tsraster::PixelInfo> got = module().read_rows(path, options, handler);
    if (got.ok()) {
      Status last = flush();
      if (!last.ok()) return Result<tsraster::PixelInfo>(last);
    }
    return got;
  }();
  if (failure) throw *failure;
  if (!read.ok()) raise_status(read.status());
  const tsraster::PixelInfo& info = read.value();
  py::object palette = py::none();
  if (info.layout.kind == Kind::Palette) palette = palette_array(info.layout.palette);
  return py::make_tuple(palette, read_facts(info));
}

// ---- Writing ------------------------------------------------------------------

// Rows for a write from a callable that returns the next whole rows at each
// call, taken with the GIL held; the chunk in use is kept until the rows
// after it are asked for. Lives where the GIL is held.
class RowChunks {
 public:
  RowChunks(const py::object& next, size_t row_bytes) : next_(next), row_bytes_(row_bytes) {}

  Status row(uint32_t y, const uint8_t** row) {
    if (row_bytes_ == 0) {
      static const uint8_t kNone = 0;
      *row = &kNone;
      return Status();
    }
    if (y < first_ || y - first_ >= count_) {
      // Rows are asked for top first, each chunk's after the last's.
      if (y != first_ + count_) return Status(tsraster::kErrHandler, "row " + std::to_string(y) + " asked out of order");
      py::gil_scoped_acquire acquire;
      try {
        chunk_ = next_();
        const py::buffer_info got = chunk_.cast<py::buffer>().request();
        const auto size = static_cast<size_t>(got.size * got.itemsize);
        if (size == 0 || size % row_bytes_ != 0)
          return Status(tsraster::kErrHandler, "the row source gave " + std::to_string(size) +
                                                   " bytes, not whole rows of " + std::to_string(row_bytes_));
        base_ = static_cast<const uint8_t*>(got.ptr);
        first_ = y;
        count_ = size / row_bytes_;
      } catch (py::error_already_set& error) {
        failure_ = std::move(error);
        return Status(tsraster::kErrHandler, "the row source failed");
      } catch (const py::cast_error&) {
        return Status(tsraster::kErrHandler, "the row source gave no bytes-like rows");
      }
    }
    *row = base_ + (y - first_) * row_bytes_;
    return Status();
  }

  void rethrow() {
    if (failure_) throw *failure_;
  }

 private:
  py::object next_;
  size_t row_bytes_;
  py::object chunk_;
  const uint8_t* base_ = nullptr;
  uint32_t first_ = 0;
  size_t count_ = 0;
  std::optional<py::error_already_set> failure_;
};

// `kind`: "L", "LA", "RGB", "RGBA" or "P"; `bits`: 8, or 1 for packed
// black-and-white grey rows (1 is white). `data`: height rows of the layout's
// row bytes, C-contiguous, or a callable that returns the next whole rows
// (bytes-like, one row or more) at each call. `palette`: (n, 3) or (n, 4) uint8 for "P".
void write_image(const py::object& target, const std::string& kind, uint32_t width, uint32_t height, uint32_t bits,
           const py::object& data, std::optional<py::array_t<uint8_t, py::array::c_style | py::array::forcecast>> palette,
           bool indices_bounded, std::optional<int32_t> depth, bool byte_run, const std::string& name) {
  Layout layout;
  layout.width = width;
  layout.height = height;
  layout.kind = kind_from_name(kind);
  layout.bits = bits;
  if (bits != 8 && !(bits == 1 && layout.kind == Kind::Gray)) throw py::value_error("unsupported sample size");
  if (layout.kind == Kind::Palette) {
    if (!palette) throw py::value_error("a palette image needs a palette");
    const py::array_t<uint8_t, py::array::c_style | py::array::forcecast>& entries = *palette;
    if (entries.ndim() != 2 || (entries.shape(1) != 3 && entries.shape(1) != 4))
      throw py::value_error("the palette must be n x 3 (RGB) or n x 4 (RGBA)");
    if (entries.shape(0) < 1 || entries.shape(0) > 256) throw py::value_error("the palette must have 1 to 256 entries");
    auto view = entries.unchecked<2>();
    for (py::ssize_t i = 0; i < entries.shape(0); ++i) {
      Rgba c{view(i, 0), view(i, 1), view(i, 2), 255};
      if (entries.shape(1) == 4) c.a = view(i, 3);
      layout.palette.push_back(c);
    }
    layout.indices_bounded = indices_bounded;
  }
  tsraster::WriteOptions options;
  options.depth = depth;
  options.byte_run = byte_run;
  const bool whole = !py::isinstance<py::function>(data);
  py::buffer_info buffer;
  if (whole) {
    buffer = data.cast<py::buffer>().request();
    const size_t want = layout.row_bytes() * layout.height;
    if (buffer.itemsize != 1 || static_cast<size_t>(buffer.size) != want)
      throw py::value_error("the pixel buffer holds " + std::to_string(buffer.size * buffer.itemsize) + " bytes, " +
                            std::to_string(want) + " expected");
  }
  const auto* bytes = static_cast<const uint8_t*>(buffer.ptr);
  RowChunks chunks(data, layout.row_bytes());
  const tsraster::PixelRowSource rows = [&](uint32_t y, const uint8_t** row) { return chunks.row(y, row); };
  Status status;
  if (py::isinstance<py::int_>(target)) {
    // A descriptor: the library makes the image aside and copies it out
    // once it is whole.
    const int fd = target.cast<int>();
    py::gil_scoped_release release;
    status = whole ? module().write_fd(fd, layout, bytes, options, name)
                   : module().write_rows_fd(fd, layout, options, rows, name);
  } else {
    const std::string path = target.cast<std::string>();
    // `data` keeps the buffer alive; the caller must not change it meanwhile.
    py::gil_scoped_release release;
    // As the tool writes: into a temporary file that replaces the target
    // only once the whole image is written (links written through, the
    // permission bits kept).
    tsras_tool::OutputFile out;
    status = out.open(path, tsras_tool::OutputFile::Writer::ByName);
    if (status.ok())
      status = out.with_target_name(whole ? module().write(out.path(), layout, bytes, options)
                                          : module().write_rows(out.path(), layout, options, rows));
    if (status.ok()) status = out.commit();
  }
  // The callable's own exception (a KeyboardInterrupt, say) goes on as it is.
  chunks.rethrow();
  if (!status.ok()) raise_status(status);
}

// ---- PNG ----------------------------------------------------------------------

// Converts `source` to the PNG file `target` through the tool's own code, so
// the bytes are those `tsras convert` writes (the target is put in place only
// on success). Returns the read's facts.
py::dict to_png(const std::string& source, const std::string& target, std::optional<bool> alpha, bool allow_truncated,
                uint64_t max_output, int level, unsigned threads) {
  if (level < 0 || level > 9) throw py::value_error("the compression level must be 0 to 9");
  tsras_tool::ConvertOptions options;
  options.pad_byte = pad_byte(alpha);
  options.allow_truncated = allow_truncated;
  options.max_output = max_output;
  options.png_level = level;
  options.threads = threads;  // 0: one a core
  options.png_rows = threads == 1;
  // Python's signal handlers (Ctrl-C's KeyboardInterrupt) run only when the
  // interpreter has the GIL: between rows, every 50 ms or so, it is taken to
  // let them run, and the conversion stops if one raised.
  auto next_check = std::chrono::steady_clock::now();
  const tsras_tool::BetweenRows check_signals = [&next_check]() -> Status {
    const auto now = std::chrono::steady_clock::now();
    if (now < next_check) return Status();
    next_check = now + std::chrono::milliseconds(50);
    py::gil_scoped_acquire acquire;
    if (PyErr_CheckSignals() != 0) return Status(tsraster::kErrHandler, "interrupted");
    return Status();
  };
  Result<tsraster::PixelInfo> converted = [&] {
    py::gil_scoped_release release;
    return tsras_tool::ras_to_png(module(), source, target, options, check_signals);
  }();
  if (PyErr_Occurred()) throw py::error_already_set();  // what a signal handler raised
  if (!converted.ok()) raise_status(converted.status());
  return read_facts(converted.value());
}

// ---- The tool -------------------------------------------------------------------

// The tsras tool on `args` (its argv[1] on), in this process: its output on
// file descriptors 1 and 2, its exit status returned. `as_program`: the
// process is the tool's (python -m tsraster), so signals remove its temporary
// files as the tool's do; the caller has set them to their defaults.
int run_tool(const std::vector<std::string>& args, bool as_program) {
  py::gil_scoped_release release;
  if (as_program) tsras_tool::install_cleanup_handlers();
  return tsras_tool::run_tool(args);
}

}  // namespace

PYBIND11_MODULE(_tsraster, m) {
  m.doc() = "libtsrashost's pixel API (internal: use the tsraster package)";
  // New files get the mode the process's umask gives, as the tool's do.
  tsras_tool::capture_umask();

  // Failures become the tsraster.Error subclass that _errors.for_code picks.
  py::register_exception_translator([](std::exception_ptr pending) {
    try {
      if (pending) std::rethrow_exception(pending);
    } catch (const HostFailure& failure) {
      py::object for_code = py::module_::import("tsraster._errors").attr("for_code");
      // The message as bytes: a file name in it need not be UTF-8.
      py::object error = for_code(failure.code, py::bytes(failure.message));
      PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    }
  });

  // The result codes, from the headers that define them; tsraster._errors
  // takes its constants from here.
  const std::pair<const char*, int32_t> codes[] = {
      {"OK", FLT_OK},         {"FAILURE", FLT_FAILURE},
      {"NO_MEMORY", FLT_ERR_NO_MEMORY}, {"WRITE", FLT_ERR_WRITE},
      {"READ", FLT_ERR_READ}, {"FORMAT", FLT_ERR_FORMAT},
      {"OPEN", FLT_ERR_OPEN}, {"CREATE", FLT_ERR_CREATE},
      {"BITS_PER_PIXEL", FLT_ERR_BITS_PER_PIXEL}, {"MODULE", tsraster::kErrModule},
      {"ARGUMENT", tsraster::kErrArgument}, {"HANDLER", tsraster::kErrHandler},
      {"SYSTEM", tsraster::kErrSystem}, {"CHANGED", tsraster::kErrChanged},
  };
  for (const auto& [name, code] : codes) m.attr(name) = code;
  // The format's facts the Pillow plug-in reads a header with, from sunras.h.
  m.attr("MAGIC") = py::bytes(reinterpret_cast<const char*>(sunras::kMagicBytes), sizeof sunras::kMagicBytes);
  m.attr("HEADER_SIZE") = sunras::kHeaderSize;
  m.attr("MAX_COLORS") = sunras::kMaxColors;
  m.attr("RT_BYTE_ENCODED") = sunras::RT_BYTE_ENCODED;
  m.attr("RMT_EQUAL_RGB") = sunras::RMT_EQUAL_RGB;
  m.attr("RMT_RAW") = sunras::RMT_RAW;
  // The file extensions of Sun Raster, from the format layer's table.
  m.attr("EXTENSIONS") = tsras_tool::format_extensions(tsras_tool::Format::SunRaster);
  m.def("probe", &probe, py::arg("path"));
  m.def("measure", &measure, py::arg("path"));
  m.def("check", &check, py::arg("path"));
  m.def("wide_fields", &wide_fields, py::arg("header"));
  m.def("pad_holds_alpha", &pad_holds_alpha, py::arg("path"));
  m.def("read", &read_image, py::arg("source"), py::arg("format"), py::arg("alpha"), py::arg("allow_truncated"),
        py::arg("max_output"), py::arg("name") = std::string());
  m.def("read_chunks", &read_chunks, py::arg("path"), py::arg("format"), py::arg("alpha"), py::arg("allow_truncated"),
        py::arg("max_output"), py::arg("sink"), py::arg("chunk_bytes"));
  m.def("write", &write_image, py::arg("target"), py::arg("kind"), py::arg("width"), py::arg("height"), py::arg("bits"),
        py::arg("data"), py::arg("palette"), py::arg("indices_bounded"), py::arg("depth"), py::arg("byte_run"),
        py::arg("name") = std::string());
  m.def("to_png", &to_png, py::arg("source"), py::arg("target"), py::arg("alpha"), py::arg("allow_truncated"),
        py::arg("max_output"), py::arg("level"), py::arg("threads"));
  m.def("module_path", [] { return module().path(); });
  m.def("tool", &run_tool, py::arg("args"), py::arg("as_program"));
  m.attr("VERSION") = TSRAS_VERSION;
}
