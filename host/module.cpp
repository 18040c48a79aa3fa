// SPDX-License-Identifier: MIT
// Module: loads libtsraster at run time and drives its three entry points,
// playing the kernel's part in the request records and callbacks.
#include <dlfcn.h>
#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <new>
#include <type_traits>
#include <string>

#include <tsraster/host.h>
#include <tsraster/sunras.h>
#include <tsraster/tskernel.h>
#include "host/arguments.h"
#include "host/file_text.h"
#include "host/file_watch.h"
#include "host/guarded.h"

namespace tsraster {

struct Module::Library {
  std::string path;
  void* handle = nullptr;
  FltInfoProc info = nullptr;
  FltLoadProc load = nullptr;
  FltSaveProc save = nullptr;
  ~Library() {
    if (handle != nullptr) dlclose(handle);
  }
};

namespace {

constexpr const char* kModuleFileName = "libtsraster.so";
constexpr int32_t kReadBufferSize = 64 * 1024;

using detail::errno_text;
using detail::quoted;

// The directory this library was loaded from (the executable's when the
// library is linked in statically), with a trailing slash; empty if unknown.
std::string own_directory() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<const void*>(&own_directory), &info) == 0 || info.dli_fname == nullptr)
    return std::string();
  std::string path = info.dli_fname;
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
}

