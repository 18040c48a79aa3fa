// SPDX-License-Identifier: MIT
// The host library's file measurer, tsraster::measure_file (<tsraster/host.h>), over
// any file, against a byte-at-a-time model of what it measures and against
// the module's own probe.
//
// Input bytes: the file.
// Checks: every field of the FileMeasure is the model's: the header words
// (whole), the colormap present, and for a whole header of
// a loadable depth the loader's padding rule (but padded rows where the
// length field says so against the size of unpadded ones, then damage of its
// own), the rows wholly present (for
// byte-run data, wholly decodable, runs carrying across rows), the trailing
// bytes, a packet cut by the end and a run past the last row; a whole header
// with a word past the 16 bits the module reads has that problem first, one
// a word, and wide_fields() of the header gives the same; notes follow
// every problem; fltInfo over the
// recording kernel reports the low 16 bits of the size and depth; the heap
// stays under 1 MiB whatever the header claims; for a 32-bit file, whether
// the pad bytes of the rows wholly present hold alpha (not all 0, not all
// 255), as FileMeasure::pad_alpha and pad_holds_alpha() say.
#include <string.h>

#include <tsraster/filter.h>
#include <tsraster/host.h>
#include <tsraster/sunras.h>
#include "fuzz/fuzz_support.h"
#include "fuzz/tool_fuzz.h"
#include "tests/support/harness.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint64_t kHeapBound = uint64_t{1} << 20;

uint32_t word(const uint8_t* header, size_t at) {
  return uint32_t{header[at]} << 24 | uint32_t{header[at + 1]} << 16 | uint32_t{header[at + 2]} << 8 | header[at + 3];
}

// The pad-byte rule over the pad bytes of the rows wholly present.
bool pads_hold_alpha(const std::vector<uint8_t>& pads) {
  for (uint8_t pad : pads) {
    if (pad != pads[0] || (pad != 0 && pad != 255)) return true;
  }
  return false;
}

