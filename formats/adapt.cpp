// SPDX-License-Identifier: MIT
#include "formats/adapt.h"

#include <algorithm>
#include <functional>
#include <unordered_map>

#include "pixels/colours.h"

namespace tsras_tool {
namespace {

// A source whose rows are those of `inner` through `step`, in `layout`.
class Adapted final : public Source {
 public:
  using Step = std::function<Status(const uint8_t* in, uint8_t* out)>;
  // `step` must fill the `layout.row_bytes()` bytes of one output row from one row of `inner`,
  // whose own row size may differ. `layout_` is inherited from Source, so it is set in the body
  // and not in the initializer list.
  Adapted(std::unique_ptr<Source> inner, const Layout& layout, Step step)
      : inner_(std::move(inner)), step_(std::move(step)) {
    layout_ = layout;
  }

  Status next_row(const uint8_t** row) override {
    const uint8_t* in = nullptr;
    Status status = inner_->next_row(&in);
    // The size is the same at each call, so after the first one this allocates nothing and each
    // row overwrites the one before.
    if (!status.ok()) return status;
    // A row of no bytes still needs a pointer.
    row_.resize(std::max<size_t>(layout_.row_bytes(), 1));
    status = step_(in, row_.data());
    // Taken again after each row, so that what this source reports keeps up with what `inner_` has
    // found so far.
    damage_ = inner_->damage();
    *row = row_.data();
    return status;
  }

 private:
  std::unique_ptr<Source> inner_;
  Step step_;
  std::vector<uint8_t> row_;
};

}  // namespace

std::unique_ptr<Source> narrow_samples(std::unique_ptr<Source> source) {
  Layout layout = source->layout();
  if (layout.bits != 16) return source;
  layout.bits = 8;
  const size_t samples = size_t{layout.width} * layout.channels();
  return std::make_unique<Adapted>(std::move(source), layout, [samples](const uint8_t* in, uint8_t* out) {
    for (size_t i = 0; i < samples; ++i) {
      // The scaling rounds to nearest: 0x8000 is 32768, and (32768 * 255 + 32767) / 65535 gives
      // 128. The largest sample makes 16744192 before the division, well within 32 bits.
      const uint32_t v = uint32_t{in[2 * i]} << 8 | in[2 * i + 1];  // big-endian, as PNG and netpbm store it
      out[i] = static_cast<uint8_t>((v * 255 + 32767) / 65535);
    }
    return Status();
  });
}

std::unique_ptr<Source> drop_alpha(std::unique_ptr<Source> source) {
  Layout layout = source->layout();
  if (!layout.has_alpha()) return source;
  if (layout.kind == Kind::Palette) {
    // The indices stay: only their entries change.
    for (Rgba& entry : layout.palette) entry.a = 255;
    // The rows are copied as they are, so entries that differed only in alpha become duplicates
    // and keep their separate indices.
    return std::make_unique<Adapted>(std::move(source), layout, [layout](const uint8_t* in, uint8_t* out) {
      std::copy(in, in + layout.row_bytes(), out);
      return Status();
    });
  }
  // `in_bytes` has to be taken before `kind` changes, as `channels()` depends on it. For 16-bit
  // RGBA a pixel goes from 8 bytes to 6 and `kept` is 0 to 5: the leading bytes stay and the alpha
  // at the end falls away.
  const uint32_t sample = layout.bits / 8;
  const uint32_t in_bytes = layout.channels() * sample;
  layout.kind = layout.kind == Kind::Rgba ? Kind::Rgb : Kind::Gray;
  const uint32_t out_bytes = layout.channels() * sample;
  std::vector<int> kept(out_bytes);
  for (uint32_t i = 0; i < out_bytes; ++i) kept[i] = static_cast<int>(i);
  // Shared and not uniquely owned, because a std::function needs a callable that can be copied.
  auto pipeline = std::make_shared<RowPipeline>();
  pipeline->shuffle(in_bytes, out_bytes, kept, {});
  pipeline->prepare(layout.width);
  const size_t row_bytes = layout.row_bytes();
  return std::make_unique<Adapted>(std::move(source), layout, [pipeline, row_bytes](const uint8_t* in, uint8_t* out) {
    pipeline->run_into(in, out, row_bytes);
    return Status();
  });
}

bool is_truecolour8(const Layout& layout) {
  return layout.bits == 8 && (layout.kind == Kind::Rgb || layout.kind == Kind::Rgba);
}

Result<std::optional<std::vector<Rgba>>> count_colours(Source* source, size_t limit) {
  const Layout& layout = source->layout();
  tsraster::pixels::ColourSet seen(limit);
  // Rows without bytes hold no colours, so none are read, whatever height is declared, and the
  // result is an empty list.
  const uint32_t rows = layout.row_bytes() == 0 ? 0 : layout.height;
  for (uint32_t y = 0; y < rows; ++y) {
    const uint8_t* row = nullptr;
    Status status = source->next_row(&row);
    if (!status.ok()) return status;
    // Too many colours is a successful result holding nullopt, distinct from a failed read. The
    // source is then left partway through its rows.
    if (!seen.add_row(row, layout.width, layout.channels())) return std::optional<std::vector<Rgba>>();
  }
  return std::optional<std::vector<Rgba>>(seen.colours());
}

std::unique_ptr<Source> index_colours(std::unique_ptr<Source> source, std::vector<Rgba> palette) {
  const Layout& from = source->layout();
  const uint32_t bytes = from.channels();
  Layout layout;
  layout.width = from.width;
  layout.height = from.height;
  layout.kind = Kind::Palette;
  layout.bits = 8;
  std::vector<uint32_t> keys;
  // Key i stands for palette entry i, packed as R, G, B, A from the top byte down: {255, 128, 0,
  // 255} becomes 0xFF8000FF. The keys are built before the palette is moved away. An output index
  // is one byte, so the palette may have at most 256 entries.
  for (const Rgba& c : palette) keys.push_back(uint32_t{c.r} << 24 | uint32_t{c.g} << 16 | uint32_t{c.b} << 8 | c.a);
  layout.palette = std::move(palette);
  const uint32_t width = from.width;
  return std::make_unique<Adapted>(std::move(source), layout, [keys, bytes, width](const uint8_t* in, uint8_t* out) {
    // The file changed since its colours were counted.
    if (!tsraster::pixels::index_row(keys, in, width, bytes, out))
      return Status(FLT_ERR_READ, "the input changed while it was read");
    return Status();
  });
}

}  // namespace tsras_tool
