// SPDX-License-Identifier: MIT
// TSRASTER.DLL as a host sees it: loaded with LoadLibrary, entry points found
// by name and by ordinal, called with the 32-bit calling convention, run
// over the real TSKERNEL.DLL, and its version resource read back.
#include <windows.h>

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tsraster/filter.h>
#include <tsraster/sunras.h>
#include <tsraster/tskernel.h>
#include "tests/support/raster_builder.h"
#include "tests/win32/layout_c.h"
#include "tests/win32/modules.h"

namespace tswin {
namespace {

using tstest::RasterBuilder;

// ---- Loading and the export table ------------------------------------------

TEST(Win32Module, LoadsWithTheKernelBesideIt) {
  ASSERT_NE(raster_module(), nullptr) << "LoadLibrary(TSRASTER.DLL) failed, error " << load_error();
  const HMODULE kernel_dll = kernel_module();
  ASSERT_NE(kernel_dll, nullptr) << "TSKERNEL.DLL was not loaded with the module";
  char raster_path[MAX_PATH], kernel_path[MAX_PATH];
  // GetModuleFileNameA fills the buffer and returns the length while the arguments are evaluated,
  // before the string constructor copies from it. A failed call returns 0 and gives an empty
  // string.
  const std::string raster_dir(raster_path, GetModuleFileNameA(raster_module(), raster_path, MAX_PATH));
  const std::string kernel_dir(kernel_path, GetModuleFileNameA(kernel_dll, kernel_path, MAX_PATH));
  // Cutting at the last backslash leaves the directory. The comparison is of exact text, so both
  // paths have to spell it alike.
  EXPECT_EQ(kernel_dir.substr(0, kernel_dir.find_last_of('\\')),
            raster_dir.substr(0, raster_dir.find_last_of('\\')))
      << "the module bound to a TSKERNEL.DLL from elsewhere";
}

struct ExportCase {
  const char* name;
  unsigned ordinal;
};
constexpr ExportCase kExports[] = {{"DllMain", 1}, {"fltInfo", 100}, {"fltLoad", 101}, {"fltSave", 102}};

TEST(Win32Exports, NameAndOrdinalGiveTheSameEntry) {
  const HMODULE m = raster_module();
  ASSERT_NE(m, nullptr);
  for (const auto& c : kExports) {
    SCOPED_TRACE(c.name);
    // The address found by name is the reference. The ordinal is then compared with it, which
    // catches a table whose names and ordinals are both filled but paired differently.
    const FARPROC named = GetProcAddress(m, c.name);
    EXPECT_NE(named, nullptr) << "no export named " << c.name;
    EXPECT_EQ(by_ordinal(m, c.ordinal), named) << "ordinal " << c.ordinal << " is another entry";
  }
}

TEST(Win32Exports, OrdinalsBetweenAreEmpty) {
  const HMODULE m = raster_module();
  ASSERT_NE(m, nullptr);
  std::vector<unsigned> filled;
  // Collects the filled ordinals instead of checking one by one, so a badly numbered table gives
  // one failure with a count and the first offender, not up to 98 separate ones.
  for (unsigned ordinal = 2; ordinal <= 99; ++ordinal)
    if (by_ordinal(m, ordinal) != nullptr) filled.push_back(ordinal);
  EXPECT_TRUE(filled.empty()) << "ordinals 2 to 99 should have no address; " << filled.size()
                              << " have one, the first " << (filled.empty() ? 0 : filled[0]);
  EXPECT_EQ(by_ordinal(m, 103), nullptr) << "the table should end at ordinal 102";
}

// With __stdcall, 32-bit toolchains append the argument bytes to the symbol: @4 for fltInfo's
// single pointer, @12 for DllMain's three arguments. A host asks for the plain name, so the
// decorated forms must not be what the table holds.
TEST(Win32Exports, NoDecoratedOrInternalNames) {
  const HMODULE m = raster_module();
  ASSERT_NE(m, nullptr);
  for (const char* name : {"fltInfo@4", "_fltInfo@4", "_fltLoad@4", "DllMain@12", "_DllMain@12",
                           "DllMainCRTStartup", "tsraster_identification"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(GetProcAddress(m, name), nullptr) << name << " is exported";
  }
}

// ---- Calling convention -------------------------------------------------------

struct StackedCall {
  int32_t result;
  int32_t stack_moved;  // bytes the stack pointer moved across the call
};

// Pushes `count` (1 or 3) copies of `argument`, calls `entry` and reports how
// far the stack pointer moved: 0 when the callee took its arguments off
// (__stdcall), -4 * count when it left them to the caller (__cdecl). The
// stack pointer is put back either way.
StackedCall call_stacked(FARPROC entry, uint32_t argument, int count) {
#if defined(__i386__)
  // ESI and EDI are preserved by the callee under both conventions, so the stack pointer saved in
  // ESI before the pushes is still there after the call. EDX is an in-out operand because the
  // callee may overwrite it, and ECX is declared clobbered for the same reason.
  int32_t result;
  uint32_t before, after, scratch = argument;
  if (count == 1) {
    asm volatile(
        "movl %%esp, %%esi\n\t"
        "pushl %%edx\n\t"
        "call *%%ebx\n\t"
        "movl %%esp, %%edi\n\t"
        "movl %%esi, %%esp"
        : "=a"(result), "=&S"(before), "=&D"(after), "+d"(scratch)
        : "b"(entry)
        : "ecx", "memory", "cc");
  } else {
    // The same sequence with three pushes. A callee that cleans up leaves ESP where it began; one
    // that does not leaves it 12 bytes lower. The copies are identical, so the order of the
    // arguments does not matter.
    asm volatile(
        "movl %%esp, %%esi\n\t"
        "pushl %%edx\n\t"
        "pushl %%edx\n\t"
        "pushl %%edx\n\t"
        "call *%%ebx\n\t"
        "movl %%esp, %%edi\n\t"
        "movl %%esi, %%esp"
        : "=a"(result), "=&S"(before), "=&D"(after), "+d"(scratch)
        : "b"(entry)
        : "ecx", "memory", "cc");
  }
  // The subtraction is unsigned and wraps. If one argument is left behind, after is 4 below
  // before, the difference is 0xFFFFFFFC, and the cast turns that into -4.
  return {result, static_cast<int32_t>(after - before)};
#else
  (void)entry;
  (void)argument;
  (void)count;
  // Lets the file build for other targets. The test that calls this skips itself there before it
  // reaches the call.
  return {0, 0};
#endif
}

TEST(Win32CallingConvention, EntryPointsTakeTheirArgumentsOff) {
#if !defined(__i386__)
  // GTEST_SKIP returns from the test, so on other targets the code below is compiled but not run.
  GTEST_SKIP() << "only 32-bit x86 has a callee-cleans convention to check";
#endif
  const HMODULE m = raster_module();
  ASSERT_NE(m, nullptr);
  ASSERT_TRUE(kernel().complete());
  // fltInfo on an empty file: a seek and a short read through TSKERNEL.DLL.
  TempFile empty("empty");
  empty.write({});
  ProbeRequest probe{};
  FileInfoRecord info{};
  probe.file = kernel().open(empty.name(), KRN_OPEN_READ_FLAGS, KRN_OPEN_READ_PERMISSION);
  ASSERT_GE(probe.file, 0);
  probe.file_info = &info;
  // The pointer goes through uintptr_t to become the 32-bit word that is pushed. On i386 both are
  // 4 bytes wide, so nothing is cut off.
  const StackedCall info_call =
      call_stacked(GetProcAddress(m, "fltInfo"), static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&probe)), 1);
  kernel().close(probe.file);
  // The read error shows that the pushed pointer reached the function as its argument. Without
  // this check, a balanced stack alone would say nothing about whether the probe ran.
  EXPECT_EQ(info_call.result, FLT_ERR_READ);
  EXPECT_EQ(info_call.stack_moved, 0) << "fltInfo left its 4 argument bytes on the stack";
  // DllMain(1, 1, 1): process attach, called again; it only returns 1.
  const StackedCall main_call = call_stacked(GetProcAddress(m, "DllMain"), 1, 3);
  EXPECT_EQ(main_call.result, 1);
  EXPECT_EQ(main_call.stack_moved, 0) << "DllMain left its 12 argument bytes on the stack";
}

TEST(Win32Module, DllMainReturnsTrueForEveryReason) {
  const HMODULE m = raster_module();
  ASSERT_NE(m, nullptr);
  using DllMainProc = int32_t(TS_CALL*)(void*, uint32_t, void*);
  // The detour through void (*)() keeps GCC's -Wcast-function-type quiet, since it accepts that
  // type as a match for any function pointer.
  const auto dll_main = reinterpret_cast<DllMainProc>(reinterpret_cast<void (*)()>(GetProcAddress(m, "DllMain")));
  ASSERT_NE(dll_main, nullptr);
  // These are direct calls that do not pass through the Windows loader, so sending the detach
  // reason first does not unload the module, and the remaining reasons can still be tried.
  for (uint32_t reason : {DLL_PROCESS_DETACH, DLL_PROCESS_ATTACH, DLL_THREAD_ATTACH, DLL_THREAD_DETACH}) {
    SCOPED_TRACE(reason);
    EXPECT_EQ(dll_main(m, reason, nullptr), 1);
  }
}

// ---- The layout that C and C++ see ---------------------------------------------

TEST(Win32Layout, CAndCppAgree) {
  const TsLayout c = ts_layout_seen_by_c();
  // Each row holds three figures for one size or offset: what the C file measured, what this C++
  // file measures, and the fixed number both must equal.
  struct Field {
    const char* name;
    size_t c, cpp, pinned;
  };
  // The numbers can be checked against each other. ProbeRequest.file_info sits at 8 and is a
  // 4-byte pointer, which gives the size of 12; likewise 1132 + 4 = 1136 for LoadRequest and 1128
  // + 4 = 1132 for SaveRequest.
  const Field fields[] = {
      {"sizeof FileInfoRecord", c.file_info_size, sizeof(FileInfoRecord), 68},
      {"sizeof ProbeRequest", c.probe_request_size, sizeof(ProbeRequest), 12},
      {"sizeof BitmapRecord", c.bitmap_size, sizeof(BitmapRecord), 52},
      {"sizeof LoadRequest", c.load_request_size, sizeof(LoadRequest), 1136},
      {"sizeof SaveRequest", c.save_request_size, sizeof(SaveRequest), 1132},
      {"ProbeRequest.file_info", c.probe_file_info, offsetof(ProbeRequest, file_info), 8},
      {"BitmapRecord.palette_handle", c.bitmap_palette_handle, offsetof(BitmapRecord, palette_handle), 40},
      {"LoadRequest.row_callback", c.load_row_callback, offsetof(LoadRequest, row_callback), 8},
      {"LoadRequest.file_info", c.load_file_info, offsetof(LoadRequest, file_info), 1132},
      {"SaveRequest.prepare", c.save_prepare, offsetof(SaveRequest, prepare), 1120},
      {"SaveRequest.fetch_row", c.save_fetch_row, offsetof(SaveRequest, fetch_row), 1128},
  };
  for (const auto& f : fields) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(f.c, f.cpp) << "C and C++ lay the record out differently";
    // Comparing C++ alone with the pinned number is enough, because the line before ties the C
    // figure to the C++ one.
    EXPECT_EQ(f.cpp, f.pinned);
  }
}

