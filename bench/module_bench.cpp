// SPDX-License-Identifier: MIT
// The module as a host drives it, each case beside its physical limit in the
// same run. libtsraster.so is loaded with dlopen and binds its services to
// libtskernel; the files live in a temporary directory made at start-up and
// removed at exit, and every timed load reads a file from the page cache.
//
//   load/plain/...  fltLoad with a 64 KiB read buffer and a row callback that
//                   touches each row; limit: read() in 64 KiB pieces and a
//                   copy of each row into a row buffer, with the same touch.
//   load/rle/...    fltLoad of byte-run files, made here (run-heavy,
//                   literal-heavy, mix) or written by pnmtorast and ffmpeg
//                   (--ts_peer_dir); limit: a copy of the decoded image, row
//                   by row into a row buffer, with the same touch.
//   save/plain/...  fltSave, the fetch callback copying each row from memory
//                   (rows-in-place: copying nothing, the module's own share);
//                   limit: 32768-byte write() calls of the same total. Each
//                   iteration of either writes a new file.
//   probe/...       fltInfo on an open file; limit: lseek and a 30-byte read().
//
// The limits are done as well as this machine allows: their buffers start in
// step with the data they copy (mod 64) and their copies stay off
// `rep movsb` (see copy_fast), so a slow copy shows up in the module only.
//
// Before a case is timed its output is checked once, byte for byte, against
// the image it was made from. At the end a table pairs every case with its
// limit: median rates over the repetitions, and their ratio.
//
// Extra flags: --ts_markdown=FILE writes that table, and the packet
// statistics of the byte-run files, as Markdown; --ts_peer_dir=DIR adds the
// byte-run files in DIR (bench/run.sh fills it).
// TS_BENCH_MODULE=path loads another build of libtsraster.so (A/B runs).
// A case and its limit share their middle name: --benchmark_filter=8bpp-padded
// runs both.
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <tsraster/sunras.h>
#include <tsraster/tskernel.h>
#include "bench/raster_files.h"
#include "sunras/codec.h"
#include "tests/support/module_loader.h"
#include "tests/support/raster_builder.h"

namespace {

using tsbench::Bytes;

constexpr int32_t kReadBufferSize = 65536;  // the host's read buffer and the limit's read() size
constexpr size_t kWriteChunk = sunras::SAVE_BUFFER_SIZE;  // the saver's chunk, and the limit's write() size

// ---- The module and its kernel -------------------------------------------

[[noreturn]] void cannot_load(const std::string& why) {
  std::fprintf(stderr, "module_bench: %s\n", why.c_str());
  std::exit(2);
}

const tstest::ModuleEntries& module() {
  static const tstest::ModuleEntries m = [] {
    const char* path = std::getenv("TS_BENCH_MODULE");
    if (path == nullptr || *path == 0) path = TS_MODULE_PATH;
    tstest::ModuleEntries r = tstest::open_module(path);
    if (r.info == nullptr || r.load == nullptr || r.save == nullptr) cannot_load(r.error);
    return r;
  }();
  return m;
}

// Found through the module's own dependency, libtskernel.
const tstest::KernelEntries& kernel() {
  static const tstest::KernelEntries k = [] {
    tstest::KernelEntries r = tstest::kernel_of(module());
    if (r.open == nullptr || r.close == nullptr || r.free_palette == nullptr) cannot_load(r.error);
    return r;
  }();
  return k;
}

// ---- The temporary directory ------------------------------------------------

std::string& workspace() {
  static std::string dir;
  return dir;
}

void remove_workspace() {
  if (workspace().empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(workspace(), ignored);
  workspace().clear();
}

void make_workspace() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != 0 ? base : "/tmp") + "/tsraster-bench-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    std::perror("module_bench: mkdtemp");
    std::exit(2);
  }
  workspace() = pattern;
  std::atexit(remove_workspace);
}

std::string file_in_workspace(const std::string& name) { return workspace() + "/" + name; }

// ---- Row sinks: what both sides do with each delivered row ---------------

// The per-row work of a host that looks at its rows: one byte in 64.
inline uint64_t touch(const uint8_t* row, size_t length) {
  uint64_t sum = 0;
  for (size_t at = 0; at < length; at += 64) sum += row[at];
  return sum;
}

struct RowSink {
  size_t length = 0;
  bool check = false;  // hash every byte instead of touching
  uint64_t value = 0;
  int32_t rows = 0;

  void take(const uint8_t* row) {
    value = check ? tsbench::hash_bytes(value, row, length) : value + touch(row, length);
    ++rows;
  }
};

