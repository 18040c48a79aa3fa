// SPDX-License-Identifier: MIT
// The row pipelines that convert between pixel layouts, and their kernels.
#include "pixels/pipeline.h"
#include "pixels/simd.h"

#include <string.h>

#include <algorithm>

namespace tsraster {
namespace pixels {

std::vector<uint8_t> identity_map(uint32_t bits) {
  std::vector<uint8_t> map(size_t{1} << bits);
  for (size_t i = 0; i < map.size(); ++i) map[i] = static_cast<uint8_t>(i);
  return map;
}

std::vector<uint8_t> scale_map(uint32_t bits) {
  std::vector<uint8_t> map(size_t{1} << bits);
  const size_t top = map.size() - 1;
  for (size_t i = 0; i < map.size(); ++i) map[i] = static_cast<uint8_t>(top == 0 ? 0 : i * 255 / top);
  return map;
}

// ---- Steps ------------------------------------------------------------------

struct RowPipeline::State {
  struct Step {
    enum class Op { Invert, Unpack, Pack, Lookup, Shuffle, Luma };
    Op op = Op::Invert;
    uint32_t bits = 0;                // Unpack, Pack: bits a sample
    uint32_t in_bytes = 0;            // Shuffle, Luma: bytes an input pixel
    uint32_t out_bytes = 0;           // Lookup, Shuffle: bytes an output pixel; Luma: 1, or 2 with alpha
    std::vector<uint8_t> table;       // Unpack: 256 * (8 / bits) bytes; Lookup: 256 * 4 bytes
    std::vector<uint8_t> planes;      // Lookup to 3 bytes: the table as three planes of 256
    int source[8] = {};
    uint8_t fill[8] = {};
    size_t out_bytes_for(uint32_t width) const;
  };
  void apply(const Step& step, const uint8_t* in, uint8_t* out) const;