// What measure_file must find, computed the slow way; `pads` gets the pad
// bytes of a 32-bit file's rows wholly present.
tsraster::FileMeasure model(const Bytes& file, std::vector<uint8_t>* pads) {
  tsraster::FileMeasure m;
  m.file_size = file.size();
  if (file.size() < 4 || memcmp(file.data(), sunras::kMagicBytes, 4) != 0) return m;
  m.magic = true;
  m.header_complete = file.size() >= 32;
  uint8_t header[32] = {};
  memcpy(header, file.data(), std::min<size_t>(32, file.size()));
  m.width = word(header, 4);
  m.height = word(header, 8);
  m.depth = word(header, 12);
  m.length = word(header, 16);
  m.type = word(header, 20);
  m.map_type = word(header, 24);
  m.map_length = word(header, 28);
  const uint64_t after_header = file.size() > 32 ? file.size() - 32 : 0;
  m.colormap_present = std::min<uint64_t>(after_header, m.map_length);
  m.colormap_entries = m.map_type == 1 ? m.map_length / 3 : 0;
  m.depth_supported = m.depth == 1 || m.depth == 4 || m.depth == 8 || m.depth == 24 || m.depth == 32;
  if (!m.header_complete || !m.depth_supported) return m;

  m.data_offset = 32 + uint64_t{m.map_length};
  m.row_bytes = (uint64_t{m.width} * m.depth + 7) / 8;
  m.byte_run = m.type == 2;
  const uint64_t padded = m.row_bytes + m.row_bytes % 2;
  const uint64_t size = file.size();
  const uint64_t data = size > m.data_offset ? size - m.data_offset : 0;
  // Whole words make products past 64 bits.
  using Wide = unsigned __int128;
  if (!m.byte_run) {
    // Unpadded by the size, unless the length field says padded rows.
    const bool unpadded = Wide{data} == Wide{m.row_bytes} * m.height;
    const bool length_padded = padded != m.row_bytes && m.height != 0 && Wide{m.length} == Wide{padded} * m.height;
    m.row_stride = unpadded && !length_padded ? m.row_bytes : padded;
    const Wide needed = Wide{m.row_stride} * m.height;
    const uint64_t rows = m.row_stride == 0 ? m.height : data / m.row_stride;
    m.rows_complete = uint32_t(std::min<uint64_t>(rows, m.height));
    m.trailing_bytes = data > needed ? uint64_t(data - needed) : 0;
    if (m.depth == 32) {
      for (uint64_t i = 0; i < uint64_t{m.rows_complete} * m.row_stride; i += 4) pads->push_back(file[m.data_offset + i]);
    }
    return m;
  }
  m.row_stride = padded;
  const Wide total = Wide{padded} * m.height;
  uint64_t produced = 0, at = m.data_offset;
  int state = 0;  // 0: between packets, 1: after the escape, 2: after escape and count
  uint32_t count = 0;
  std::vector<std::pair<uint64_t, uint8_t>> pad_at;  // decoded offset, pad byte
  const auto produce = [&](uint8_t value, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i, ++produced) {
      if (m.depth == 32 && produced % 4 == 0 && produced < total) pad_at.emplace_back(produced, value);
    }
  };
  while (produced < total && at < size) {
    const uint8_t byte = file[at++];
    if (state == 0) {
      if (byte == sunras::kEscape) state = 1;
      else produce(byte, 1);
    } else if (state == 1) {
      if (byte == 0) {
        produce(sunras::kEscape, 1);
        state = 0;
      } else {
        count = uint32_t{byte} + 1;
        state = 2;
      }
    } else {
      produce(byte, count);
      state = 0;
    }
  }
  m.packet_cut = state != 0;
  m.run_past_end = produced > total ? uint64_t(produced - total) : 0;
  m.trailing_bytes = produced >= total && size > at ? size - at : 0;
  const uint64_t rows = padded == 0 ? m.height : uint64_t(std::min<Wide>(produced, total) / padded);
  m.rows_complete = uint32_t(std::min<uint64_t>(rows, m.height));
  for (const auto& [offset, pad] : pad_at) {
    if (offset < uint64_t{m.rows_complete} * padded) pads->push_back(pad);
  }
  m.pad_alpha = pads_hold_alpha(*pads);
  return m;
}