int32_t TS_CALL sink_row(FileInfoRecord*, BitmapRecord*, uint8_t* row, uint32_t, int32_t, int32_t,
                         uintptr_t user) {
  reinterpret_cast<RowSink*>(user)->take(row);
  return FLT_OK;
}

// ---- Load fixtures --------------------------------------------------------

struct LoadFixture {
  std::string error;  // set when the fixture's check failed
  std::string path;
  FileInfoRecord info{};
  uint32_t data_offset = 0;  // first byte of pixel data
  size_t row_length = 0;     // bytes per delivered row
  int32_t height = 0;
  uint64_t image_bytes = 0;  // row_length * height: what a load delivers
  uint64_t file_bytes = 0;
  uint64_t want_hash = 0;    // of the delivered rows
  Bytes decoded;             // byte-run fixtures: the image, the memcpy limit's source
};

int32_t probe_file(const std::string& path, FileInfoRecord* info) {
  const int32_t handle = kernel().open(path.c_str(), KRN_OPEN_READ_FLAGS, KRN_OPEN_READ_PERMISSION);
  if (handle < 0) return FLT_ERR_OPEN;
  ProbeRequest request{};
  request.file = handle;
  request.file_info = info;
  const int32_t result = module().info(&request);
  kernel().close(handle);
  return result;
}

int32_t module_load(const LoadFixture& fixture, RowSink* sink) {
  FileInfoRecord info = fixture.info;
  BitmapRecord bitmap{};
  bitmap.bits_per_pixel = info.bits_per_pixel;
  LoadRequest request{};
  request.file_name = fixture.path.c_str();
  request.bitmap = &bitmap;
  request.row_callback = sink_row;
  request.user_data = reinterpret_cast<uintptr_t>(sink);
  request.read_buffer_size = kReadBufferSize;
  request.file_info = &info;
  const int32_t result = module().load(&request);
  if (bitmap.palette_handle != 0) kernel().free_palette(bitmap.palette_handle);
  return result;
}

// Copies in pieces of at most 2048 bytes. glibc hands a longer memcpy to
// `rep movsb`, which on some CPUs (this AMD Zen 3 among them) runs at 1.5 to
// 3 GB/s instead of 40 or more when (dst - src) mod 64 lies between 8 and 31;
// its vector loop, used below that size, is fast at any alignment. The limits
// and the host's own copies use this, so that only the module meets the quirk.
inline void copy_fast(uint8_t* dst, const uint8_t* src, size_t length) {
  constexpr size_t kPiece = 2048;
  // Near-equal pieces: their size is no constant the compiler could turn
  // into an inline string instruction of its own.
  const size_t pieces = (length + kPiece - 1) / kPiece;
  size_t begin = 0;
  for (size_t i = 1; i <= pieces; ++i) {
    const size_t end = length * i / pieces;
    memcpy(dst + begin, src + begin, end - begin);
    begin = end;
  }
}

// A block whose first byte lies at `phase` (0 to 63) past a 64-byte boundary.
class AlignedBlock {
 public:
  AlignedBlock(size_t size, size_t phase) : storage_(new uint8_t[size + 128]()) {
    const uintptr_t base = (reinterpret_cast<uintptr_t>(storage_.get()) + 63) & ~uintptr_t{63};
    data_ = reinterpret_cast<uint8_t*>(base) + phase % 64;
  }
  uint8_t* data() const { return data_; }

 private:
  std::unique_ptr<uint8_t[]> storage_;
  uint8_t* data_;
};

// The plain limit: what any reader of this file must do at least, done as
// well as this machine allows. The read buffer has the file offset's phase
// (mod 64), so the kernel's page-cache copy runs at its best, and the row
// buffer the same phase, so each row copy starts in step.
void limit_read_memcpy(const LoadFixture& fixture, uint8_t* buffer, uint8_t* row, RowSink* sink) {
  const int fd = open(fixture.path.c_str(), O_RDONLY | O_CLOEXEC);
  lseek(fd, fixture.data_offset, SEEK_SET);
  size_t have = 0;
  size_t at = 0;
  for (int32_t r = 0; r < fixture.height; ++r) {
    size_t done = 0;
    while (done < fixture.row_length) {
      if (at == have) {
        const ssize_t got = read(fd, buffer, kReadBufferSize);
        have = got > 0 ? static_cast<size_t>(got) : 0;
        at = 0;
        if (have == 0) {  // short file: the rest of the image reads as zeros
          memset(row + done, 0, fixture.row_length - done);
          break;
        }
      }
      const size_t span = std::min(have - at, fixture.row_length - done);
      copy_fast(row + done, buffer + at, span);
      done += span;
      at += span;
    }
    sink->take(row);
  }
  close(fd);
}