bool is_directory(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// ---- probe ------------------------------------------------------------------

// Runs fltInfo on `file`; on FLT_OK fills `record`. `message` gets the text of
// a failure.
int32_t run_probe(const Module::Library& library, const std::string& file, FileInfoRecord* record,
                  std::string* message) {
  errno = 0;
  const int32_t handle = krnOpen(file.c_str(), KRN_OPEN_READ_FLAGS, KRN_OPEN_READ_PERMISSION);
  if (handle < 0) {
    *message = "cannot open " + quoted(file) + ": " + errno_text(errno);
    return FLT_ERR_OPEN;
  }
  ProbeRequest request;
  memset(&request, 0, sizeof request);
  request.file = handle;
  request.file_info = record;
  int32_t result = library.info(&request);
  if (result == FLT_ERR_READ) {
    // Too short for the probe's 30 bytes: a file cut in its header when it
    // begins with the magic, otherwise (an empty file too) no Sun Raster
    // file, as measure_file() says.
    const int32_t size = krnSeek(handle, 0, KRN_SEEK_END);
    uint8_t magic[sizeof sunras::kMagicBytes] = {};
    const bool begins = size >= static_cast<int32_t>(sizeof magic) && krnSeek(handle, 0, KRN_SEEK_SET) == 0 &&
                        krnRead(handle, magic, sizeof magic) == static_cast<int32_t>(sizeof magic) &&
                        memcmp(magic, sunras::kMagicBytes, sizeof magic) == 0;
    const Problem problem = begins ? Problem{Problem::Kind::HeaderShort, static_cast<uint64_t>(size), sunras::kHeaderSize}
                                                : Problem{Problem::Kind::NotSunRaster};
    const Status status = detail::problem_status(file, problem);
    result = status.code();
    *message = status.message();
  } else if (result == FLT_ERR_FORMAT) {
    *message = detail::problem_status(file, Problem{Problem::Kind::NotSunRaster}).message();
  } else if (result != FLT_OK) {
    *message = detail::about(file, std::string("probe failed: ") + result_text(result));
  }
  krnClose(handle);
  return result;
}

FileInfo to_file_info(const FileInfoRecord& record) {
  FileInfo info;
  info.width = record.width;
  info.height = record.height;
  info.depth = record.bits_per_pixel;
  info.image_size = record.image_size;
  // The field holds a zero-terminated name; stop at its end in any case.
  info.compression.assign(record.compression_name,
                          strnlen(record.compression_name, sizeof record.compression_name));
  info.deep_pixels = record.deep_pixels != 0;
  return info;
}

// ---- load -------------------------------------------------------------------

struct LoadContext {
  const RowHandler* handler = nullptr;
  Image image;
  bool described = false;
  bool stopped = false;  // the handler ended the load; `stop` says why
  Status stop;
};

// The image description, from the bitmap the loader has set up. The palette
// is copied out of the kernel's palette handle, which the caller releases.
void describe(LoadContext* context, const FileInfoRecord* info, const BitmapRecord* bitmap) {
  Image& image = context->image;
  image.width = info->width;
  image.height = info->height;
  image.depth = info->bits_per_pixel;
  image.color_order = bitmap->color_order;
  image.row_order = bitmap->row_order;
  image.row_bytes = static_cast<size_t>(sunras::row_bytes(info->bits_per_pixel, static_cast<uint64_t>(info->width)));
  image.palette.clear();
  if (bitmap->palette_handle != 0 && bitmap->color_count > 0) {
    PaletteEntry entries[sunras::kMaxColors];
    int32_t count = krnPaletteEntries(bitmap->palette_handle, entries, static_cast<int32_t>(sunras::kMaxColors));
    if (count > static_cast<int32_t>(sunras::kMaxColors)) count = static_cast<int32_t>(sunras::kMaxColors);
    image.palette.reserve(static_cast<size_t>(count < 0 ? 0 : count));
    for (int32_t i = 0; i < count; ++i) image.palette.push_back(Rgb{entries[i].red, entries[i].green, entries[i].blue});
  }
  context->described = true;
}

// A callback's failure as the load's or save's result: its own code, unless
// that is FLT_OK, which would not stop the module. `Context` is LoadContext
// or SaveContext.
template <typename Context>
int32_t stop_callback(Context* context, Status status) {
  if (status.code() == FLT_OK) status = Status(kErrHandler, status.message());
  context->stop = std::move(status);
  context->stopped = true;
  return context->stop.code();
}

int32_t TS_CALL on_row(FileInfoRecord* info, BitmapRecord* bitmap, uint8_t* row_buffer, uint32_t row_flags,
                       int32_t row, int32_t row_count, uintptr_t user_data) noexcept {
  (void)row_flags;
  (void)row_count;
  LoadContext* context = reinterpret_cast<LoadContext*>(user_data);
  try {
    if (!context->described) describe(context, info, bitmap);
    const Row view{row_buffer, context->image.row_bytes, row};
    Status status = (*context->handler)(context->image, view);
    if (status.ok()) return FLT_OK;
    return stop_callback(context, std::move(status));
  } catch (const std::bad_alloc&) {
    return stop_callback(context, detail::no_memory());
  } catch (const std::exception& e) {
    return stop_callback(context, Status(kErrHandler, std::string("row handler failed: ") + e.what()));
  } catch (...) {
    return stop_callback(context, detail::handler_threw());
  }
}

// Frees the palette the loader created for the bitmap, on every way out.
struct PaletteRelease {
  BitmapRecord* bitmap;
  ~PaletteRelease() {
    if (bitmap->palette_handle != 0) krnFreePalette(bitmap->palette_handle);
  }
};

// Why the loader failed on a file the probe took, with the code of its kind.
Status load_failure(int32_t result, const std::string& file, int32_t depth, int error) {
  switch (result) {
    case FLT_ERR_OPEN: return Status(result, "cannot open " + quoted(file) + ": " + errno_text(error));
    case FLT_ERR_FORMAT:
    case FLT_ERR_BITS_PER_PIXEL:
      return detail::problem_status(file, Problem{Problem::Kind::DepthUnsupported, static_cast<uint64_t>(depth)});
    case FLT_ERR_READ: {
      // The header's last bytes or the colormap are missing: the measure
      // says which, in check's words.
      Result<FileMeasure> measure = measure_file(file);
      if (measure.ok()) {
        for (const Problem& problem : measure->problems()) {
          if (problem.kind == Problem::Kind::HeaderShort || problem.kind == Problem::Kind::ColormapShort)
            return detail::problem_status(file, problem);
        }
      }
      return Status(result, detail::about(file, "the module could not read its header or colormap"));
    }
    default: return Status(result, detail::about(file, result_text(result)));
  }
}

// ---- save -------------------------------------------------------------------

struct SaveContext;

// The prepared image, with a way back to its save: the release callback gets
// no user word, only the slots. Standard layout, the record first.
struct PreparedImage {
  BitmapRecord bitmap;  // both the request's bitmap and the prepared image
  SaveContext* owner;
};

static_assert(std::is_standard_layout<PreparedImage>::value, "PreparedImage is reached from its record");

struct SaveContext {
  const SaveImage* image = nullptr;
  const RowProducer* producer = nullptr;
  PreparedImage prepared;
  PaletteBlock palette;
  uint8_t* row_buffer = nullptr;
  size_t row_bytes = 0;      // pixel bytes the producer fills
  size_t padded_bytes = 0;   // bytes the module writes per row
  bool stopped = false;
  Status stop;
  int release_calls = 0;
  int error = 0;             // errno as the module's last kernel call left it
};

int32_t TS_CALL on_prepare(BitmapRecord* bitmap, BitmapRecord** image, int32_t bits_per_pixel, uint32_t* flags,
                           uint8_t** row_buffer, int32_t row_count, uintptr_t aux_a, uintptr_t aux_b,
                           PaletteBlock** palette_block) noexcept {
  (void)bitmap;
  (void)bits_per_pixel;
  (void)flags;
  (void)row_count;
  (void)aux_b;
  SaveContext* context = reinterpret_cast<SaveContext*>(aux_a);
  *image = &context->prepared.bitmap;
  *row_buffer = context->row_buffer;
  *palette_block = context->prepared.bitmap.color_count > 0 ? &context->palette : nullptr;
  return FLT_OK;
}

int32_t TS_CALL on_fetch_row(BitmapRecord* bitmap, BitmapRecord* image, uint8_t* row_buffer, int32_t row,
                             int32_t row_count, uint32_t flags, uintptr_t aux_a, uintptr_t aux_b,
                             PaletteBlock* palette_block) noexcept {
  (void)bitmap;
  (void)image;
  (void)row_count;
  (void)flags;
  (void)aux_b;
  (void)palette_block;
  SaveContext* context = reinterpret_cast<SaveContext*>(aux_a);
  try {
    Status status = (*context->producer)(row, row_buffer, context->row_bytes);
    if (!status.ok()) return stop_callback(context, std::move(status));
    // The module writes the pad byte as the buffer holds it: make it zero.
    if (context->padded_bytes > context->row_bytes) row_buffer[context->row_bytes] = 0;
    return FLT_OK;
  } catch (const std::bad_alloc&) {
    return stop_callback(context, detail::no_memory());
  } catch (const std::exception& e) {
    return stop_callback(context, Status(kErrHandler, std::string("row producer failed: ") + e.what()));
  } catch (...) {
    return stop_callback(context, Status(kErrHandler, "row producer failed"));
  }
}

int32_t TS_CALL on_release(BitmapRecord* bitmap, BitmapRecord** image, uint32_t* flags, uint8_t** row_buffer,
                           PaletteBlock** palette_block) noexcept {
  (void)bitmap;
  (void)flags;
  // Release comes last, so errno still holds what a failed krnOpen or
  // krnWrite left there. The prepared blocks belong to the SaveContext.
  const int error = errno;
  if (*image != nullptr) {
    SaveContext* context = reinterpret_cast<PreparedImage*>(*image)->owner;
    context->error = error;
    ++context->release_calls;
  }
  *image = nullptr;
  *row_buffer = nullptr;
  *palette_block = nullptr;
  return FLT_OK;
}

std::string save_failure(int32_t result, const std::string& file, int32_t depth, int error) {
  switch (result) {
    case FLT_ERR_BITS_PER_PIXEL:
      return detail::about(file, problem_text(Problem{Problem::Kind::DepthUnsupported, static_cast<uint64_t>(depth)}));
    case FLT_ERR_CREATE: return "cannot create " + quoted(file) + ": " + errno_text(error);
    case FLT_ERR_WRITE:
      return "cannot write " + quoted(file) + (error != 0 ? ": " + errno_text(error) : std::string(": short write"));
    default: return "cannot save " + quoted(file) + ": " + result_text(result);
  }
}

}  // namespace