#define SAME(field) FUZZ_CHECK(have.field == want.field, #field ": " + tsfuzz::have_want(int64_t(have.field), int64_t(want.field)))

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Bytes file(data, data + size);
  static tsfuzz::MemoryFile memory;
  memory.set(file.data(), file.size());

  tsfuzz::heap_reset();
  tsraster::Result<tsraster::FileMeasure> measured = tsraster::measure_file(memory.path());
  if (tsfuzz::heap_tracked())
    FUZZ_CHECK(tsfuzz::heap_peak() <= kHeapBound, tsfuzz::have_want(int64_t(tsfuzz::heap_peak()), int64_t(kHeapBound)));
  FUZZ_CHECK(measured.ok(), measured.status().message());
  const tsraster::FileMeasure& have = measured.value();
  std::vector<uint8_t> pads;
  const tsraster::FileMeasure want = model(file, &pads);
  SAME(file_size);
  SAME(magic);
  SAME(header_complete);
  SAME(width);
  SAME(height);
  SAME(depth);
  SAME(length);
  SAME(type);
  SAME(map_type);
  SAME(map_length);
  SAME(colormap_present);
  SAME(colormap_entries);
  SAME(depth_supported);
  SAME(data_offset);
  SAME(row_bytes);
  SAME(row_stride);
  SAME(byte_run);
  SAME(rows_complete);
  SAME(trailing_bytes);
  SAME(packet_cut);
  SAME(run_past_end);
  SAME(pad_alpha);
  // The rule holds for files the module reads as their header states.
  const bool alpha = want.fields_fit() && !want.colormap_short() && pads_hold_alpha(pads);
  const tsraster::Result<bool> holds = tsraster::pad_holds_alpha(memory.path(), &have);
  FUZZ_CHECK(holds.ok(), holds.status().message());
  FUZZ_CHECK(holds.value() == alpha, "pad_holds_alpha: " + tsfuzz::have_want(holds.value(), alpha));
  FUZZ_CHECK(have.rows_missing() == have.height - have.rows_complete);

  // Words past the 16 bits the module reads: one problem each, first.
  if (have.magic && have.header_complete) {
    const uint32_t words[] = {want.width, want.height, want.depth, want.type, want.map_type, want.map_length};
    size_t wide = 0;
    for (uint32_t w : words) wide += w > 0xFFFF ? 1 : 0;
    const std::vector<tsraster::Problem> problems = have.problems();
    FUZZ_CHECK(have.fields_fit() == (wide == 0), "fields_fit");
    FUZZ_CHECK(problems.size() >= wide, tsfuzz::have_want(int64_t(problems.size()), int64_t(wide)));
    for (size_t i = 0; i < problems.size(); ++i)
      FUZZ_CHECK((problems[i].kind == tsraster::Problem::Kind::FieldTooWide) == (i < wide), "a wide word's problem out of place");
    const std::vector<tsraster::Problem> from_header = tsraster::wide_fields(file.data());
    FUZZ_CHECK(from_header.size() == wide, tsfuzz::have_want(int64_t(from_header.size()), int64_t(wide)));
    for (size_t i = 0; i < from_header.size(); ++i)
      FUZZ_CHECK(problem_text(from_header[i]) == problem_text(problems[i]), problem_text(from_header[i]));
    if (wide != 0) FUZZ_CHECK(have.damage() == problem_text(problems[0]), have.damage());
  }

  // A length field of padded rows over the size of unpadded ones: its own
  // damage, not rows missing; notes come after every problem.
  if (have.magic && have.header_complete && have.depth_supported) {
    using Wide = unsigned __int128;
    const uint64_t pixel_bytes = file.size() > want.data_offset ? file.size() - want.data_offset : 0;
    const bool disputed =
        !want.byte_run && want.row_stride != want.row_bytes && Wide{pixel_bytes} == Wide{want.row_bytes} * want.height;
    FUZZ_CHECK(have.pad_disputed() == disputed, "pad_disputed");
    size_t said = 0;
    bool noted = false;
    for (const tsraster::Problem& problem : have.problems()) {
      FUZZ_CHECK(!noted || problem.is_note(), "a problem after a note");
      noted = noted || problem.is_note();
      said += problem.kind == tsraster::Problem::Kind::UnpaddedOrCut ? 1 : 0;
      FUZZ_CHECK(!disputed || problem.kind != tsraster::Problem::Kind::RowsMissing, "rows missing beside a disputed pad");
    }
    FUZZ_CHECK(said == (disputed ? 1u : 0u), tsfuzz::have_want(int64_t(said), disputed ? 1 : 0));
  }

  // The module's probe reads the same header.
  tstest::RecordingKernel kernel;
  kernel.add_file("in.ras", file);
  const tstest::ProbeRun probe = tstest::run_probe(kernel, "in.ras");
  if (probe.result == FLT_OK) {
    FUZZ_CHECK(have.magic, "the probe took a file without the magic");
    FUZZ_CHECK(uint32_t(probe.info.width) == (have.width & 0xFFFF) && uint32_t(probe.info.height) == (have.height & 0xFFFF) &&
                   uint32_t(probe.info.bits_per_pixel) == (have.depth & 0xFFFF),
               "probe and measure_file read different sizes");
  } else if (probe.result == FLT_ERR_FORMAT) {
    FUZZ_CHECK(!have.magic || file.size() < 30, "the probe refused a file with the magic");
  }
  return 0;
}