  std::vector<Step> steps;
  uint32_t row_width = 0;
  std::vector<uint8_t> scratch[2];
};

RowPipeline::RowPipeline() : state_(new State) {}
RowPipeline::~RowPipeline() = default;
RowPipeline::RowPipeline(RowPipeline&& other) noexcept : state_(std::move(other.state_)) {}
RowPipeline& RowPipeline::operator=(RowPipeline&& other) noexcept {
  state_ = std::move(other.state_);
  return *this;
}

bool RowPipeline::empty() const { return !state_ || state_->steps.empty(); }

void RowPipeline::invert_bits() {
  State::Step step;
  step.op = State::Step::Op::Invert;
  state_->steps.push_back(std::move(step));
}

void RowPipeline::unpack(uint32_t bits, const std::vector<uint8_t>& map) {
  if (bits == 8) {
    lookup(1, map);
    return;
  }
  State::Step step;
  step.op = State::Step::Op::Unpack;
  step.bits = bits;
  const uint32_t per = 8 / bits;
  const uint32_t mask = (1u << bits) - 1;
  step.table.resize(256 * per);
  // Entry v holds the `per` samples of byte v, first pixel first, mapped.
  for (uint32_t v = 0; v < 256; ++v) {
    for (uint32_t j = 0; j < per; ++j) {
      const uint32_t sample = (v >> (8 - bits * (j + 1))) & mask;
      step.table[v * per + j] = map[sample];
    }
  }
  state_->steps.push_back(std::move(step));
}

void RowPipeline::pack(uint32_t bits) {
  State::Step step;
  step.op = State::Step::Op::Pack;
  step.bits = bits;
  state_->steps.push_back(std::move(step));
}

void RowPipeline::lookup(uint32_t out_bytes, const std::vector<uint8_t>& table) {
  State::Step step;
  step.op = State::Step::Op::Lookup;
  step.out_bytes = out_bytes;
  // Stored at a stride of 4 so that 3-byte entries can be moved as words.
  step.table.assign(256 * 4, 0);
  const size_t entries = std::min<size_t>(256, table.size() / out_bytes);
  for (size_t v = 0; v < entries; ++v) memcpy(&step.table[v * 4], &table[v * out_bytes], out_bytes);
  if (out_bytes == 3) {
    step.planes.resize(256 * 3);
    for (size_t v = 0; v < 256; ++v) {
      for (size_t j = 0; j < 3; ++j) step.planes[256 * j + v] = step.table[v * 4 + j];
    }
  }
  state_->steps.push_back(std::move(step));
}

void RowPipeline::shuffle(uint32_t in_bytes, uint32_t out_bytes, const std::vector<int>& source,
                          const std::vector<uint8_t>& fill) {
  State::Step step;
  step.op = State::Step::Op::Shuffle;
  step.in_bytes = in_bytes;
  step.out_bytes = out_bytes;
  for (uint32_t j = 0; j < out_bytes; ++j) {
    step.source[j] = source[j];
    step.fill[j] = j < fill.size() ? fill[j] : 0;
  }
  state_->steps.push_back(std::move(step));
}

size_t RowPipeline::State::Step::out_bytes_for(uint32_t width) const {
  switch (op) {
    case Op::Invert: return (size_t{width} + 7) / 8;
    case Op::Unpack: return width;
    case Op::Pack: return (size_t{width} * bits + 7) / 8;
    case Op::Lookup:
    case Op::Shuffle:
    case Op::Luma: return size_t{width} * out_bytes;
  }
  return 0;
}

void RowPipeline::luma(uint32_t in_bytes, bool keep_alpha) {
  State::Step step;
  step.op = State::Step::Op::Luma;
  step.in_bytes = in_bytes;
  step.out_bytes = keep_alpha ? 2 : 1;
  state_->steps.push_back(std::move(step));
}

void RowPipeline::lookup_indices(uint32_t bits, uint32_t out_bytes, const std::vector<uint8_t>& table) {
  if (out_bytes == 1) {
    // One output byte: the unpack map itself is the table.
    std::vector<uint8_t> map(size_t{1} << bits);
    for (size_t i = 0; i < map.size(); ++i) map[i] = table[i];
    unpack(bits, map);
    return;
  }
  if (bits < 8) unpack(bits, identity_map(bits));
  lookup(out_bytes, table);
}

void RowPipeline::lookup_levels(uint32_t bits, uint32_t out_bytes, const std::vector<uint8_t>& table) {
  if (bits < 8) unpack(bits, scale_map(bits));
  lookup(out_bytes, table);
}

void RowPipeline::ink_bits(const Layout& layout) {
  if (layout.kind == Kind::Gray) {
    // Grey bit 1 is white.
    invert_bits();
    return;
  }
  // A 1-bit palette is already ink bits, or their inverse; deeper ones go
  // through bytes.
  const Rgba black{0, 0, 0, 255};
  std::vector<uint8_t> map(size_t{1} << layout.bits);
  for (size_t i = 0; i < map.size(); ++i) map[i] = layout.entry(i) == black ? 1 : 0;
  if (layout.bits == 1 && map[0] == 0 && map[1] == 1) return;
  if (layout.bits == 1 && map[0] == 1 && map[1] == 0) {
    invert_bits();
    return;
  }
  unpack(layout.bits, map);
  pack(1);
}

void RowPipeline::prepare(uint32_t width) {
  State& s = *state_;
  s.row_width = width;
  size_t largest = 0;
  for (const State::Step& step : s.steps) largest = std::max(largest, step.out_bytes_for(width));
  for (auto& scratch : s.scratch) scratch.assign(largest + 16, 0);
}

const uint8_t* RowPipeline::run(const uint8_t* in) {
  State& s = *state_;
  const uint8_t* current = in;
  for (size_t i = 0; i < s.steps.size(); ++i) {
    uint8_t* out = s.scratch[i % 2].data();
    s.apply(s.steps[i], current, out);
    current = out;
  }
  return current;
}

void RowPipeline::run_into(const uint8_t* in, uint8_t* out, size_t out_size) {
  State& s = *state_;
  if (s.steps.empty()) {
    memcpy(out, in, out_size);
    return;
  }
  const uint8_t* current = in;
  for (size_t i = 0; i + 1 < s.steps.size(); ++i) {
    uint8_t* next = s.scratch[i % 2].data();
    s.apply(s.steps[i], current, next);
    current = next;
  }
  s.apply(s.steps.back(), current, out);
}

// ---- Kernels --------------------------------------------------------------------
// Each writes exactly out_bytes_for(width) bytes.

namespace {

void invert_kernel(const uint8_t* in, uint8_t* out, uint32_t width) {
  const size_t bytes = (size_t{width} + 7) / 8;
  for (size_t i = 0; i < bytes; ++i) out[i] = static_cast<uint8_t>(~in[i]);
  if (width % 8 != 0) out[bytes - 1] = static_cast<uint8_t>(out[bytes - 1] & (0xFF00u >> (width % 8)));
}

template <uint32_t Per>
void unpack_kernel(const uint8_t* table, const uint8_t* in, uint8_t* out, uint32_t width) {
  const size_t whole = width / Per;
  for (size_t i = 0; i < whole; ++i) memcpy(out + i * Per, table + size_t{in[i]} * Per, Per);
  const uint32_t rest = width % Per;
  if (rest != 0) memcpy(out + whole * Per, table + size_t{in[whole]} * Per, rest);
}

void pack_kernel(uint32_t bits, const uint8_t* in, uint8_t* out, uint32_t width) {
  const uint32_t per = 8 / bits;
  const uint32_t mask = (1u << bits) - 1;
  const size_t bytes = (size_t{width} * bits + 7) / 8;
  size_t pixel = 0;
  for (size_t i = 0; i < bytes; ++i) {
    uint32_t byte = 0;
    for (uint32_t j = 0; j < per; ++j, ++pixel) {
      const uint32_t value = pixel < width ? (in[pixel] & mask) : 0;
      byte |= value << (8 - bits * (j + 1));
    }
    out[i] = static_cast<uint8_t>(byte);
  }
}

void lookup_kernel(uint32_t out_bytes, const uint8_t* table, const uint8_t* planes, const uint8_t* in, uint8_t* out,
                   uint32_t width) {
  switch (out_bytes) {
    case 1:
      for (uint32_t i = 0; i < width; ++i) out[i] = table[size_t{in[i]} * 4];
      break;
    case 2:
      for (uint32_t i = 0; i < width; ++i) memcpy(out + size_t{i} * 2, table + size_t{in[i]} * 4, 2);
      break;
    case 3:
      // Four-byte moves whose last byte the next pixel overwrites; the last
      // pixel moves three bytes so nothing lands past the row.
      if (width == 0) break;
      {
        // The vector kernel first (simd.cpp), then the plain loop.
        const uint32_t done = simd_kernels().lookup3(planes, in, out, width);
        in += done;
        out += size_t{done} * 3;
        width -= done;
      }
      if (width == 0) break;
      for (uint32_t i = 0; i + 1 < width; ++i) memcpy(out + size_t{i} * 3, table + size_t{in[i]} * 4, 4);
      memcpy(out + size_t{width - 1} * 3, table + size_t{in[width - 1]} * 4, 3);
      break;
    default:
      for (uint32_t i = 0; i < width; ++i) memcpy(out + size_t{i} * 4, table + size_t{in[i]} * 4, 4);
      break;
  }
}

template <uint32_t In, uint32_t Out>
void shuffle_kernel(const int* source, const uint8_t* fill, const uint8_t* in, uint8_t* out, uint32_t width) {
  int s[Out];
  uint8_t f[Out];
  for (uint32_t j = 0; j < Out; ++j) {
    s[j] = source[j];
    f[j] = fill[j];
  }
  for (uint32_t i = 0; i < width; ++i, in += In, out += Out) {
    for (uint32_t j = 0; j < Out; ++j) out[j] = s[j] >= 0 ? in[s[j]] : f[j];
  }
}

// The B, G, R <-> R, G, B swap of 24-bit rows. Four pixels are three 32-bit
// words; each output word is put together from bytes of at most two input
// words, which takes a few shifts a pixel instead of three byte moves.
inline uint32_t load32(const uint8_t* at) {
  uint32_t v;
  memcpy(&v, at, 4);
  return v;
}
inline void store32(uint8_t* at, uint32_t v) { memcpy(at, &v, 4); }

void swap3_kernel(const uint8_t* in, uint8_t* out, uint32_t width) {
  uint32_t i = 0;
  if (in != out) {
    // The vector kernel first (simd.cpp), then words, then single pixels.
    i = simd_kernels().swap3(in, out, width);
    in += size_t{i} * 3;
    out += size_t{i} * 3;
    for (; i + 4 <= width; i += 4, in += 12, out += 12) {
      // Little-endian words: w0 = b0 g0 r0 b1, w1 = g1 r1 b2 g2, w2 = r2 b3 g3 r3.
      const uint32_t w0 = load32(in), w1 = load32(in + 4), w2 = load32(in + 8);
      // r0 g0 b0 r1 | g1 b1 r2 g2 | b2 r3 g3 b3
      const uint32_t o0 = ((w0 >> 16) & 0xFFu) | (w0 & 0xFF00u) | ((w0 & 0xFFu) << 16) | ((w1 >> 8 & 0xFFu) << 24);
      const uint32_t o1 = (w1 & 0xFFu) | ((w0 >> 24) << 8) | ((w2 & 0xFFu) << 16) | (w1 & 0xFF000000u);
      const uint32_t o2 = ((w1 >> 16) & 0xFFu) | ((w2 >> 24) << 8) | (w2 & 0xFF0000u) | ((w2 >> 8 & 0xFFu) << 24);
      store32(out, o0);
      store32(out + 4, o1);
      store32(out + 8, o2);
    }
  }
  for (; i < width; ++i, in += 3, out += 3) {
    const uint8_t a = in[0], b = in[1], c = in[2];
    out[0] = c;
    out[1] = b;
    out[2] = a;
  }
}

// Grey (luma) from R, G, B at the start of each `In`-byte pixel.
template <uint32_t In, bool Alpha>
void luma_kernel(const uint8_t* in, uint8_t* out, uint32_t width) {
  for (uint32_t i = 0; i < width; ++i, in += In) {
    *out++ = luma(in[0], in[1], in[2]);
    if (Alpha) *out++ = in[3];
  }
}

// The 3- and 4-byte shuffles: the vector kernel chosen for them (simd.cpp),
// then the plain loop for the rest.
template <uint32_t In, uint32_t Out>
void shuffle_fast(ShuffleFn vector, const int* source, const uint8_t* fill, const uint8_t* in, uint8_t* out,
                  uint32_t width) {
  uint32_t i = 0;
  // Rows that overlap are left to the plain loop, which runs in order.
  const bool apart = in + size_t{width} * In <= out || out + size_t{width} * Out <= in;
  if (apart) i = vector(source, fill, in, out, width);
  shuffle_kernel<In, Out>(source, fill, in + size_t{i} * In, out + size_t{i} * Out, width - i);
}

void shuffle_any(uint32_t in_bytes, uint32_t out_bytes, const int* source, const uint8_t* fill, const uint8_t* in,
                 uint8_t* out, uint32_t width) {
  for (uint32_t i = 0; i < width; ++i, in += in_bytes, out += out_bytes) {
    for (uint32_t j = 0; j < out_bytes; ++j) out[j] = source[j] >= 0 ? in[source[j]] : fill[j];
  }
}

}  // namespace

void RowPipeline::State::apply(const Step& step, const uint8_t* in, uint8_t* out) const {
  const uint32_t width = row_width;
  switch (step.op) {
    case Step::Op::Invert: invert_kernel(in, out, width); return;
    case Step::Op::Unpack:
      switch (step.bits) {
        case 1: unpack_kernel<8>(step.table.data(), in, out, width); return;
        case 2: unpack_kernel<4>(step.table.data(), in, out, width); return;
        default: unpack_kernel<2>(step.table.data(), in, out, width); return;
      }
    case Step::Op::Pack: pack_kernel(step.bits, in, out, width); return;
    case Step::Op::Lookup: lookup_kernel(step.out_bytes, step.table.data(), step.planes.data(), in, out, width); return;
    case Step::Op::Luma:
      if (step.in_bytes == 4 && step.out_bytes == 2) luma_kernel<4, true>(in, out, width);
      else if (step.in_bytes == 4) luma_kernel<4, false>(in, out, width);
      else luma_kernel<3, false>(in, out, width);
      return;
    case Step::Op::Shuffle: {
      const int* s = step.source;
      const uint8_t* f = step.fill;
      // The layouts the tool converts between most, with the pixel sizes fixed
      // at compile time; anything else takes the general loop.
      const uint32_t key = step.in_bytes * 16 + step.out_bytes;
      switch (key) {
        case 3 * 16 + 3:
          if (s[0] == 2 && s[1] == 1 && s[2] == 0) return swap3_kernel(in, out, width);
          if (s[0] == 0 && s[1] == 1 && s[2] == 2) return static_cast<void>(memcpy(out, in, size_t{width} * 3));
          shuffle_kernel<3, 3>(s, f, in, out, width);
          return;
        case 3 * 16 + 4: shuffle_fast<3, 4>(simd_kernels().shuffle_3_4, s, f, in, out, width); return;
        case 4 * 16 + 3: shuffle_fast<4, 3>(simd_kernels().shuffle_4_3, s, f, in, out, width); return;
        case 4 * 16 + 4: shuffle_fast<4, 4>(simd_kernels().shuffle_4_4, s, f, in, out, width); return;
        case 2 * 16 + 4: shuffle_kernel<2, 4>(s, f, in, out, width); return;
        case 2 * 16 + 3: shuffle_kernel<2, 3>(s, f, in, out, width); return;
        case 2 * 16 + 1: shuffle_kernel<2, 1>(s, f, in, out, width); return;
        default: shuffle_any(step.in_bytes, step.out_bytes, s, f, in, out, width); return;
      }
    }
  }
}

}  // namespace pixels
}  // namespace tsraster
