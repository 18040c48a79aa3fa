// SPDX-License-Identifier: MIT
// Every failure of every service call, one at a time. Each scenario runs once
// cleanly to count its calls; then, for every k, the k-th call of each kind
// fails in each way it can (and each callback refuses at each call), and the
// run must end with the result its failure calls for, with every handle closed
// once, every block freed once, and a save's release called once, last.
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tsraster/filter.h>
#include <tsraster/sunras.h>
#include "tests/support/harness.h"
#include "tests/support/reference_reader.h"

using tstest::Bytes;
using tstest::Call;
using tstest::LoadOptions;
using tstest::Op;
using tstest::RasterBuilder;
using tstest::RecordingKernel;
using tstest::SaveOptions;

namespace {

// ---- Faults -------------------------------------------------------------------

// One injected failure: a kernel service's nth call returns `value`, or a
// callback returns `value` at its nth call (prepare has only one).
struct Fault {
  enum Kind { Service, Prepare, Fetch, RowCallback } kind;
  Op op;
  int nth;
  int64_t value;
};

std::string describe(const Fault& f) {
  std::string what;
  switch (f.kind) {
    case Fault::Service: what = std::string(tstest::op_name(f.op)) + " #" + std::to_string(f.nth); break;
    case Fault::Prepare: what = "prepare"; break;
    case Fault::Fetch: what = "fetch #" + std::to_string(f.nth); break;
    case Fault::RowCallback: what = "row callback #" + std::to_string(f.nth); break;
  }
  return what + " returns " + std::to_string(f.value);
}

// The calls of one kind, in order.
std::vector<const Call*> calls_of(const std::vector<Call>& calls, Op op) {
  std::vector<const Call*> out;
  for (const Call& c : calls)
    if (c.op == op) out.push_back(&c);
  return out;
}

// Short counts for a call that returned `got`: half of it and one less,
// both above 0 and below it.
std::vector<int64_t> partials(int64_t got) {
  std::vector<int64_t> out;
  if (got / 2 > 0) out.push_back(got / 2);
  if (got - 1 > 0 && got - 1 != got / 2) out.push_back(got - 1);
  return out;
}

// Every way each recorded service call can fail.
std::vector<Fault> service_faults(const std::vector<Call>& calls) {
  std::vector<Fault> out;
  const auto opens = calls_of(calls, Op::Open);
  for (size_t k = 0; k < opens.size(); ++k) out.push_back({Fault::Service, Op::Open, int(k + 1), -1});
  const auto reads = calls_of(calls, Op::Read);
  for (size_t k = 0; k < reads.size(); ++k) {
    for (int64_t v : {int64_t{0}, int64_t{-1}}) out.push_back({Fault::Service, Op::Read, int(k + 1), v});
    for (int64_t v : partials(reads[k]->result)) out.push_back({Fault::Service, Op::Read, int(k + 1), v});
  }
  const auto seeks = calls_of(calls, Op::Seek);
  for (size_t k = 0; k < seeks.size(); ++k) out.push_back({Fault::Service, Op::Seek, int(k + 1), -1});
  const auto closes = calls_of(calls, Op::Close);
  for (size_t k = 0; k < closes.size(); ++k) out.push_back({Fault::Service, Op::Close, int(k + 1), -1});
  const auto palettes = calls_of(calls, Op::CreatePalette);
  for (size_t k = 0; k < palettes.size(); ++k) out.push_back({Fault::Service, Op::CreatePalette, int(k + 1), 0});
  const auto writes = calls_of(calls, Op::Write);
  for (size_t k = 0; k < writes.size(); ++k) {
    // A write of nothing cannot fall short.
    if (writes[k]->b == 0) continue;
    out.push_back({Fault::Service, Op::Write, int(k + 1), 0});
    for (int64_t v : partials(writes[k]->b)) out.push_back({Fault::Service, Op::Write, int(k + 1), v});
  }
  const auto allocs = calls_of(calls, Op::Alloc);
  for (size_t k = 0; k < allocs.size(); ++k) out.push_back({Fault::Service, Op::Alloc, int(k + 1), 0});
  return out;
}

constexpr int32_t kRefusals[] = {0, -1, 2};

// ---- Checks shared by every run ------------------------------------------------

// Every handle opened is closed exactly once and every block freed exactly
// once; nothing else is closed or freed.
void expect_ledger_clean(const RecordingKernel& kernel) {
  EXPECT_EQ(kernel.open_handles(), 0) << "a file left open";
  EXPECT_EQ(kernel.live_blocks(), 0) << "a block not freed";
  EXPECT_TRUE(kernel.misuse().empty()) << "misuse: " << kernel.misuse().front();
  int opened = 0, taken = 0;
  for (const Call& c : kernel.calls()) {
    if (c.op == Op::Open && c.result >= 0) ++opened;
    if (c.op == Op::Alloc && c.result != 0) ++taken;
  }
  EXPECT_EQ(kernel.count(Op::Close), opened) << "closes, have vs. successful opens, want";
  EXPECT_EQ(kernel.count(Op::Free), taken) << "frees, have vs. blocks taken, want";
}

// The calls after index `from`, by kind only.
std::vector<Op> ops_after(const std::vector<Call>& calls, size_t from) {
  std::vector<Op> out;
  for (size_t i = from + 1; i < calls.size(); ++i) out.push_back(calls[i].op);
  return out;
}

size_t index_of_nth(const std::vector<Call>& calls, Op op, int nth) {
  int seen = 0;
  for (size_t i = 0; i < calls.size(); ++i)
    if (calls[i].op == op && ++seen == nth) return i;
  return calls.size();
}

bool is_prefix(const Bytes& have, const Bytes& of) {
  return have.size() <= of.size() && std::equal(have.begin(), have.end(), of.begin());
}

// ---- Probe ------------------------------------------------------------------------

struct ProbeScenario {
  const char* name;
  Bytes file;
  int32_t want;
};

std::vector<ProbeScenario> probe_scenarios() {
  RasterBuilder good;
  good.size(5, 2, 8).with_data(Bytes(12, 1));
  Bytes wrong_magic = good.bytes();
  tstest::patch(wrong_magic, 3, 0x95, 0x96);
  const Bytes whole = good.bytes();
  return {
      {"Sun Raster file", whole, FLT_OK},
      {"exactly 30 bytes", Bytes(whole.begin(), whole.begin() + 30), FLT_OK},
      {"other magic", wrong_magic, FLT_ERR_FORMAT},
  };
}

TEST(FaultInjection, Probe) {
  int scenarios = 0, runs = 0;
  for (const auto& s : probe_scenarios()) {
    SCOPED_TRACE(s.name);
    ++scenarios;
    // The probe writes only some of the record's bytes; both runs start from
    // the same pattern so the whole record can be compared.
    FileInfoRecord initial;
    memset(&initial, 0x5A, sizeof initial);
    std::vector<Call> base_calls;
    FileInfoRecord base_info{};
    {
      RecordingKernel kernel;
      kernel.add_file("in.ras", s.file);
      const auto base = tstest::run_probe(kernel, "in.ras", initial);
      ASSERT_EQ(base.result, s.want);
      base_calls = kernel.calls();
      base_info = base.info;
      ++runs;
    }
    for (const Fault& f : service_faults(base_calls)) {
      SCOPED_TRACE(describe(f));
      ++runs;
      RecordingKernel kernel;
      kernel.add_file("in.ras", s.file);
      kernel.fail(f.op, f.nth, f.value);
      const auto run = tstest::run_probe(kernel, "in.ras", initial);
      // The read decides; a failed seek is not reported by itself.
      const int32_t want = f.op == Op::Read ? FLT_ERR_READ : s.want;
      EXPECT_EQ(run.result, want);
      if (run.result == FLT_OK) {
        EXPECT_EQ(memcmp(&run.info, &base_info, sizeof run.info), 0) << "record differs from the clean run's";
      } else {
        EXPECT_EQ(memcmp(&run.info, &initial, sizeof run.info), 0) << "record touched on failure";
      }
      EXPECT_EQ(kernel.count(Op::Alloc), 0);
      expect_ledger_clean(kernel);
    }
  }
  printf("[fault injection] probe: %d scenarios, %d runs\n", scenarios, runs);
}

// ---- Load ---------------------------------------------------------------------------

struct LoadScenario {
  std::string name;
  Bytes file;
  LoadOptions options;
  int32_t want;  // of the clean run
};

// A width whose row data is an odd number of bytes at each depth (32 bits
// has none), so padded and unpadded files differ.
uint32_t odd_width(uint32_t depth) {
  switch (depth) {
    case 1: return 17;   // 3 bytes
    case 4: return 5;    // 3 bytes
    case 8: return 5;    // 5 bytes
    case 24: return 3;   // 9 bytes
    default: return 3;   // 12 bytes
  }
}

std::vector<LoadScenario> load_scenarios() {
  std::vector<LoadScenario> out;
  const Bytes map2 = tstest::colormap_planes({{10, 20, 30}, {40, 50, 60}});
  uint32_t seed = 1;
  for (uint32_t depth : {1u, 4u, 8u, 24u, 32u}) {
    const uint32_t width = odd_width(depth);
    const uint32_t height = 3;
    const size_t data = size_t(sunras::row_bytes(int32_t(depth), width));
    const size_t padded = size_t(sunras::round_even(data));
    for (bool with_map : {false, true}) {
      const std::string tag = std::to_string(depth) + " bit" + (with_map ? ", RGB map" : "");
      auto base = [&] {
        RasterBuilder b;
        b.size(width, height, depth);
        if (with_map) b.with_map(sunras::RMT_EQUAL_RGB, map2);
        return b;
      };
      LoadOptions o;
      o.bitmap.bits_per_pixel = int32_t(depth);
      o.buffer_size = 7;  // several refills, packets across them
      o.capture = padded;
      out.push_back({tag + ", plain padded", base().with_data(tstest::noise(padded * height, seed++)).bytes(), o,
                     FLT_OK});
      if (data != padded) {
        LoadOptions u = o;
        u.capture = data;
        u.buffer_size = 65536;
        out.push_back({tag + ", plain unpadded", base().with_data(tstest::noise(data * height, seed++)).bytes(), u,
                       FLT_OK});
      }
      Bytes decoded = tstest::noise(padded * height, seed++);
      std::fill(decoded.begin() + 1, decoded.begin() + long(padded) + 2, 0x80);  // a run across a row end
      out.push_back({tag + ", byte-run",
                     base().with_type(sunras::RT_BYTE_ENCODED).with_data(tstest::encode_runs(decoded)).bytes(), o,
                     FLT_OK});
    }
  }
  LoadOptions o8;
  o8.capture = 6;
  out.push_back({"8 bit, height 0", RasterBuilder().size(5, 0, 8).bytes(), o8, FLT_OK});
  LoadOptions stop = o8;
  stop.stop_at_row = 1;
  stop.stop_result = 2;
  out.push_back({"8 bit, callback stops at row 1 of 4",
                 RasterBuilder().size(5, 4, 8).with_data(tstest::noise(24, seed++)).bytes(), stop, 2});
  out.push_back({"8 bit, colormap of 900 bytes read in pieces",
                 RasterBuilder().size(5, 2, 8).with_map(sunras::RMT_EQUAL_RGB, tstest::noise(900, seed++))
                     .with_data(tstest::noise(12, seed++)).bytes(),
                 o8, FLT_OK});
  out.push_back({"8 bit, raw map passed over by a seek",
                 RasterBuilder().size(5, 2, 8).with_map(sunras::RMT_RAW, Bytes(6, 9))
                     .with_data(tstest::noise(12, seed++)).bytes(),
                 o8, FLT_OK});
  LoadOptions o16 = o8;
  o16.bitmap.bits_per_pixel = 16;
  out.push_back({"16 bit: header and map read, then refused",
                 RasterBuilder().size(2, 2, 16).with_map(sunras::RMT_EQUAL_RGB, map2)
                     .with_data(Bytes(8, 1)).bytes(),
                 o16, FLT_ERR_FORMAT});
  LoadOptions o24;
  o24.bitmap.bits_per_pixel = 24;
  o24.capture = 10;
  o24.buffer_size = 1;
  out.push_back({"24 bit RGB type, 1-byte buffer",
                 RasterBuilder().size(3, 2, 24).with_type(sunras::RT_FORMAT_RGB)
                     .with_data(tstest::noise(20, seed++)).bytes(),
                 o24, FLT_OK});
  return out;
}

tstest::LoadRun load_once(RecordingKernel& kernel, const LoadScenario& s, const Fault* fault) {
  kernel.add_file("in.ras", s.file);
  const auto probe = tstest::run_probe(kernel, "in.ras");
  kernel.clear_calls();
  LoadOptions o = s.options;
  if (fault != nullptr && fault->kind == Fault::RowCallback) {
    o.stop_at_row = fault->nth - 1;
    o.stop_result = int32_t(fault->value);
  }
  if (fault != nullptr && fault->kind == Fault::Service) kernel.fail(fault->op, fault->nth, fault->value);
  return tstest::run_load_with_info(kernel, probe.result == FLT_OK ? &probe.info : nullptr, o);
}

// What the failure table gives for `f`. The header and colormap reads come
// before the buffers are allocated, and only they are examined; pixel reads
// are not, so the clean run's result stands. Every seek is examined, and so
// is the palette; the close of a file read whole loses nothing.
int32_t load_want(const LoadScenario& s, const std::vector<Call>& base, const Fault& f) {
  if (f.kind == Fault::RowCallback) return int32_t(f.value);
  switch (f.op) {
    case Op::Open: return FLT_ERR_OPEN;
    case Op::Alloc: return FLT_ERR_NO_MEMORY;
    case Op::CreatePalette: return FLT_ERR_NO_MEMORY;
    case Op::Seek: return FLT_ERR_READ;
    case Op::Read: {
      const size_t at = index_of_nth(base, Op::Read, f.nth);
      const size_t first_alloc = index_of_nth(base, Op::Alloc, 1);
      return at < first_alloc ? FLT_ERR_READ : s.want;
    }
    default: return s.want;
  }
}

TEST(FaultInjection, Load) {
  int scenarios = 0, runs = 0;
  for (const auto& s : load_scenarios()) {
    SCOPED_TRACE(s.name);
    ++scenarios;
    tstest::LoadRun base;
    std::vector<Call> base_calls;
    {
      RecordingKernel kernel;
      base = load_once(kernel, s, nullptr);
      ASSERT_EQ(base.result, s.want) << "clean run";
      base_calls = kernel.calls();
      expect_ledger_clean(kernel);
      ++runs;
    }
    std::vector<Fault> faults = service_faults(base_calls);
    for (size_t k = 0; k < base.rows.size(); ++k)
      for (int32_t v : kRefusals) faults.push_back({Fault::RowCallback, Op::Note, int(k + 1), v});

    for (const Fault& f : faults) {
      SCOPED_TRACE(describe(f));
      ++runs;
      RecordingKernel kernel;
      const auto run = load_once(kernel, s, &f);
      const int32_t want = load_want(s, base_calls, f);
      EXPECT_EQ(run.result, want);
      expect_ledger_clean(kernel);
      const auto& calls = kernel.calls();

      // Rows: a refusal at row k leaves k rows delivered; a failure before the
      // buffers none; a pixel read that fails changes bytes, not the count.
      const bool data_changed = f.kind == Fault::Service && (f.op == Op::Read || f.op == Op::Seek);
      if (f.kind == Fault::RowCallback) {
        EXPECT_EQ(run.rows.size(), size_t(f.nth));
      } else if (want == FLT_ERR_OPEN || want == FLT_ERR_READ || want == FLT_ERR_NO_MEMORY) {
        EXPECT_TRUE(run.rows.empty()) << "rows delivered after a failed set-up";
      } else {
        EXPECT_EQ(run.rows.size(), base.rows.size());
      }
      if (!data_changed) {
        ASSERT_LE(run.rows.size(), base.rows.size());
        EXPECT_TRUE(std::equal(run.rows.begin(), run.rows.end(), base.rows.begin()))
            << "rows differ from the clean run's";
      }
      // Once the file is open, closing it is the last thing the load does,
      // and after the last row callback nothing but the releases follows.
      if (want != FLT_ERR_OPEN) {
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.back().op, Op::Close) << "the file is closed last";
      }
      if (!run.rows.empty() && run.result != FLT_OK) {
        size_t last_row = 0;
        for (size_t i = 0; i < calls.size(); ++i)
          if (calls[i].op == Op::Note) last_row = i;
        EXPECT_EQ(ops_after(calls, last_row), (std::vector<Op>{Op::Free, Op::Free, Op::Close}))
            << "no read after the callback refused";
      }
      if (want == FLT_ERR_OPEN || want == FLT_ERR_READ) {
        EXPECT_EQ(kernel.count(Op::InitBitmap), 0) << "bitmap set up after a failed read";
      }
    }
  }
  printf("[fault injection] load: %d scenarios, %d runs\n", scenarios, runs);
}