// ---- The operations over the real kernel ------------------------------------------

struct ProbeCase {
  const char* name;
  tstest::Bytes file;
  int32_t want_result;
  int32_t want_width, want_height, want_depth;
  uint32_t want_image_size;
  const char* want_compression;
  int32_t want_deep;
};

// Builds a raster with no colour map or pixel data given, which is enough for the probe cases that
// should succeed.
tstest::Bytes header_only(uint32_t width, uint32_t height, uint32_t depth, uint32_t type) {
  return RasterBuilder{}.size(width, height, depth).with_type(type).bytes();
}

TEST(Win32Module, InfoThroughTheRealKernel) {
  ASSERT_TRUE(entry_points().complete());
  ASSERT_TRUE(kernel().complete());
  tstest::Bytes other_magic = header_only(5, 3, 8, 1);
  tstest::patch(other_magic, sunras::kMagicOffset, sunras::kMagicBytes[0], 0x00);
  tstest::Bytes short_header = header_only(5, 3, 8, 1);
  // Three bytes short of the 32-byte header, so reading the header cannot be completed.
  short_header.resize(29);
  // The wanted image size counts padded rows. Five 8-bit pixels take 5 bytes, stored as 8, and
  // three such rows make 24. Two 24-bit pixels take 6 bytes, also stored as 8, and two rows make
  // 16.
  const ProbeCase cases[] = {
      {"plain 8 bit: rows of 5 bytes stored at 8", header_only(5, 3, 8, 1), FLT_OK, 5, 3, 8, 24, "None", 0},
      {"byte-run 24 bit: deep pixels", header_only(2, 2, 24, 2), FLT_OK, 2, 2, 24, 16, "Run Length", 1},
      {"29 bytes: short read", short_header, FLT_ERR_READ, -1, -1, -1, 0xEEEEEEEEu, "untouched", -1},
      {"another magic number", other_magic, FLT_ERR_FORMAT, -1, -1, -1, 0xEEEEEEEEu, "untouched", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFile file("probe");
    file.write(c.file);
    FileInfoRecord info;
    // Fills the whole record with a recognisable pattern, so a field that a failing probe wrote
    // would show up. The next two statements replace it where a readable string or -1 makes a
    // clearer expected value.
    memset(&info, 0xEE, sizeof info);
    snprintf(info.compression_name, sizeof info.compression_name, "untouched");
    info.width = info.height = info.bits_per_pixel = info.deep_pixels = -1;
    ProbeRequest request{};
    request.file = kernel().open(file.name(), KRN_OPEN_READ_FLAGS, KRN_OPEN_READ_PERMISSION);
    ASSERT_GE(request.file, 0) << "krnOpen failed on " << file.name();
    request.file_info = &info;
    EXPECT_EQ(entry_points().info(&request), c.want_result);
    // Closing doubles as a check: a result of 1 means the handle was still valid, so the probe had
    // not closed it itself.
    EXPECT_EQ(kernel().close(request.file), 1) << "the probe must leave the caller's handle open";
    // format_id keeps the 0xEE filler from the memset, so on failure the expected value is those
    // four bytes read as a signed integer.
    EXPECT_EQ(info.format_id, c.want_result == FLT_OK ? FORMAT_ID_SUN_RASTER : int32_t(0xEEEEEEEE));
    EXPECT_EQ(info.width, c.want_width);
    EXPECT_EQ(info.height, c.want_height);
    EXPECT_EQ(info.bits_per_pixel, c.want_depth);
    EXPECT_EQ(info.image_size, c.want_image_size);
    EXPECT_STREQ(info.compression_name, c.want_compression);
    EXPECT_EQ(info.deep_pixels, c.want_deep);
  }
}

// What the row callback saw, reached through user_data.
struct LoadHost {
  std::vector<tstest::Bytes> rows;
  std::vector<uint32_t> flags;
  // keep_row copies this many bytes without checking, so it must not exceed the length of the row
  // that the load hands over. With 0 the rows are counted but their bytes are not kept.
  size_t keep = 0;  // bytes of each row to keep
  // keep_row returns this for every row. The default lets the load go on, while another value
  // makes it stop at the first row.
  int32_t result = FLT_OK;
};

// Runs inside the load, which passes user_data through as an integer that is turned back into the
// LoadHost pointer. The bytes are copied because the buffer belongs to the caller and may be
// reused for the next row.
int32_t TS_CALL keep_row(FileInfoRecord*, BitmapRecord*, uint8_t* row_buffer, uint32_t row_flags, int32_t,
                         int32_t, uintptr_t user_data) {
  auto* host = reinterpret_cast<LoadHost*>(user_data);
  host->rows.emplace_back(row_buffer, row_buffer + host->keep);
  host->flags.push_back(row_flags);
  return host->result;
}

// Holds the outcome of one load after its kernel resources are gone. Use palette for the colours:
// bitmap.palette_handle keeps its number after the handle has been freed.
struct Loaded {
  int32_t result = 0;
  BitmapRecord bitmap{};
  std::vector<PaletteEntry> palette;
  LoadHost host;
};

// Probes and loads `name` as a host does: its own handle for the probe, then
// fltLoad with a fresh 8-bit bitmap. The palette is read and freed.
Loaded probe_and_load(const char* name, size_t keep) {
  Loaded out;
  FileInfoRecord info{};
  ProbeRequest probe{};
  probe.file = kernel().open(name, KRN_OPEN_READ_FLAGS, KRN_OPEN_READ_PERMISSION);
  probe.file_info = &info;
  const int32_t probed = entry_points().info(&probe);
  kernel().close(probe.file);
  // Without a successful probe the info record cannot describe the file, so the load is not tried.
  // The caller gets the probe's error in result, with no rows and no palette.
  if (probed != FLT_OK) {
    out.result = probed;
    return out;
  }
  out.bitmap.bits_per_pixel = 8;
  out.host.keep = keep;
  LoadRequest request{};
  request.file_name = name;
  request.bitmap = &out.bitmap;
  request.row_callback = keep_row;
  // The callback writes straight into the host inside the result. The pointer is used during the
  // load alone, so it does not matter where the result ends up after the return.
  request.user_data = reinterpret_cast<uintptr_t>(&out.host);
  request.read_buffer_size = 7;  // several refills even for a small file
  request.file_info = &info;
  out.result = entry_points().load(&request);
  // A handle of 0 means that the load made no palette, and the palette vector then stays empty.
  if (out.bitmap.palette_handle != 0) {
    // The first call passes no buffer and gets the number of entries; the second fills a vector of
    // that size. The handle is freed after the copy, since this code owns it once the load has
    // returned.
    const int32_t count = kernel().palette_entries(out.bitmap.palette_handle, nullptr, 0);
    out.palette.resize(static_cast<size_t>(count));
    kernel().palette_entries(out.bitmap.palette_handle, out.palette.data(), count);
    kernel().free_palette(out.bitmap.palette_handle);
  }
  return out;
}

// Turns a palette into text so that a mismatch prints readable colours. The longest entry with
// values up to 255 is a space and (255,255,255,255), 18 characters and a terminator, which fits
// the buffer.
std::string describe(const std::vector<PaletteEntry>& palette) {
  std::string text;
  char entry[24];
  for (const auto& e : palette) {
    snprintf(entry, sizeof entry, "%s(%u,%u,%u,%u)", text.empty() ? "" : " ", e.blue, e.green, e.red, e.spare);
    text += entry;
  }
  return text;
}

TEST(Win32Module, LoadThroughTheRealKernel) {
  ASSERT_TRUE(entry_points().complete());
  ASSERT_TRUE(kernel().complete());
  // 3 x 2 at 8 bits: rows of 3 bytes plus a pad byte; two colours.
  const tstest::Bytes file = RasterBuilder{}
                                 .size(3, 2, 8)
                                 .with_map(1, tstest::colormap_planes({{10, 20, 30}, {40, 50, 60}}))
                                 .with_data({0, 1, 0, 0xAA, 1, 1, 0, 0xBB})
                                 .bytes();
  TempFile raster("load");
  raster.write(file);
  // Keeps 4 bytes a row: three pixels and the pad byte.
  const Loaded got = probe_and_load(raster.name(), 4);
  ASSERT_EQ(got.result, FLT_OK);
  EXPECT_EQ(got.bitmap.width, 3);
  EXPECT_EQ(got.bitmap.height, 2);
  EXPECT_EQ(got.bitmap.bits_per_pixel, 8);
  EXPECT_EQ(got.bitmap.color_count, 2);
  EXPECT_EQ(got.bitmap.row_order, 0);
  EXPECT_EQ(got.bitmap.color_order, 1);
  // The map was given as red, green, blue, so the first colour 10, 20, 30 comes back as 30, 20, 10
  // with a zero spare byte.
  EXPECT_EQ(describe(got.palette), "(30,20,10,0) (60,50,40,0)") << "entries are blue, green, red, 0";
  ASSERT_EQ(got.host.rows.size(), 2u);
  // The pad bytes differ from each other and from the pixels. A load that dropped the padding or
  // lost its place would put 0xAA at the start of the second row.
  EXPECT_EQ(got.host.rows[0], (tstest::Bytes{0, 1, 0, 0xAA}));
  EXPECT_EQ(got.host.rows[1], (tstest::Bytes{1, 1, 0, 0xBB}));
  EXPECT_EQ(got.host.flags, (std::vector<uint32_t>{0x7, 0xB}));
}

TEST(Win32Module, LoadStopsWithTheCallbacksValue) {
  ASSERT_TRUE(entry_points().complete());
  ASSERT_TRUE(kernel().complete());
  TempFile raster("stop");
  // Rows of two 8-bit pixels need no pad byte, so three rows take exactly the 6 data bytes given.
  raster.write(RasterBuilder{}.size(2, 3, 8).with_data(tstest::Bytes(6, 0x11)).bytes());
  for (int32_t stop : {0, -1, 2}) {
    SCOPED_TRACE(stop);
    // The record is filled in by hand here, in place of a probe, with the values the header holds.
    FileInfoRecord info{};
    info.format_id = FORMAT_ID_SUN_RASTER;
    info.width = 2;
    info.height = 3;
    info.bits_per_pixel = 8;
    BitmapRecord bitmap{};
    bitmap.bits_per_pixel = 8;
    // A new host for each value, with keep left at 0, because the test needs just the number of
    // callbacks.
    LoadHost host;
    host.result = stop;
    LoadRequest request{};
    request.file_name = raster.name();
    request.bitmap = &bitmap;
    request.row_callback = keep_row;
    request.user_data = reinterpret_cast<uintptr_t>(&host);
    request.read_buffer_size = 4096;
    request.file_info = &info;
    EXPECT_EQ(entry_points().load(&request), stop);
    // The file has three rows, so a count of one shows that the load stopped at the first refusal
    // and did not merely remember the value until the end.
    EXPECT_EQ(host.rows.size(), 1u);
  }
  // The load closed its handle: the file can be deleted now.
  EXPECT_NE(DeleteFileA(raster.name()), 0) << "error " << GetLastError();
}

// A save's host side. Standard layout with the request's bitmap first, so the
// release callback, which gets no aux word, finds the host from the bitmap.
struct SaveHost {
  BitmapRecord bitmap;  // the request's
  BitmapRecord image;   // the prepared image
  PaletteBlock palette;
  // Five 8-bit pixels and one pad byte, the row size used throughout the save test.
  uint8_t row_buffer[6];
  uint8_t rows[3][6];
  int prepared, fetched, released;
  bool release_saw_the_slots;
};

// Called by the save to obtain the image, row buffer and palette. It hands out pointers into
// SaveHost, so the host keeps ownership and must outlive the save. The counter goes up before the
// check, so a call with the wrong bitmap is counted too.
int32_t TS_CALL prepare(BitmapRecord* bitmap, BitmapRecord** image, int32_t, uint32_t*, uint8_t** row_buffer,
                        int32_t, uintptr_t aux_a, uintptr_t, PaletteBlock** palette_block) {
  auto* host = reinterpret_cast<SaveHost*>(aux_a);
  ++host->prepared;
  if (bitmap != &host->bitmap) return -100;
  *image = &host->image;
  *row_buffer = host->row_buffer;
  *palette_block = &host->palette;
  return 1;
}

// Copies one prepared row into the buffer the save passes in, which must have room for 6 bytes.
// The range check comes before the copy because row indexes an array of three.
int32_t TS_CALL fetch_row(BitmapRecord*, BitmapRecord*, uint8_t* row_buffer, int32_t row, int32_t, uint32_t,
                          uintptr_t aux_a, uintptr_t, PaletteBlock*) {
  auto* host = reinterpret_cast<SaveHost*>(aux_a);
  ++host->fetched;
  if (row < 0 || row > 2) return -101;
  memcpy(row_buffer, host->rows[row], sizeof host->rows[row]);
  return 1;
}

int32_t TS_CALL release(BitmapRecord* bitmap, BitmapRecord** image, uint32_t*, uint8_t** row_buffer,
                        PaletteBlock** palette_block) {
  // The cast is valid because bitmap is the first member of a standard-layout struct, so both have
  // the same address. It also requires the save to pass the request's own bitmap here and not the
  // prepared image.
  auto* host = reinterpret_cast<SaveHost*>(bitmap);
  ++host->released;
  // Confirms that the save passes back the three pointers that prepare stored, which a host would
  // need in order to free what it had allocated.
  host->release_saw_the_slots =
      *image == &host->image && *row_buffer == host->row_buffer && *palette_block == &host->palette;
  return 1;
}

TEST(Win32Module, SaveWritesWhatLoadReadsBack) {
  ASSERT_TRUE(entry_points().complete());
  ASSERT_TRUE(kernel().complete());
  static_assert(offsetof(SaveHost, bitmap) == 0, "release finds the host from the bitmap");
  SaveHost host{};
  // The two bitmaps are filled differently: the request's has just a height, while the prepared
  // image carries width, height and colour count. The depth is set in the request alone.
  host.bitmap.height = 3;
  host.image.width = 5;
  host.image.height = 3;
  host.image.color_count = 3;
  // The spare byte is 0xFF on purpose. The file stores three bytes for each colour, so the value
  // is lost on the way and the load reports 0 in its place.
  const PaletteEntry colours[3] = {{1, 2, 3, 0xFF}, {4, 5, 6, 0xFF}, {7, 8, 9, 0xFF}};
  memcpy(host.palette.entries, colours, sizeof colours);
  // The sixth byte of each row is padding. The rows all differ, so a swapped or repeated row would
  // be noticed when they are read back.
  const uint8_t rows[3][6] = {{0, 1, 2, 0, 1, 0}, {2, 2, 2, 1, 1, 0}, {1, 0, 0, 0, 2, 0}};
  memcpy(host.rows, rows, sizeof rows);

  TempFile target("save");
  target.write(tstest::Bytes(200, 0x77));  // longer than the result: the create must truncate
  SaveRequest request{};
  request.file_name = target.name();
  request.bitmap = &host.bitmap;
  request.bits_per_pixel = 8;
  request.aux_a = reinterpret_cast<uintptr_t>(&host);
  request.prepare = prepare;
  request.release = release;
  request.fetch_row = fetch_row;
  ASSERT_EQ(entry_points().save(&request), FLT_OK);
  EXPECT_EQ(host.prepared, 1);
  // One fetch for each of the three rows, against a single prepare and a single release for the
  // whole save.
  EXPECT_EQ(host.fetched, 3);
  EXPECT_EQ(host.released, 1);
  EXPECT_TRUE(host.release_saw_the_slots);
  // 32 + 9 + 18 = 59 bytes. The target held 200 beforehand, so leftover old content would make
  // this size wrong.
  EXPECT_EQ(target.read().size(), 32u + 3 * 3 + 3 * 6) << "header, three colours, three rows of 6 bytes";

  // Reads the file back through the module's own probe and load, keeping 6 bytes a row so that the
  // padding is compared too.
  const Loaded back = probe_and_load(target.name(), 6);
  ASSERT_EQ(back.result, FLT_OK);
  EXPECT_EQ(back.bitmap.width, 5);
  EXPECT_EQ(back.bitmap.height, 3);
  EXPECT_EQ(describe(back.palette), "(1,2,3,0) (4,5,6,0) (7,8,9,0)");
  ASSERT_EQ(back.host.rows.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(back.host.rows[i], tstest::Bytes(rows[i], rows[i] + 6));
  }
}

// ---- Version resource -------------------------------------------------------------

struct VersionInfo {
  std::vector<uint8_t> block;
  const VS_FIXEDFILEINFO* fixed = nullptr;
};

// Each step that fails returns what there is so far. An empty block means that no resource was
// found, and a null fixed means that the fixed part could not be reached, so callers check the
// member they need.
VersionInfo read_version_info() {
  VersionInfo out;
  wchar_t path[MAX_PATH];
  if (GetModuleFileNameW(raster_module(), path, MAX_PATH) == 0) return out;
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(path, &ignored);
  if (size == 0) return out;
  out.block.resize(size);
  if (!GetFileVersionInfoW(path, 0, size, out.block.data())) return out;
  void* fixed = nullptr;
  UINT length = 0;
  // The root query yields the fixed part. Its length is checked before the cast so that a shorter
  // block is never read as the full structure.
  if (VerQueryValueW(out.block.data(), L"\\", &fixed, &length) && length >= sizeof(VS_FIXEDFILEINFO))
    out.fixed = static_cast<const VS_FIXEDFILEINFO*>(fixed);
  return out;
}

TEST(Win32Version, FixedPart) {
  ASSERT_NE(raster_module(), nullptr);
  const VersionInfo info = read_version_info();
  ASSERT_NE(info.fixed, nullptr) << "no version resource, error " << GetLastError();
  const VS_FIXEDFILEINFO& f = *info.fixed;
  struct Field {
    const char* name;
    DWORD have, want;
  };
  // Each version number packs two 16-bit halves into a DWORD: 0x000A0000 is 10 and 0, and
  // 0x00000012 is 0 and 18.
  const Field fields[] = {
      {"signature", f.dwSignature, 0xFEEF04BD},
      {"file version, high: 10.0", f.dwFileVersionMS, 0x000A0000},
      {"file version, low: 0.18", f.dwFileVersionLS, 0x00000012},
      {"product version, high: 10.0", f.dwProductVersionMS, 0x000A0000},
      {"product version, low: 0.18", f.dwProductVersionLS, 0x00000012},
      {"flags mask", f.dwFileFlagsMask, 0x3F},
      {"flags", f.dwFileFlags, 0},
      {"OS: 32-bit Windows on NT", f.dwFileOS, 0x40004},
      {"type: DLL", f.dwFileType, 2},
      {"subtype", f.dwFileSubtype, 0},
      {"date, high", f.dwFileDateMS, 0},
      {"date, low", f.dwFileDateLS, 0},
  };
  for (const auto& field : fields) {
    SCOPED_TRACE(field.name);
    EXPECT_EQ(field.have, field.want) << std::hex << "have 0x" << field.have << ", want 0x" << field.want;
  }
}

// The first conversion measures and the second fills a string of that size. Because the length is
// passed explicitly, no terminator is converted or counted. An empty text gives size 0 and an
// empty string.
std::string utf8(const wchar_t* text, UINT length) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), &out[0], size, nullptr, nullptr);
  return out;
}