// ---- Module -------------------------------------------------------------------

std::string Module::default_path() {
  const char* named = getenv("TSRAS_MODULE");
  if (named != nullptr && *named != '\0') {
    std::string path = named;
    if (is_directory(path)) path += std::string("/") + kModuleFileName;
    return path;
  }
  return own_directory() + kModuleFileName;
}

Result<Module> Module::open() { return open(default_path()); }

Result<Module> Module::open(const std::string& path) {
  return detail::guarded([&]() -> Result<Module> {
    auto library = std::make_shared<Library>();
    library->path = path;
    // RTLD_LOCAL: the module's names stay out of the process's namespace; its
    // kernel imports bind to the libtskernel this library is linked to.
    library->handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library->handle == nullptr) {
      const char* why = dlerror();
      return Status(kErrModule, "cannot load the filter module " + quoted(path) + ": " + (why ? why : "unknown error"));
    }
    library->info = reinterpret_cast<FltInfoProc>(dlsym(library->handle, "fltInfo"));
    library->load = reinterpret_cast<FltLoadProc>(dlsym(library->handle, "fltLoad"));
    library->save = reinterpret_cast<FltSaveProc>(dlsym(library->handle, "fltSave"));
    if (library->info == nullptr || library->load == nullptr || library->save == nullptr)
      return Status(kErrModule, "the filter module " + quoted(path) + " lacks fltInfo, fltLoad or fltSave");
    return Module(std::move(library));
  });
}