// The byte-run limit: the decoded image moved into the row buffer.
void limit_memcpy(const LoadFixture& fixture, uint8_t* row, RowSink* sink) {
  for (int32_t r = 0; r < fixture.height; ++r) {
    copy_fast(row, fixture.decoded.data() + static_cast<size_t>(r) * fixture.row_length, fixture.row_length);
    sink->take(row);
  }
}

uint64_t image_hash(const uint8_t* image, size_t row_length, int32_t height) {
  uint64_t hash = tsbench::kHashSeed;
  for (int32_t r = 0; r < height; ++r) hash = tsbench::hash_bytes(hash, image + static_cast<size_t>(r) * row_length, row_length);
  return hash;
}

// Probes the fixture's file and checks one load, byte for byte.
void check_load_fixture(LoadFixture* f) {
  if (probe_file(f->path, &f->info) != FLT_OK) {
    f->error = "fltInfo refused the fixture";
    return;
  }
  RowSink sink;
  sink.length = f->row_length;
  sink.check = true;
  sink.value = tsbench::kHashSeed;
  const int32_t result = module_load(*f, &sink);
  if (result != FLT_OK || sink.rows != f->height || sink.value != f->want_hash) {
    f->error = "fltLoad result " + std::to_string(result) + ", " + std::to_string(sink.rows) + " rows of " +
               std::to_string(f->height) + (sink.value != f->want_hash ? ", rows differ from the image" : "");
  }
}

struct PlainCase {
  const char* name;
  uint32_t depth, width, height;
  bool padded;  // rows carry a pad byte (odd 8-bit width) or not
};
// Each about 64 MiB of pixel data.
constexpr PlainCase kPlainCases[] = {
    {"8bpp-padded", 8, 4095, 16384, true},      // 4096-byte rows: 64 MiB
    {"8bpp-unpadded", 8, 4095, 16388, false},   // 4095-byte rows: 64 MiB - 4 bytes
    {"24bpp", 24, 4096, 5461, true},            // 12288-byte rows: 64 MiB - 4 KiB
    {"32bpp", 32, 4096, 4096, true},            // 16384-byte rows: 64 MiB
};

const LoadFixture& plain_fixture(const PlainCase& c) {
  static std::map<std::string, std::unique_ptr<LoadFixture>> made;
  std::unique_ptr<LoadFixture>& slot = made[c.name];
  if (slot) return *slot;
  slot = std::make_unique<LoadFixture>();
  LoadFixture& f = *slot;
  const size_t data_row = size_t(sunras::row_bytes(int32_t(c.depth), c.width));
  f.row_length = c.padded ? size_t(sunras::round_even(data_row)) : data_row;
  f.height = static_cast<int32_t>(c.height);
  f.image_bytes = uint64_t{f.row_length} * c.height;
  const bool mapped = c.depth == 8;
  tstest::RasterBuilder header;
  header.width = c.width;
  header.height = c.height;
  header.depth = c.depth;
  header.length = static_cast<uint32_t>(f.image_bytes);
  header.type = sunras::RT_STANDARD;
  header.map_type = mapped ? sunras::RMT_EQUAL_RGB : sunras::RMT_NONE;
  header.map_length = mapped ? sunras::kColormapStorage : 0;
  const Bytes head = header.bytes();
  const Bytes map = mapped ? tsbench::colormap_256() : Bytes{};
  Bytes image(f.image_bytes);
  tsbench::fill_noise(image.data(), image.size(), 0x5EED0000u + c.depth + c.width);
  f.want_hash = image_hash(image.data(), f.row_length, f.height);
  f.data_offset = static_cast<uint32_t>(head.size() + map.size());
  f.file_bytes = f.data_offset + f.image_bytes;
  f.path = file_in_workspace(std::string("plain-") + c.name + ".ras");
  tsbench::write_file(f.path, {{head.data(), head.size()}, {map.data(), map.size()}, {image.data(), image.size()}});
  check_load_fixture(&f);
  return f;
}

// The packet statistics of the byte-run cases that ran, by case name.
std::map<std::string, tsbench::PacketStats>& packet_stats_seen() {
  static std::map<std::string, tsbench::PacketStats> seen;
  return seen;
}

struct RleCase {
  const char* name;
  tsbench::Texture texture;
};
constexpr RleCase kRleCases[] = {
    {"run-heavy", tsbench::Texture::kScreenshot},
    {"literal-heavy", tsbench::Texture::kNoise},
    {"mix", tsbench::Texture::kMix},
};
// 8 bits, 4096 x 16384: 64 MiB decoded.
constexpr uint32_t kRleWidth = 4096;
constexpr uint32_t kRleHeight = 16384;