// ---- Save --------------------------------------------------------------------------------

struct SaveScenario {
  std::string name;
  SaveOptions options;
};

SaveOptions save_of(int32_t depth, int32_t width, int32_t height, int32_t colors, int32_t row_order,
                    uint32_t seed) {
  SaveOptions o;
  o.depth = depth;
  o.width = width;
  o.height = height;
  o.row_order = row_order;
  o.color_count = colors;
  for (int32_t i = 0; i < colors; ++i)
    o.palette.push_back(PaletteEntry{uint8_t(i), uint8_t(255 - i), uint8_t(i * 3), 0});
  const size_t length = size_t(sunras::padded_row_bytes(depth, uint64_t(width)));
  for (int32_t r = 0; r < height; ++r) o.rows.push_back(tstest::noise(length, seed + uint32_t(r)));
  return o;
}

std::vector<SaveScenario> save_scenarios() {
  std::vector<SaveScenario> out;
  uint32_t seed = 100;
  for (int32_t depth : {1, 4, 8, 24, 32}) {
    const int32_t colors = depth == 1 ? 2 : depth == 4 ? 16 : depth == 8 ? 256 : 0;
    for (int32_t order : {0, 2}) {
      out.push_back({std::to_string(depth) + " bit, 5 x 3, " + std::to_string(colors) + " colours, row order " +
                         std::to_string(order),
                     save_of(depth, 5, 3, colors, order, seed)});
      seed += 10;
    }
  }
  out.push_back({"8 bit, no colours", save_of(8, 5, 2, 0, 0, seed++)});
  out.push_back({"8 bit, height 0, 3 colours", save_of(8, 5, 0, 3, 0, seed++)});
  out.push_back({"24 bit, height 0", save_of(24, 5, 0, 0, 2, seed++)});
  out.push_back({"8 bit rows of 40002 bytes cross the 32768-byte buffer", save_of(8, 40001, 3, 4, 2, seed++)});
  out.push_back({"8 bit, 999 rows of 32: data ends exactly at a chunk", save_of(8, 32, 999, 256, 0, seed++)});
  return out;
}