const std::string& Module::path() const {
  static const std::string none;
  return library_ != nullptr ? library_->path : none;
}

Result<FileInfo> Module::probe(const std::string& file) const {
  if (library_ == nullptr) return detail::moved_from();
  return detail::guarded([&]() -> Result<FileInfo> {
    FileInfoRecord record;
    memset(&record, 0, sizeof record);
    std::string message;
    const int32_t result = run_probe(*library_, file, &record, &message);
    if (result != FLT_OK) return Status(result, message);
    return to_file_info(record);
  });
}

Result<Image> Module::load(const std::string& file, const RowHandler& handler) const {
  if (library_ == nullptr) return detail::moved_from();
  return detail::guarded([&]() -> Result<Image> {
    const detail::FileWatch watch(file);
    FileInfoRecord record;
    memset(&record, 0, sizeof record);
    std::string message;
    int32_t result = run_probe(*library_, file, &record, &message);
    if (result != FLT_OK) return Status(result, message);

    BitmapRecord bitmap;
    memset(&bitmap, 0, sizeof bitmap);
    // The loader's first check reads the bitmap's depth, before it sets the
    // bitmap up: ask for the file's own, so that only the file decides.
    bitmap.bits_per_pixel = record.bits_per_pixel;
    PaletteRelease palette_release{&bitmap};
    LoadContext context;
    context.handler = &handler;

    LoadRequest request;
    memset(&request, 0, sizeof request);
    request.file_name = file.c_str();
    request.bitmap = &bitmap;
    request.row_callback = &on_row;
    request.user_data = reinterpret_cast<uintptr_t>(&context);
    request.read_buffer_size = kReadBufferSize;
    request.file_info = &record;
    errno = 0;
    result = library_->load(&request);
    const int error = errno;
    if (context.stopped) return context.stop;
    // Rows from a file cut, grown or replaced meanwhile are not the file's,
    // and a failure of the module then says nothing of the file either.
    Status changed = watch.changed();
    if (!changed.ok()) return changed;
    if (result != FLT_OK) return load_failure(result, file, record.bits_per_pixel, error);
    if (!context.described) describe(&context, &record, &bitmap);
    return std::move(context.image);
  });
}

Status Module::save(const std::string& file, const SaveImage& image, const RowProducer& producer) const {
  if (library_ == nullptr) return detail::moved_from();
  return detail::guarded([&]() -> Status {
    Status valid = detail::check_save(image, producer);
    if (!valid.ok()) return valid;

    SaveContext context;
    memset(&context.prepared.bitmap, 0, sizeof context.prepared.bitmap);
    context.prepared.owner = &context;
    memset(&context.palette, 0, sizeof context.palette);
    context.image = &image;
    context.producer = &producer;
    BitmapRecord& bitmap = context.prepared.bitmap;
    bitmap.width = image.width;
    bitmap.height = image.height;
    bitmap.bits_per_pixel = image.depth;
    bitmap.row_order = BITMAP_ROW_ORDER_TOP_DOWN;
    const bool mapped = image.depth == 1 || image.depth == 4 || image.depth == 8;
    bitmap.color_count = mapped ? static_cast<int32_t>(image.palette.size()) : 0;
    for (size_t i = 0; i < image.palette.size(); ++i) {
      const Rgb& c = image.palette[i];
      context.palette.entries[i] = PaletteEntry{c.blue, c.green, c.red, 0};
    }
    // width <= 65535, so a padded row is at most 262140 bytes. The buffer is
    // never empty: the module refuses a null row buffer.
    context.row_bytes = static_cast<size_t>(sunras::row_bytes(image.depth, static_cast<uint64_t>(image.width)));
    context.padded_bytes = static_cast<size_t>(sunras::round_even(context.row_bytes));
    std::vector<uint8_t> row_buffer(context.padded_bytes + 1, 0);
    context.row_buffer = row_buffer.data();

    SaveRequest request;
    memset(&request, 0, sizeof request);
    request.file_name = file.c_str();
    request.bitmap = &bitmap;
    request.bits_per_pixel = image.depth;
    request.aux_a = reinterpret_cast<uintptr_t>(&context);
    request.prepare = &on_prepare;
    request.release = &on_release;
    request.fetch_row = &on_fetch_row;
    errno = 0;
    const int32_t result = library_->save(&request);
    if (context.stopped) return context.stop;
    if (result != FLT_OK) return Status(result, save_failure(result, file, image.depth, context.error));
    return Status();
  });
}

}  // namespace tsraster