const LoadFixture& rle_fixture(const RleCase& c) {
  static std::map<std::string, std::unique_ptr<LoadFixture>> made;
  std::unique_ptr<LoadFixture>& slot = made[c.name];
  if (slot) return *slot;
  slot = std::make_unique<LoadFixture>();
  LoadFixture& f = *slot;
  f.row_length = kRleWidth;
  f.height = static_cast<int32_t>(kRleHeight);
  f.image_bytes = uint64_t{kRleWidth} * kRleHeight;
  f.decoded.resize(f.image_bytes);
  tsbench::fill_texture(c.texture, f.decoded.data(), kRleWidth, kRleHeight, 0xC0FFEEu + static_cast<uint64_t>(c.texture));
  f.want_hash = image_hash(f.decoded.data(), f.row_length, f.height);
  Bytes packets;
  packets.reserve(f.image_bytes + f.image_bytes / 64);
  // Row by row, as the format layer's encoder writes them: no packet crosses a row's end.
  for (uint32_t r = 0; r < kRleHeight; ++r) {
    const auto row = f.decoded.begin() + static_cast<std::ptrdiff_t>(size_t{r} * kRleWidth);
    const Bytes row_packets = tstest::encode_runs(Bytes(row, row + kRleWidth));
    packets.insert(packets.end(), row_packets.begin(), row_packets.end());
  }
  tstest::RasterBuilder header;
  header.width = kRleWidth;
  header.height = kRleHeight;
  header.depth = 8;
  header.length = static_cast<uint32_t>(packets.size());
  header.type = sunras::RT_BYTE_ENCODED;
  header.map_type = sunras::RMT_EQUAL_RGB;
  header.map_length = sunras::kColormapStorage;
  const Bytes head = header.bytes();
  const Bytes map = tsbench::colormap_256();
  f.data_offset = static_cast<uint32_t>(head.size() + map.size());
  f.file_bytes = f.data_offset + packets.size();
  f.path = file_in_workspace(std::string("rle-") + c.name + ".ras");
  packet_stats_seen()[c.name] = tsbench::packet_stats(packets, f.image_bytes);
  tsbench::write_file(f.path, {{head.data(), head.size()}, {map.data(), map.size()}, {packets.data(), packets.size()}});
  check_load_fixture(&f);
  return f;
}

// ---- Byte-run files other programs wrote -----------------------------------

// --ts_peer_dir=DIR: the byte-run files bench/run.sh has pnmtorast and ffmpeg
// write (every *.ras there), each benchmarked as load/rle/NAME against the
// memcpy of its decoded image, which a simple byte-at-a-time decoder here
// gives; the module's rows are checked against it.
std::string& peer_dir() {
  static std::string dir;
  return dir;
}

struct PeerFile {
  std::string name;  // the file name without .ras
  std::string path;
  std::string size;  // decoded size, as case names carry it
  tsbench::PacketStats stats;
};

std::vector<PeerFile>& peer_files() {
  static std::vector<PeerFile> files;
  return files;
}

std::string mib_text(uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.0fMiB", static_cast<double>(bytes) / (1 << 20));
  return text;
}

// Lists the byte-run files of the directory, in name order; says why none
// are benchmarked when it cannot.
void find_peer_files() {
  if (peer_dir().empty()) {
    std::fprintf(stderr,
                 "module_bench: no --ts_peer_dir: byte-run files written by pnmtorast and ffmpeg not benchmarked "
                 "(bench/run.sh makes them)\n");
    return;
  }
  std::error_code error;
  std::vector<std::filesystem::path> paths;
  for (const auto& entry : std::filesystem::directory_iterator(peer_dir(), error)) {
    if (entry.path().extension() == ".ras") paths.push_back(entry.path());
  }
  if (error || paths.empty()) {
    std::fprintf(stderr, "module_bench: --ts_peer_dir=%s: %s; byte-run files of other programs skipped\n",
                 peer_dir().c_str(), error ? error.message().c_str() : "no .ras files");
    return;
  }
  std::sort(paths.begin(), paths.end());
  for (const auto& path : paths) {
    tsbench::RasterFile file;
    std::string why;
    if (!tsbench::read_raster(path.string(), &file, &why) || file.header.type != 2) {
      std::fprintf(stderr, "module_bench: %s skipped: %s\n", path.c_str(),
                   why.empty() ? "not byte-run encoded" : why.c_str());
      continue;
    }
    const uint64_t decoded = uint64_t{file.row_length} * file.header.height;
    peer_files().push_back(
        {path.stem().string(), path.string(), mib_text(decoded), tsbench::packet_stats(file.data, decoded)});
  }
}