TEST(Win32Version, StringTable) {
  ASSERT_NE(raster_module(), nullptr);
  VersionInfo info = read_version_info();
  ASSERT_FALSE(info.block.empty());
  struct Entry {
    const wchar_t* key;
    const char* want;  // UTF-8; "\xC2\xAE" is the registered sign, U+00AE
  };
  const Entry entries[] = {
      {L"FileDescription", "Tessel\xC2\xAE DLL for Win32"},
      {L"ProductName", "Tessel\xC2\xAE DLL for Win32"},
      {L"FileVersion", "10.0.0.018"},
      {L"ProductVersion", "10.0.0.018"},
      {L"InternalName", "TSRASTER"},
      {L"OriginalFilename", "TSRASTER.DLL"},
      {L"CompanyName", "Tessel imaging toolkit contributors"},
      {L"LegalCopyright", "Copyright (c) Tessel imaging toolkit contributors. MIT License."},
      {L"LegalTrademarks", "Tessel\xC2\xAE is a name of the Tessel imaging toolkit project."},
  };
  for (const auto& e : entries) {
    // The block name is the language and code page in hexadecimal, 0409 then 04E4, the same pair
    // that the Translation test expects.
    const std::wstring query = std::wstring(L"\\StringFileInfo\\040904E4\\") + e.key;
    void* value = nullptr;
    UINT length = 0;
    const bool found = VerQueryValueW(info.block.data(), query.c_str(), &value, &length) && value != nullptr;
    const std::string key = utf8(e.key, static_cast<UINT>(wcslen(e.key)));
    SCOPED_TRACE(key);
    // Fatal, because value would be null or unset for a missing key and the next statement reads
    // through it.
    ASSERT_TRUE(found) << "no " << key << " in block 040904E4";
    // Measured with wcslen because the length from VerQueryValueW counts the terminating null,
    // which would otherwise end up in the string and break the comparison.
    const std::string have = utf8(static_cast<const wchar_t*>(value), static_cast<UINT>(wcslen(static_cast<const wchar_t*>(value))));
    printf("  %-17s %s\n", key.c_str(), have.c_str());
    EXPECT_EQ(have, e.want);
  }
}

TEST(Win32Version, Translation) {
  ASSERT_NE(raster_module(), nullptr);
  VersionInfo info = read_version_info();
  ASSERT_FALSE(info.block.empty());
  void* value = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueW(info.block.data(), L"\\VarFileInfo\\Translation", &value, &length));
  // The value is an array of pairs of 16-bit words. One pair takes 4 bytes, so a second
  // translation would make it 8 and fail here.
  ASSERT_EQ(length, 4u) << "one language and code page pair";
  const WORD* pair = static_cast<const WORD*>(value);
  EXPECT_EQ(pair[0], 0x0409) << "language";
  EXPECT_EQ(pair[1], 0x04E4) << "code page 1252";
}

}  // namespace
}  // namespace tswin