struct SaveOutcome {
  tstest::SaveRun run;
  std::vector<Call> calls;
  bool has_file = false;
  Bytes file;
};

SaveOutcome save_once(const SaveScenario& s, const Fault* fault) {
  RecordingKernel kernel;
  SaveOptions o = s.options;
  if (fault != nullptr) {
    if (fault->kind == Fault::Prepare) o.prepare_result = int32_t(fault->value);
    if (fault->kind == Fault::Fetch) {
      o.fetch_fail_call = fault->nth - 1;
      o.fetch_result = int32_t(fault->value);
    }
    if (fault->kind == Fault::Service) kernel.fail(fault->op, fault->nth, fault->value);
  }
  SaveOutcome out;
  out.run = tstest::run_save(kernel, o);
  out.calls = kernel.calls();
  out.has_file = kernel.has_file(o.name);
  if (out.has_file) out.file = kernel.file(o.name);
  expect_ledger_clean(kernel);
  return out;
}

int32_t save_want(const SaveScenario& s, const SaveOutcome& base, const Fault& f) {
  switch (f.kind) {
    case Fault::Prepare:
      // Below 1 ends the save; above 1 goes on, and is the result when no row
      // replaces it.
      if (f.value < 1) return int32_t(f.value);
      return s.options.height == 0 ? int32_t(f.value) : base.run.result;
    case Fault::Fetch: return int32_t(f.value);
    case Fault::RowCallback: break;
    case Fault::Service:
      switch (f.op) {
        case Op::Open: return FLT_ERR_CREATE;
        case Op::Alloc: return FLT_ERR_NO_MEMORY;
        case Op::Write: return FLT_ERR_WRITE;
        // A close that fails may lose what the writes handed over.
        case Op::Close: return base.run.result == FLT_OK ? FLT_ERR_WRITE : base.run.result;
        default: break;
      }
  }
  return base.run.result;
}