const LoadFixture& peer_fixture(const PeerFile& p) {
  static std::map<std::string, std::unique_ptr<LoadFixture>> made;
  std::unique_ptr<LoadFixture>& slot = made[p.name];
  if (slot) return *slot;
  slot = std::make_unique<LoadFixture>();
  LoadFixture& f = *slot;
  tsbench::RasterFile file;
  if (!tsbench::read_raster(p.path, &file, &f.error)) return f;
  f.path = p.path;
  f.row_length = file.row_length;
  f.height = static_cast<int32_t>(file.header.height);
  f.image_bytes = uint64_t{f.row_length} * file.header.height;
  f.decoded = tsbench::decode_packets(file.data, f.image_bytes);
  f.want_hash = image_hash(f.decoded.data(), f.row_length, f.height);
  f.data_offset = file.data_offset;
  f.file_bytes = file.data_offset + file.data.size();
  check_load_fixture(&f);
  return f;
}

void set_load_counters(benchmark::State& state, const LoadFixture& f, const RowSink& sink) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.image_bytes));
  state.counters["file_MiB"] = static_cast<double>(f.file_bytes) / (1 << 20);
  benchmark::DoNotOptimize(sink.value);
}

void bm_load(benchmark::State& state, const LoadFixture& f) {
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  RowSink sink;
  sink.length = f.row_length;
  for (auto _ : state) {
    if (module_load(f, &sink) != FLT_OK) {
      state.SkipWithError("fltLoad failed");
      break;
    }
  }
  set_load_counters(state, f, sink);
}

void bm_limit_read_memcpy(benchmark::State& state, const LoadFixture& f) {
  const AlignedBlock buffer(kReadBufferSize, f.data_offset);
  const AlignedBlock row(f.row_length + 16, f.data_offset);
  RowSink sink;
  sink.length = f.row_length;
  for (auto _ : state) limit_read_memcpy(f, buffer.data(), row.data(), &sink);
  set_load_counters(state, f, sink);
}

void bm_limit_memcpy(benchmark::State& state, const LoadFixture& f) {
  const AlignedBlock row(f.row_length + 16, reinterpret_cast<uintptr_t>(f.decoded.data()));
  RowSink sink;
  sink.length = f.row_length;
  for (auto _ : state) limit_memcpy(f, row.data(), &sink);
  set_load_counters(state, f, sink);
}

// ---- Save fixtures --------------------------------------------------------

struct SaveCase {
  const char* name;
  int32_t depth, width, height;
  int32_t colours;
  bool fetch_copies;  // false: the fetch leaves the row buffer as it is
  const char* limit;  // the limit it is paired with, registered with its first case
};
constexpr SaveCase kSaveCases[] = {
    {"8bpp-256colours", 8, 4096, 16384, 256, true, "8bpp-256colours"},  // 4096-byte rows: 64 MiB
    {"24bpp", 24, 4096, 5461, 0, true, "24bpp"},  // 12288-byte rows: 64 MiB - 4 KiB
    // The module's own share: the same save with a fetch that copies nothing.
    {"24bpp-rows-in-place", 24, 4096, 5461, 0, false, "24bpp"},
};

struct SaveFixture {
  std::string error;
  std::string path;        // what fltSave writes, again each iteration
  std::string limit_path;  // what the write() limit writes
  int32_t depth = 0;
  bool fetch_copies = true;
  size_t row_length = 0;
  BitmapRecord bitmap{};  // the request's: height and row order
  BitmapRecord image{};   // the prepared image: width, height, colours
  PaletteBlock palette{};
  Bytes pixels;  // the image in memory, row after row
  std::unique_ptr<AlignedBlock> row;  // the host's one-row buffer, in phase with `pixels`
  uint64_t file_bytes = 0;
};

int32_t TS_CALL save_prepare(BitmapRecord*, BitmapRecord** image, int32_t, uint32_t*, uint8_t** row_buffer,
                             int32_t, uintptr_t aux_a, uintptr_t, PaletteBlock** palette_block) {
  SaveFixture* f = reinterpret_cast<SaveFixture*>(aux_a);
  *image = &f->image;
  *row_buffer = f->row->data();
  *palette_block = &f->palette;
  return 1;
}

int32_t TS_CALL save_fetch(BitmapRecord*, BitmapRecord*, uint8_t* row_buffer, int32_t row, int32_t, uint32_t,
                           uintptr_t aux_a, uintptr_t, PaletteBlock*) {
  const SaveFixture* f = reinterpret_cast<const SaveFixture*>(aux_a);
  if (f->fetch_copies)
    copy_fast(row_buffer, f->pixels.data() + static_cast<size_t>(row) * f->row_length, f->row_length);
  return FLT_OK;
}

