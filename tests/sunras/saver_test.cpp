// SPDX-License-Identifier: MIT
// fltSave: the calling order of its callbacks and services on every way out,
// the bytes of the file it writes, the row walk and the chunked writes.
#include <gtest/gtest.h>

#include <tsraster/filter.h>
#include <tsraster/sunras.h>
#include "tests/support/expect.h"
#include "tests/support/harness.h"

using tstest::Bytes;
using tstest::Op;
using tstest::RecordingKernel;
using tstest::SaveOptions;
using Trace = std::vector<std::string>;

namespace {

// Runs fltSave through run_save with a RecordingKernel and checks three things: the result, the
// log of kernel calls and callback notes, and the bytes of out.ras. SaveOptions describes the
// image, what the callbacks return and which slots they fill; SaveRun reports what the callbacks
// saw. The tests go from refused depths through failures and their cleanup to the file's bytes,
// the row order and the size limits. Header words are read back here most significant byte first,
// and at() throws if the file is too short for one.
uint32_t word(const Bytes& file, size_t offset) {
  return uint32_t(file.at(offset)) << 24 | uint32_t(file.at(offset + 1)) << 16 | uint32_t(file.at(offset + 2)) << 8 |
         file.at(offset + 3);
}

// The fields stand in file order. header_of and the kFiles table fill them by position, so
// reordering them would silently compare the wrong words.
struct Header {
  uint32_t magic, width, height, depth, length, type, map_type, map_length;
};
Header header_of(const Bytes& f) {
  return {word(f, 0), word(f, 4), word(f, 8), word(f, 12), word(f, 16), word(f, 20), word(f, 24), word(f, 28)};
}

// The cleanup rules that hold on each way out, whatever the result. A test that ends in an early
// fatal check skips them.
void expect_released(const RecordingKernel& kernel, const tstest::SaveRun& run) {
  tstest::expect_released(kernel);
  // Comparing the two counts also covers saves refused before prepare, where both are 0.
  EXPECT_EQ(run.release_calls, run.prepare_calls) << "release once after prepare";
  // Without a release call there are no slot addresses to judge.
  if (run.release_calls) {
    EXPECT_TRUE(run.release_got_slots) << "release gets the slot addresses";
  }
  EXPECT_TRUE(run.arguments_ok) << "a callback got the wrong arguments";
}

// The three channels run differently, so swapped planes show: entry 1 is 1, 3, 254. Green wraps
// from entry 86 on, where 258 becomes 2. The fourth byte, 0xEE, has no place in the file's map of
// three planes, so it would stand out there.
std::vector<PaletteEntry> ramp(int n) {
  std::vector<PaletteEntry> out;
  for (int i = 0; i < n; ++i) out.push_back(PaletteEntry{uint8_t(i), uint8_t(i * 3), uint8_t(255 - i), 0xEE});
  return out;
}

// Row r is drawn from seed + r, so rows stored in the wrong order or twice differ from what is
// wanted.
std::vector<Bytes> rows(int count, size_t length, uint8_t seed = 1) {
  std::vector<Bytes> out;
  for (int r = 0; r < count; ++r) out.push_back(tstest::noise(length, seed + r));
  return out;
}

// ---- Depth and the deep flag ----------------------------------------------------

TEST(SaveDepth, RefusedBeforeAnyCallback) {
  for (int32_t depth : {16, 2, 0, -1, 33}) {
    SCOPED_TRACE(depth);
    RecordingKernel kernel;
    SaveOptions o;
    o.depth = depth;
    const auto run = tstest::run_save(kernel, o);
    EXPECT_EQ(run.result, FLT_ERR_BITS_PER_PIXEL);
    EXPECT_TRUE(kernel.calls().empty()) << "no callback, no file";
    // 0x20 is what the flags hold when a test does not set them, so the deep bit must not have
    // been added before the depth was refused.
    EXPECT_EQ(run.flags_after, 0x20u) << "flags untouched";
  }
}

TEST(SaveDepth, DeepFlagSetBeforePrepareAndKept) {
  struct Case {
    int32_t depth;
    int32_t prepare_result;
    uint32_t want;
  };
  // 0x1020 is the starting 0x20 with the deep bit 0x1000 added, for 24 and 32 bits only. The rows
  // where prepare returns 0 or -3 show that the bit is set before prepare runs and is not taken
  // back when prepare stops the save.
  const Case cases[] = {{24, 1, 0x1020}, {32, 1, 0x1020}, {24, 0, 0x1020}, {32, -3, 0x1020},
                        {8, 1, 0x20},    {4, 1, 0x20},    {1, 1, 0x20}};
  for (const auto& c : cases) {
    SCOPED_TRACE("depth " + std::to_string(c.depth) + ", prepare " + std::to_string(c.prepare_result));
    RecordingKernel kernel;
    SaveOptions o;
    o.depth = c.depth;
    o.width = 2;
    o.height = 2;
    // 8 bytes hold two pixels at 32 bits, the widest case here; the lower depths need less.
    o.rows = rows(2, 8);
    o.prepare_result = c.prepare_result;
    const auto run = tstest::run_save(kernel, o);
    EXPECT_EQ(run.prepare_saw_flags, c.want);
    EXPECT_EQ(run.flags_after, c.want);
    for (uint32_t f : run.fetch_flags) EXPECT_EQ(f, c.want);
    expect_released(kernel, run);
  }
}

// The flags are 0x20 at the start, 0x1020 with the deep bit, and 0x41020 once prepare adds
// 0x40000. A saver that passed on a copy taken before prepare would hand 0x1020 to the fetches.
TEST(SaveDepth, FlagsChangedByPrepareReachEveryFetch) {
  RecordingKernel kernel;
  SaveOptions o;
  o.depth = 24;
  o.width = 1;
  o.height = 3;
  o.rows = rows(3, 4);
  o.prepare_sets_flags = 0x40000;
  const auto run = tstest::run_save(kernel, o);
  EXPECT_EQ(run.result, FLT_OK);
  EXPECT_EQ(run.fetch_flags, (std::vector<uint32_t>{0x41020, 0x41020, 0x41020}));
}

// ---- Outcomes and their calling order ------------------------------------------

struct OutcomeCase {
  const char* name;
  int32_t prepare_result;
  // Op::Note means that no fault is set. Otherwise the call numbered fault_nth of this kind,
  // counted from 1, gives fault_value as its result.
  Op fault_op;
  int fault_nth;
  int64_t fault_value;
  // Counted from 0, unlike fault_nth: 2 refuses the third fetch and -1 refuses none.
  int fetch_fail_call;
  int32_t want;
  Trace want_trace;
};

// Each trace is compared whole, so it fixes the order of cleanup too: the buffer is freed, the
// file closed, and release comes last. A step that failed is not undone, which is why a failed
// create has no close and a failed allocation no free. The refused fetch has its own return value,
// 0, as the result of the save.
TEST(SaveOutcomes, ResultAndCallingOrder) {
  // An 8-bit image 100 wide and 400 high with 4 colours: 44 + 400 * 100 bytes,
  // so the rows cross one chunk.
  const OutcomeCase cases[] = {
      {"prepare returns 0", 0, Op::Note, 0, 0, -1, 0, {"note: prepare", "note: release"}},
      {"prepare returns -3", -3, Op::Note, 0, 0, -1, -3, {"note: prepare", "note: release"}},
      {"create fails", 1, Op::Open, 1, -1, -1, FLT_ERR_CREATE,
       {"note: prepare", "open(out.ras, 0x8302, 0x80) = -1", "note: release"}},
      {"buffer not allocated", 1, Op::Alloc, 1, 0, -1, FLT_ERR_NO_MEMORY,
       {"note: prepare", "open(out.ras, 0x8302, 0x80) = 3", "alloc(32768) = null", "close(3)", "note: release"}},
      {"third fetch fails", 1, Op::Note, 0, 0, 2, 0,
       {"note: prepare", "open(out.ras, 0x8302, 0x80) = 3", "alloc(32768) = #1", "note: fetch 0", "note: fetch 1",
        "note: fetch 2", "free(#1)", "close(3)", "note: release"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingKernel kernel;
    SaveOptions o;
    o.width = 100;
    o.height = 400;
    o.color_count = 4;
    o.palette = ramp(4);
    o.rows = rows(400, 100);
    o.prepare_result = c.prepare_result;
    o.fetch_fail_call = c.fetch_fail_call;
    if (c.fault_op != Op::Note) kernel.fail(c.fault_op, c.fault_nth, c.fault_value);
    const auto run = tstest::run_save(kernel, o);
    EXPECT_EQ(run.result, c.want);
    EXPECT_EQ(kernel.trace(), c.want_trace);
    // A file exists once the open has succeeded, even if the save fails later. It is still empty
    // in these cases: three fetches leave at most 44 + 300 bytes in the 32768-byte buffer.
    if (c.prepare_result < 1 || c.fault_op == Op::Open) {
      EXPECT_FALSE(kernel.has_file("out.ras")) << "no file created";
    } else {
      EXPECT_TRUE(kernel.file("out.ras").empty()) << "nothing written before the first full chunk";
    }
    expect_released(kernel, run);
  }
}

// A failed or short write, or a failed close, is a write error unless a
// refused fetch already decided the result; the buffer is freed, the file
// closed once, and release comes last. -1 leaves a figure unpinned.
struct WriteFaultCase {
  const char* name;
  int32_t width, height, colors;
  int fetch_fail_call;
  // What the refused fetch returns; it has no effect while fetch_fail_call is -1.
  int32_t fetch_result;
  Op fault_op;
  int64_t fault_value;
  int32_t want;
  long want_fetches, want_writes, want_file_size;
};
// In the first case the chunk has 24 bytes left when row 327 arrives, and rows 0 to 327 make the
// 328 fetches. The 4 x 2 images come to 32 + 8 = 40 bytes and never fill a chunk, so their only
// write is the final one, and taking 10 bytes of it is short. In the last case the fetch's 2 must
// win over the write error of the close.
const WriteFaultCase kWriteFaults[] = {
    // 44 + 327 * 100 = 32744; row 327 fills the chunk, and its write stops the save.
    {"short chunk write: no fetch and no final write after it", 100, 400, 4, -1, 0, Op::Write, 100, FLT_ERR_WRITE,
     328, 1, 100},
    {"short final write", 4, 2, 0, -1, 0, Op::Write, 10, FLT_ERR_WRITE, -1, -1, -1},
    {"every row written, close fails", 4, 2, 0, -1, 0, Op::Close, -1, FLT_ERR_WRITE, -1, -1, -1},
    {"header only, close returns -5", 4, 0, 0, -1, 0, Op::Close, -5, FLT_ERR_WRITE, -1, -1, -1},
    {"a refused fetch stays the result when close fails", 4, 2, 0, 1, 2, Op::Close, -1, 2, -1, -1, -1},
};

TEST(SaveOutcomes, FailedWriteOrCloseIsAWriteError) {
  for (const auto& c : kWriteFaults) {
    SCOPED_TRACE(c.name);
    RecordingKernel kernel;
    SaveOptions o;
    o.width = c.width;
    o.height = c.height;
    o.color_count = c.colors;
    o.palette = ramp(c.colors);
    o.rows = rows(c.height, size_t(c.width));
    o.fetch_fail_call = c.fetch_fail_call;
    o.fetch_result = c.fetch_result;
    // The fault meets the first call of its kind: the first chunk when the rows fill one,
    // otherwise the final write or the single close.
    kernel.fail(c.fault_op, 1, c.fault_value);
    const auto run = tstest::run_save(kernel, o);
    EXPECT_EQ(run.result, c.want);
    if (c.want_fetches >= 0) {
      EXPECT_EQ(long(run.fetched.size()), c.want_fetches) << "fetches";
    }
    if (c.want_writes >= 0) {
      EXPECT_EQ(kernel.count(Op::Write), c.want_writes) << "writes";
    }
    if (c.want_file_size >= 0) {
      EXPECT_EQ(long(kernel.file("out.ras").size()), c.want_file_size) << "the file keeps what was written";
    }
    const Trace trace = kernel.trace();
    // Keeps the step back of three entries below inside the trace.
    ASSERT_GE(trace.size(), 3u);
    EXPECT_EQ(Trace(trace.end() - 3, trace.end()), (Trace{"free(#1)", "close(3)", "note: release"}))
        << "close after the buffer is freed, release last";
    EXPECT_EQ(kernel.count(Op::Close), 1);
    expect_released(kernel, run);
  }
}

// With height 0 there is no fetch, so the result rests on prepare alone. Only a 1 leads to the
// final write, which carries the header and map in one piece: 32 + 3 * 3 = 41 bytes for three
// colours, 32 without a map.
TEST(SaveOutcomes, NoRows) {
  struct Case {
    const char* name;
    int32_t depth, colors, prepare_result;
    int32_t want;
    Trace want_writes;
  };
  const Case cases[] = {
      {"prepare 1, 8 bits, 3 colours: header and map", 8, 3, 1, FLT_OK, {"write(3, 41) = 41"}},
      {"prepare 1, 24 bits: header only", 24, 0, 1, FLT_OK, {"write(3, 32) = 32"}},
      {"prepare 2: nothing written, its result returned", 8, 3, 2, 2, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingKernel kernel;
    SaveOptions o;
    o.depth = c.depth;
    o.width = 4;
    o.height = 0;
    o.color_count = c.colors;
    o.palette = ramp(c.colors);
    o.prepare_result = c.prepare_result;
    const auto run = tstest::run_save(kernel, o);
    EXPECT_EQ(run.result, c.want);
    EXPECT_EQ(kernel.trace({Op::Write}), c.want_writes);
    EXPECT_TRUE(run.fetched.empty());
    expect_released(kernel, run);
  }
}

// The same 2 that ends a save without rows as its result does not stop one that has rows: both are
// fetched and the save ends in FLT_OK.
TEST(SaveOutcomes, PrepareAboveOneGoesOnWithRows) {
  RecordingKernel kernel;
  SaveOptions o;
  o.width = 2;
  o.height = 2;
  o.rows = rows(2, 2);
  o.prepare_result = 2;
  const auto run = tstest::run_save(kernel, o);
  EXPECT_EQ(run.result, FLT_OK);
  EXPECT_EQ(run.fetched.size(), 2u);
}

// ---- The bytes written ------------------------------------------------------------

struct FileCase {
  const char* name;
  int32_t depth, width, height, colors;
  Header want;
  size_t want_size;
  // Bytes in a stored row, with the padding to an even count included.
  size_t row_length;
};
// Rows round up to whole bytes and then to an even count: 9 pixels of 1 bit take 2 bytes, 5 of 4
// bits take 3 and pad to 4, 3 of 24 bits take 9 and pad to 10. The header's length is that times
// the height, 2 * 10 = 20 for the last of these, and leaves out header and map. The 32-bit case
// asks for 5 colours and still wants no map.
const FileCase kFiles[] = {
    {"8 bits, 5 x 2, 256 colours", 8, 5, 2, 256, {sunras::RAS_MAGIC, 5, 2, 8, 12, 1, 1, 768}, 812, 6},
    {"1 bit, 9 wide, 2 colours", 1, 9, 3, 2, {sunras::RAS_MAGIC, 9, 3, 1, 6, 1, 1, 6}, 32 + 6 + 6, 2},
    {"4 bits, 5 wide, 16 colours", 4, 5, 2, 16, {sunras::RAS_MAGIC, 5, 2, 4, 8, 1, 1, 48}, 32 + 48 + 8, 4},
    {"24 bits, 3 wide", 24, 3, 2, 0, {sunras::RAS_MAGIC, 3, 2, 24, 20, 1, 0, 0}, 32 + 20, 10},
    {"32 bits, 3 wide", 32, 3, 2, 5, {sunras::RAS_MAGIC, 3, 2, 32, 24, 1, 0, 0}, 32 + 24, 12},
    {"8 bits, no colours: no colormap at all", 8, 3, 1, 0, {sunras::RAS_MAGIC, 3, 1, 8, 4, 1, 0, 0}, 36, 4},
};

TEST(SaveFile, ByteExact) {
  for (const auto& c : kFiles) {
    SCOPED_TRACE(c.name);
    RecordingKernel kernel;
    SaveOptions o;
    o.depth = c.depth;
    o.width = c.width;
    o.height = c.height;
    o.color_count = c.colors;
    o.palette = ramp(c.colors);
    o.rows = rows(c.height, c.row_length, 40);
    const auto run = tstest::run_save(kernel, o);
    ASSERT_EQ(run.result, FLT_OK);
    const Bytes& f = kernel.file("out.ras");
    ASSERT_EQ(f.size(), c.want_size);
    const Header h = header_of(f);
    EXPECT_EQ(h.magic, c.want.magic);
    EXPECT_EQ(h.width, c.want.width);
    EXPECT_EQ(h.height, c.want.height);
    EXPECT_EQ(h.depth, c.want.depth);
    EXPECT_EQ(h.length, c.want.length) << "ras_length is the stored size of the rows";
    EXPECT_EQ(h.type, c.want.type);
    EXPECT_EQ(h.map_type, c.want.map_type);
    EXPECT_EQ(h.map_length, c.want.map_length);
    // The map is stored as all reds, then all greens, then all blues, n bytes each. With 256
    // colours, green starts at 32 + 256 = 288.
    const size_t n = c.want.map_length / 3;
    for (size_t i = 0; i < n; ++i) {
      EXPECT_EQ(f[32 + i], o.palette[i].red) << "red " << i;
      EXPECT_EQ(f[32 + n + i], o.palette[i].green) << "green " << i;
      EXPECT_EQ(f[32 + 2 * n + i], o.palette[i].blue) << "blue " << i;
    }
    // The pad bytes come from noise like the rest of the row, so a saver that cleared them would
    // fail here.
    EXPECT_EQ(Bytes(f.begin() + 32 + 3 * n, f.end()), tstest::rows_of(o.rows)) << "rows, pad bytes as fetched";
    // Header, map and rows share one buffer, and each of these files is smaller than a chunk.
    EXPECT_EQ(kernel.count(Op::Write), 1);
    expect_released(kernel, run);
  }
}

TEST(SaveFile, DataEndingExactlyAtAChunk) {
  // 800 + 999 * 32 = 32768: one chunk while the last row is stored, then a
  // final write of nothing.
  RecordingKernel kernel;
  SaveOptions o;
  o.width = 32;
  o.height = 999;
  o.color_count = 256;
  o.palette = ramp(256);
  o.rows = rows(999, 32);
  const auto run = tstest::run_save(kernel, o);
  EXPECT_EQ(run.result, FLT_OK);
  // Keeping the notes beside the writes shows that the full chunk goes out after the last fetch
  // and not before it.
  const Trace trace = kernel.trace({Op::Write, Op::Note});
  EXPECT_EQ(Trace(trace.end() - 4, trace.end()),
            (Trace{"note: fetch 998", "write(3, 32768) = 32768", "write(3, 0) = 0", "note: release"}));
  EXPECT_EQ(kernel.file("out.ras").size(), 32768u);
}

// 6667 pixels of 24 bits are 20001 bytes, padded to 20002. The file is 32 + 7 * 20002 = 140046
// bytes: four chunks make 131072 and the last write takes the other 8974.
TEST(SaveFile, ChunksAreWholeAndAligned) {
  // Rows of 20002 bytes cross the 32768-byte buffer in the middle of a row.
  RecordingKernel kernel;
  SaveOptions o;
  o.depth = 24;
  o.width = 6667;
  o.height = 7;
  o.rows = rows(7, 20002);
  const auto run = tstest::run_save(kernel, o);
  EXPECT_EQ(run.result, FLT_OK);
  EXPECT_EQ(kernel.trace({Op::Write}), (Trace{"write(3, 32768) = 32768", "write(3, 32768) = 32768",
                                               "write(3, 32768) = 32768", "write(3, 32768) = 32768",
                                               "write(3, 8974) = 8974"}));
  const Bytes& f = kernel.file("out.ras");
  EXPECT_EQ(f.size(), 32u + 7 * 20002);
  EXPECT_EQ(Bytes(f.begin() + 32, f.end()), tstest::rows_of(o.rows));
}

// The largest size that the header's 16 bits can hold; SizeTheHeaderCannotHoldIsRefused takes one
// more. The length, 65536 * 65535 = 4294901760, is just below 2^32 and must be written exactly,
// not saturated.
TEST(SaveFile, WidthAndHeight65535StillSave) {
  RecordingKernel kernel;
  SaveOptions o;
  o.width = 65535;
  o.height = 65535;
  o.bitmap_height = 1;  // one row fetched; the header still says 65535
  o.rows = rows(1, 65536);
  const auto run = tstest::run_save(kernel, o);
  ASSERT_EQ(run.result, FLT_OK);
  const Bytes& f = kernel.file("out.ras");
  EXPECT_EQ(word(f, 4), 65535u) << "width";
  EXPECT_EQ(word(f, 8), 65535u) << "height";
  EXPECT_EQ(word(f, 16), 65536u * 65535u) << "length";
  EXPECT_EQ(f.size(), 32u + 65536) << "one padded row";
  expect_released(kernel, run);
}

// ---- The row walk ----------------------------------------------------------------

TEST(SaveRows, OrderFollowsTheBitmap) {
  // Only row_order 2 walks from the last row to the first. The other values, 3 and -2 among them,
  // go from the top.
  const std::pair<int32_t, std::vector<int32_t>> cases[] = {
      {0, {0, 1, 2, 3}}, {1, {0, 1, 2, 3}}, {2, {3, 2, 1, 0}}, {3, {0, 1, 2, 3}}, {-2, {0, 1, 2, 3}}};
  for (const auto& [order, want] : cases) {
    SCOPED_TRACE("row_order " + std::to_string(order));
    RecordingKernel kernel;
    SaveOptions o;
    o.width = 2;
    o.height = 4;
    o.row_order = order;
    o.rows = rows(4, 2);
    const auto run = tstest::run_save(kernel, o);
    EXPECT_EQ(run.result, FLT_OK);
    EXPECT_EQ(run.fetched, want);
    std::vector<Bytes> stored;
    for (int32_t r : want) stored.push_back(o.rows[size_t(r)]);
    // The file holds the rows in the order they were fetched, so order 2 puts row 3 right after
    // the header.
    EXPECT_EQ(Bytes(kernel.file("out.ras").begin() + 32, kernel.file("out.ras").end()), tstest::rows_of(stored));
  }
}

// Two heights are in play: the image's goes into the header, the request bitmap's sets the number
// of fetches. They differ here so that using one for the other would show.
TEST(SaveRows, CountComesFromTheRequestBitmap) {
  RecordingKernel kernel;
  SaveOptions o;
  o.width = 2;
  o.height = 5;         // the header's height
  o.bitmap_height = 2;  // the rows fetched
  o.rows = rows(2, 2);
  const auto run = tstest::run_save(kernel, o);
  EXPECT_EQ(run.result, FLT_OK);
  EXPECT_EQ(run.fetched, (std::vector<int32_t>{0, 1}));
  EXPECT_EQ(word(kernel.file("out.ras"), 8), 5u);
}

// ---- Decided limits ----------------------------------------------------------------

TEST(SaveLimits, PreparedSaveThatCannotDescribeAnImage) {
  struct Case {
    const char* name;
    bool image, row_buffer, palette;
    int32_t width, height, bitmap_height, colors;
  };
  // Each case spoils one thing in an image that would otherwise save. The missing palette counts
  // only because there are colours at 8 bits.
  const Case cases[] = {
      {"no image", false, true, true, 2, 2, 2, 0},
      {"no row buffer", true, false, true, 2, 2, 2, 0},
      {"no palette with colours at 8 bits", true, true, false, 2, 2, 2, 4},
      {"negative width", true, true, true, -2, 2, 2, 0},
      {"negative image height", true, true, true, 2, -1, 2, 0},
      {"negative bitmap height", true, true, true, 2, 2, -1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingKernel kernel;
    SaveOptions o;
    o.width = c.width;
    o.height = c.height;
    o.bitmap_height = c.bitmap_height;
    o.color_count = c.colors;
    o.palette = ramp(c.colors);
    o.store_image = c.image;
    o.store_row_buffer = c.row_buffer;
    o.store_palette = c.palette;
    o.rows = rows(2, 2);
    const auto run = tstest::run_save(kernel, o);
    EXPECT_EQ(run.result, FLT_FAILURE);
    // Prepare has run, since it is what supplies these values, so release is owed. The refusal
    // comes before the open and leaves no file behind.
    EXPECT_EQ(kernel.trace(), (Trace{"note: prepare", "note: release"})) << "no file, no fetch";
    expect_released(kernel, run);
  }
}

// The header keeps 16 bits of each; a larger size would be written as its
// remainder, above rows of the full length.
TEST(SaveLimits, SizeTheHeaderCannotHoldIsRefused) {
  struct Case {
    const char* name;
    int32_t width, height, bitmap_height;
  };
  // In 16 bits, 65536 would be kept as 0 and 70000 as 4464. Width and height are each tried alone,
  // and the two largest values also test the size arithmetic near the top of the int32_t range.
  const Case cases[] = {
      {"width 65536", 65536, 1, 1},
      {"width 70000", 70000, 2, 2},
      {"height 65536", 2, 65536, 1},
      {"width 2^31 - 1, no rows", INT32_MAX, 1, 0},
      {"height 2^31 - 1, no rows", 2, INT32_MAX, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingKernel kernel;
    SaveOptions o;
    o.width = c.width;
    o.height = c.height;
    o.bitmap_height = c.bitmap_height;
    // The cases without rows are skipped, which also spares building a row of 2^31 - 1 pixels.
    if (c.bitmap_height > 0) o.rows = rows(c.bitmap_height, size_t(sunras::padded_row_bytes(8, uint64_t(c.width))));
    const auto run = tstest::run_save(kernel, o);
    EXPECT_EQ(run.result, FLT_FAILURE);
    EXPECT_EQ(kernel.trace(), (Trace{"note: prepare", "note: release"})) << "no file, no fetch";
    EXPECT_FALSE(kernel.has_file("out.ras"));
    expect_released(kernel, run);
  }
}

TEST(SaveLimits, NoPaletteNeededWithoutColoursOrAbove8Bits) {
  for (int32_t depth : {8, 24}) {
    SCOPED_TRACE(depth);
    RecordingKernel kernel;
    SaveOptions o;
    o.depth = depth;
    o.width = 1;
    o.height = 1;
    // At 24 bits the count is 9 on purpose: colours without a palette are accepted there, while at
    // 8 bits the same request is refused.
    o.color_count = depth == 24 ? 9 : 0;
    o.store_palette = false;
    o.rows = rows(1, 4);
    EXPECT_EQ(tstest::run_save(kernel, o).result, FLT_OK);
  }
}

TEST(SaveLimits, ColourCountsAreBounded) {
  // Counts are held to 0 to 256 and then tripled, so -5 gives no map and 300 gives 256 * 3 = 768
  // bytes. INT32_MAX must be cut before it is tripled, as three times that does not fit in 32
  // bits.
  const std::pair<int32_t, uint32_t> cases[] = {{-5, 0}, {0, 0}, {1, 3}, {256, 768}, {300, 768}, {INT32_MAX, 768}};
  for (const auto& [count, want_map] : cases) {
    SCOPED_TRACE("color_count " + std::to_string(count));
    RecordingKernel kernel;
    SaveOptions o;
    o.width = 2;
    o.height = 1;
    o.color_count = count;
    o.palette = ramp(int(want_map / 3));  // the block holds only the entries a pixel can index
    o.rows = rows(1, 2);
    const auto run = tstest::run_save(kernel, o);
    ASSERT_EQ(run.result, FLT_OK);
    const Bytes& f = kernel.file("out.ras");
    EXPECT_EQ(word(f, 28), want_map);
    EXPECT_EQ(word(f, 24), want_map ? 1u : 0u) << "map type";
    // Header, map, and one row of 2 bytes; the map's real size must agree with the length word.
    EXPECT_EQ(f.size(), 32 + want_map + 2);
  }
}

// 160000 * 40000 is 6400000000, more than 32 bits hold, so the length word gets the maximum
// instead of a remainder. Both sides fit in 16 bits, so the save itself is not refused.
TEST(SaveLimits, LengthSaturatesWhereItDoesNotFit32Bits) {
  RecordingKernel kernel;
  SaveOptions o;
  o.depth = 32;
  o.width = 40000;
  o.height = 40000;  // 160000 * 40000 bytes of rows
  // No row is fetched, so the header can be checked without gigabytes of data.
  o.bitmap_height = 0;
  const auto run = tstest::run_save(kernel, o);
  ASSERT_EQ(run.result, FLT_OK);
  EXPECT_EQ(word(kernel.file("out.ras"), 16), 0xFFFFFFFFu);
}

TEST(SaveCallbacks, AuxWordsAndSlotsReachEveryCallback) {
  RecordingKernel kernel;
  SaveOptions o;
  o.depth = 4;
  o.width = 3;
  o.height = 3;
  o.color_count = 2;
  o.palette = ramp(2);
  // Two different values, so that callbacks given the words in swapped order are noticed. The
  // check itself is arguments_ok, in expect_released.
  o.aux_a = 0xFEEDFACE;
  o.aux_b = 0x12345678;
  o.rows = rows(3, 2);
  const auto run = tstest::run_save(kernel, o);
  EXPECT_EQ(run.result, FLT_OK);
  expect_released(kernel, run);
}

}  // namespace