TEST(FaultInjection, Save) {
  int scenarios = 0, runs = 0;
  for (const auto& s : save_scenarios()) {
    SCOPED_TRACE(s.name);
    ++scenarios;
    const SaveOutcome base = save_once(s, nullptr);
    ++runs;
    ASSERT_EQ(base.run.result, FLT_OK) << "clean run";
    const int32_t depth = s.options.depth;
    const size_t colors = depth <= 8 ? size_t(s.options.color_count) : 0;
    const size_t row_length = size_t(sunras::padded_row_bytes(depth, uint64_t(s.options.width)));
    ASSERT_EQ(base.file.size(), 32 + 3 * colors + size_t(s.options.height) * row_length)
        << "header + colormap + rows";

    std::vector<Fault> faults = service_faults(base.calls);
    for (int32_t v : kRefusals) faults.push_back({Fault::Prepare, Op::Note, 1, v});
    for (size_t k = 0; k < base.run.fetched.size(); ++k)
      for (int32_t v : kRefusals) faults.push_back({Fault::Fetch, Op::Note, int(k + 1), v});

    for (const Fault& f : faults) {
      SCOPED_TRACE(describe(f));
      ++runs;
      const SaveOutcome out = save_once(s, &f);
      const int32_t want = save_want(s, base, f);
      EXPECT_EQ(out.run.result, want);
      EXPECT_EQ(out.run.prepare_calls, 1);
      EXPECT_EQ(out.run.release_calls, 1) << "release exactly once after prepare";
      EXPECT_TRUE(out.run.release_got_slots);
      EXPECT_TRUE(out.run.arguments_ok);
      ASSERT_FALSE(out.calls.empty());
      EXPECT_EQ(tstest::describe(out.calls.back()), "note: release") << "release is the last call";

      const bool created = f.kind == Fault::Prepare ? f.value >= 1 : !(f.kind == Fault::Service && f.op == Op::Open);
      EXPECT_EQ(out.has_file, created) << "file created";
      if (out.has_file) {
        EXPECT_TRUE(is_prefix(out.file, base.file)) << "the file is not a prefix of the clean one";
      }
      if (out.run.result == FLT_OK) {
        EXPECT_EQ(out.file, base.file);
      }

      // A failed write or a refused fetch ends the save there: nothing but
      // the releases follows it.
      size_t stop = out.calls.size();
      if (f.kind == Fault::Service && f.op == Op::Write) stop = index_of_nth(out.calls, Op::Write, f.nth);
      if (f.kind == Fault::Fetch) {
        int seen = 0;
        for (size_t i = 0; i < out.calls.size() && stop == out.calls.size(); ++i)
          if (out.calls[i].op == Op::Note && out.calls[i].text.rfind("fetch ", 0) == 0 && ++seen == f.nth) stop = i;
      }
      if (stop != out.calls.size()) {
        EXPECT_EQ(ops_after(out.calls, stop), (std::vector<Op>{Op::Free, Op::Close, Op::Note}))
            << "the save went on after the failure";
      }
    }
  }
  printf("[fault injection] save: %d scenarios, %d runs\n", scenarios, runs);
}

}  // namespace