int32_t TS_CALL save_release(BitmapRecord*, BitmapRecord**, uint32_t*, uint8_t**, PaletteBlock**) { return 1; }

int32_t module_save(SaveFixture* f) {
  SaveRequest request{};
  request.file_name = f->path.c_str();
  request.bitmap = &f->bitmap;
  request.bits_per_pixel = f->depth;
  request.aux_a = reinterpret_cast<uintptr_t>(f);
  request.prepare = save_prepare;
  request.release = save_release;
  request.fetch_row = save_fetch;
  return module().save(&request);
}

Bytes read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

SaveFixture& save_fixture(const SaveCase& c) {
  static std::map<std::string, std::unique_ptr<SaveFixture>> made;
  std::unique_ptr<SaveFixture>& slot = made[c.name];
  if (slot) return *slot;
  slot = std::make_unique<SaveFixture>();
  SaveFixture& f = *slot;
  f.depth = c.depth;
  f.fetch_copies = c.fetch_copies;
  f.row_length = static_cast<size_t>(sunras::row_bytes(int32_t(c.depth), c.width));  // even for every case here
  f.bitmap.width = f.image.width = c.width;
  f.bitmap.height = f.image.height = c.height;
  f.bitmap.bits_per_pixel = f.image.bits_per_pixel = c.depth;
  f.image.color_count = c.colours;
  for (int32_t i = 0; i < 256; ++i) {
    f.palette.entries[i] = PaletteEntry{static_cast<uint8_t>(i), static_cast<uint8_t>(255 - i),
                                        static_cast<uint8_t>(7 * i), 0};
  }
  f.pixels.resize(f.row_length * static_cast<size_t>(c.height));
  tsbench::fill_noise(f.pixels.data(), f.pixels.size(), 0xFEEDu + static_cast<uint64_t>(c.depth));
  f.row = std::make_unique<AlignedBlock>(f.row_length + 16, reinterpret_cast<uintptr_t>(f.pixels.data()));
  const size_t head = 32 + 3 * static_cast<size_t>(c.colours);
  f.file_bytes = head + f.pixels.size();
  f.path = file_in_workspace(std::string("save-") + c.name + ".ras");
  f.limit_path = file_in_workspace(std::string("write-") + c.name + ".raw");

  // One save, checked: header size, every row byte.
  const int32_t result = module_save(&f);
  const Bytes written = read_whole(f.path);
  if (result != FLT_OK) {
    f.error = "fltSave result " + std::to_string(result);
  } else if (written.size() != f.file_bytes) {
    f.error = "saved " + std::to_string(written.size()) + " bytes, want " + std::to_string(f.file_bytes);
  } else if (f.fetch_copies && memcmp(written.data() + head, f.pixels.data(), f.pixels.size()) != 0) {
    f.error = "saved rows differ from the image";
  }
  return f;
}

void bm_save(benchmark::State& state, SaveFixture& f) {
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  for (auto _ : state) {
    unlink(f.path.c_str());
    if (module_save(&f) != FLT_OK) {
      state.SkipWithError("fltSave failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.file_bytes));
}

// The save limit: create the file the same way and write the same total in
// 32768-byte write() calls from one buffer. Both sides remove the previous
// iteration's file first, so each writes a new file: on ext4, emptying a file
// with O_TRUNC and writing it again starts writeback to the disk at close.
void bm_limit_write(benchmark::State& state, SaveFixture& f) {
  const AlignedBlock chunk(kWriteChunk, 0);
  memset(chunk.data(), 0x5A, kWriteChunk);
  for (auto _ : state) {
    unlink(f.limit_path.c_str());
    const int fd = open(f.limit_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    for (uint64_t left = f.file_bytes; left != 0;) {
      const size_t piece = left < kWriteChunk ? static_cast<size_t>(left) : kWriteChunk;
      if (write(fd, chunk.data(), piece) != static_cast<ssize_t>(piece)) {
        state.SkipWithError("write failed");
        break;
      }
      left -= piece;
    }
    close(fd);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.file_bytes));
}

// ---- Probe --------------------------------------------------------------------

const std::string& probe_path() {
  static const std::string path = [] {
    const std::string p = file_in_workspace("probe.ras");
    tstest::RasterBuilder header;
    header.width = 640;
    header.height = 480;
    const Bytes head = header.bytes();
    const Bytes rows(640 * 480, 0);
    tsbench::write_file(p, {{head.data(), head.size()}, {rows.data(), rows.size()}});
    return p;
  }();
  return path;
}

void bm_probe(benchmark::State& state) {
  const int32_t handle = kernel().open(probe_path().c_str(), KRN_OPEN_READ_FLAGS, KRN_OPEN_READ_PERMISSION);
  FileInfoRecord info{};
  ProbeRequest request{};
  request.file = handle;
  request.file_info = &info;
  for (auto _ : state) {
    if (module().info(&request) != FLT_OK) {
      state.SkipWithError("fltInfo failed");
      break;
    }
  }
  kernel().close(handle);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void bm_limit_probe(benchmark::State& state) {
  const int fd = open(probe_path().c_str(), O_RDONLY | O_CLOEXEC);
  uint8_t header[30];
  for (auto _ : state) {
    lseek(fd, 0, SEEK_SET);
    if (read(fd, header, sizeof header) != static_cast<ssize_t>(sizeof header)) {
      state.SkipWithError("read failed");
      break;
    }
    benchmark::DoNotOptimize(header);
  }
  close(fd);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// ---- Pairs and the ratio table -----------------------------------------------

struct Pair {
  std::string name;
  std::string limit;
  std::string target;     // as reported
  double min_ratio = 0;   // ratio to the limit at least this (0: none)
  double min_rate = 0;    // rate at least this, per second (0: none)
};

std::vector<Pair>& pairs() {
  static std::vector<Pair> list;
  return list;
}

// Collects every repetition's rate, then prints as the console reporter does.
class PairingReporter : public benchmark::ConsoleReporter {
 public:
  explicit PairingReporter(bool colour) : ConsoleReporter(colour ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type != Run::RT_Iteration && !median) continue;
      auto rate = run.counters.find("bytes_per_second");
      if (rate == run.counters.end()) rate = run.counters.find("items_per_second");
      if (rate == run.counters.end()) continue;
      (median ? medians_ : rates_)[run.run_name.function_name].push_back(rate->second.value);
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Median and relative spread ((max - min) / median) of one case's rates.
  // With --benchmark_report_aggregates_only only the median is seen: no spread.
  bool stats(const std::string& name, double* median, double* spread) const {
    const auto each = rates_.find(name);
    const auto aggregate = medians_.find(name);
    std::vector<double> v;
    if (each != rates_.end()) v = each->second;
    else if (aggregate != medians_.end()) v = aggregate->second;
    if (v.empty()) return false;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    *median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    *spread = *median > 0 ? (v.back() - v.front()) / *median : 0;
    return true;
  }

 private:
  std::map<std::string, std::vector<double>> rates_;    // each repetition
  std::map<std::string, std::vector<double>> medians_;  // the median aggregate
};

std::string rate_text(const Pair& pair, double rate) {
  char text[64];
  if (pair.name.rfind("probe", 0) == 0) std::snprintf(text, sizeof text, "%.3g k calls/s", rate / 1e3);
  else std::snprintf(text, sizeof text, "%.3f GB/s", rate / 1e9);
  return text;
}

std::string ratio_table(const PairingReporter& reporter) {
  std::string out =
      "| case | limit | case rate | limit rate | ratio | target | met | spread (case, limit) |\n"
      "|---|---|---|---|---|---|---|---|\n";
  for (const Pair& p : pairs()) {
    double rate = 0, limit = 0, spread = 0, limit_spread = 0;
    const bool have = reporter.stats(p.name, &rate, &spread);
    const bool have_limit = reporter.stats(p.limit, &limit, &limit_spread);
    if (!have && !have_limit) continue;  // filtered out
    char line[512];
    if (!have || !have_limit || limit <= 0) {
      std::snprintf(line, sizeof line, "| %s | %s | %s | %s | - | %s | not run | |\n", p.name.c_str(),
                    p.limit.c_str(), have ? rate_text(p, rate).c_str() : "-",
                    have_limit ? rate_text(p, limit).c_str() : "-", p.target.c_str());
      out += line;
      continue;
    }
    const double ratio = rate / limit;
    const bool met = (p.min_ratio == 0 || ratio >= p.min_ratio) && (p.min_rate == 0 || rate >= p.min_rate);
    const bool any_target = p.min_ratio != 0 || p.min_rate != 0;
    std::snprintf(line, sizeof line, "| %s | %s | %s | %s | %.3f | %s | %s | %.0f%%, %.0f%% |\n", p.name.c_str(),
                  p.limit.c_str(), rate_text(p, rate).c_str(), rate_text(p, limit).c_str(), ratio,
                  p.target.c_str(), any_target ? (met ? "yes" : "**no**") : "-", 100 * spread,
                  100 * limit_spread);
    out += line;
  }
  return out;
}

// ---- Registration -------------------------------------------------------------

void register_all() {
  auto add = [](const std::string& name, auto&& fn) {
    benchmark::RegisterBenchmark(name.c_str(), fn)->UseRealTime()->Unit(benchmark::kMillisecond);
  };
  for (const PlainCase& c : kPlainCases) {
    const std::string name = std::string("load/plain/") + c.name + "/64MiB";
    const std::string limit = std::string("limit/read+memcpy/") + c.name + "/64MiB";
    add(name, [&c](benchmark::State& s) { bm_load(s, plain_fixture(c)); });
    add(limit, [&c](benchmark::State& s) { bm_limit_read_memcpy(s, plain_fixture(c)); });
    pairs().push_back({name, limit, ">= 0.9 of limit", 0.9, 0});
  }
  for (const RleCase& c : kRleCases) {
    const std::string name = std::string("load/rle/") + c.name + "/64MiB";
    const std::string limit = std::string("limit/memcpy/") + c.name + "/64MiB";
    add(name, [&c](benchmark::State& s) { bm_load(s, rle_fixture(c)); });
    add(limit, [&c](benchmark::State& s) { bm_limit_memcpy(s, rle_fixture(c)); });
    Pair p{name, limit, "-", 0, 0};
    if (c.texture == tsbench::Texture::kScreenshot) p = {name, limit, ">= 0.5 of limit", 0.5, 0};
    if (c.texture == tsbench::Texture::kNoise) p = {name, limit, ">= 1 GB/s decoded", 0, 1e9};
    pairs().push_back(p);
  }
  for (const PeerFile& file : peer_files()) {
    const std::string name = "load/rle/" + file.name + "/" + file.size;
    const std::string limit = "limit/memcpy/" + file.name + "/" + file.size;
    add(name, [&file](benchmark::State& s) {
      packet_stats_seen()[file.name] = file.stats;
      bm_load(s, peer_fixture(file));
    });
    add(limit, [&file](benchmark::State& s) { bm_limit_memcpy(s, peer_fixture(file)); });
    pairs().push_back({name, limit, ">= 0.5 of limit", 0.5, 0});
  }
  for (const SaveCase& c : kSaveCases) {
    const std::string name = std::string("save/plain/") + c.name + "/64MiB";
    const std::string limit = std::string("limit/write32k/") + c.limit + "/64MiB";
    add(name, [&c](benchmark::State& s) { bm_save(s, save_fixture(c)); });
    if (strcmp(c.name, c.limit) == 0) add(limit, [&c](benchmark::State& s) { bm_limit_write(s, save_fixture(c)); });
    if (c.fetch_copies) pairs().push_back({name, limit, ">= 0.9 of limit", 0.9, 0});
    else pairs().push_back({name, limit, "- (module's share)", 0, 0});
  }
  benchmark::RegisterBenchmark("probe/30-byte-header", bm_probe)->UseRealTime();
  benchmark::RegisterBenchmark("limit/lseek+read30", bm_limit_probe)->UseRealTime();
  pairs().push_back({"probe/30-byte-header", "limit/lseek+read30", "-", 0, 0});
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::string markdown;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--ts_markdown=", 0) == 0) markdown = arg.substr(14);
    else if (arg.rfind("--ts_peer_dir=", 0) == 0) peer_dir() = arg.substr(14);
    else argv[kept++] = argv[i];
  }
  argc = kept;
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  module();  // fail early when the module does not load
  make_workspace();
  find_peer_files();
  register_all();
  PairingReporter reporter(isatty(STDOUT_FILENO) != 0);
  benchmark::RunSpecifiedBenchmarks(&reporter);

  const std::string table = ratio_table(reporter);
  if (table.find("\n|", table.find("|---")) != std::string::npos)
    std::printf("\nEach case against its limit (medians over repetitions):\n\n%s", table.c_str());
  std::string packets;
  if (!packet_stats_seen().empty()) {
    packets = "Packets of the byte-run cases (literal spans: stretches of bytes other than 0x80; shares by count):\n\n" +
              tsbench::packet_stats_header();
    for (const auto& [name, stats] : packet_stats_seen()) packets += tsbench::packet_stats_row(name, stats);
    std::printf("\n%s", packets.c_str());
  }
  if (!markdown.empty()) {
    std::ofstream out(markdown);
    out << table;
    if (!packets.empty()) out << "\n" << packets;
  }
  remove_workspace();
  benchmark::Shutdown();
  return 0;
}
