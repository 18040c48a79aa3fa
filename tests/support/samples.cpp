// SPDX-License-Identifier: MIT
// Headers, colormaps and packets come from the raster builder; rows are laid
// out here for any depth, the ones the module refuses included, so that
// tests can make every kind of file.
#include "tests/support/samples.h"

#include <png.h>
#include <string.h>

#include <array>

#include <tsraster/sunras.h>
#include "tests/support/raster_builder.h"

namespace tsras_samples {
namespace {

// The builder's fields for `header`, its colormap included.
tstest::RasterBuilder builder_of(const RasHeader& header) {
  tstest::RasterBuilder builder;
  builder.size(header.width, header.height, header.depth).with_type(header.type);
  // The map type is copied as given, not derived from the colormap, so a header can declare a type
  // that its map bytes contradict.
  builder.map_type = header.map_type;
  builder.colormap = header.colormap;
  return builder;
}

// One stored row: pixels, then a zero pad byte when padded and odd.
Bytes stored_row(const RasHeader& header, const uint8_t* pixels) {
  const size_t length = row_bytes(header.depth, header.width);
  Bytes row(pixels, pixels + length);
  const bool encoded = header.type == sunras::RT_BYTE_ENCODED;
  // Encoded rows get the pad byte even when padded is false. It goes in before the encoding, so
  // the zero is part of the packets: a 5-byte row is encoded as 6 bytes. Each row is encoded by
  // itself, so no run crosses from one row into the next.
  if ((header.padded || encoded) && length % 2 != 0) row.push_back(0);
  if (encoded) return encode_runs(row.data(), row.size());
  return row;
}

}  // namespace

// Rounds up to whole bytes: 10 pixels of depth 1 give (10 + 7) / 8 = 2. Widening before the
// multiplication keeps a large width times depth from wrapping at 32 bits.
size_t row_bytes(uint32_t depth, uint32_t width) { return (size_t{width} * depth + 7) / 8; }

Bytes colormap_planes(const std::vector<Color>& colors) {
  std::vector<std::array<uint8_t, 3>> rgb;
  for (const Color& c : colors) rgb.push_back({c.r, c.g, c.b});
  return tstest::colormap_planes(rgb);
}

Bytes header_bytes(const RasHeader& header, uint32_t data_length) {
  tstest::RasterBuilder builder = builder_of(header);
  builder.length = data_length;
  // Set from the header's own map, since the builder's copy is emptied next: the field still
  // announces the map bytes that the caller writes after the header.
  builder.map_length = static_cast<int64_t>(header.colormap.size());
  builder.colormap.clear();  // the header alone
  return builder.bytes();
}

Bytes encode_runs(const uint8_t* data, size_t size) { return tstest::encode_runs(Bytes(data, data + size)); }

// Each row must hold at least row_bytes(depth, width) bytes, because stored_row reads that many
// whatever the vector's size. The number of rows is not compared with header.height, so the two
// may differ.
Bytes ras_bytes(const RasHeader& header, const std::vector<Bytes>& rows) {
  Bytes data;
  for (const Bytes& row : rows) {
    const Bytes stored = stored_row(header, row.data());
    data.insert(data.end(), stored.begin(), stored.end());
  }
  tstest::RasterBuilder builder = builder_of(header);
  // Counts the bytes after padding and encoding, and must be read before data is moved from below.
  builder.length = static_cast<uint32_t>(data.size());
  return builder.with_data(std::move(data)).bytes();
}

// ---- RasWriter ------------------------------------------------------------------------

bool RasWriter::open(const std::string& path, const RasHeader& header) {
  header_ = header;
  file_ = fopen(path.c_str(), "wb");
  if (file_ == nullptr) return false;
  // The length is 0 for now; close() writes the real one once all rows are stored. If a write
  // fails here, file_ stays set, and close() or the destructor still closes it.
  const Bytes head = header_bytes(header, 0);
  if (fwrite(head.data(), 1, head.size(), file_) != head.size()) return false;
  return header.colormap.empty() ||
         fwrite(header.colormap.data(), 1, header.colormap.size(), file_) == header.colormap.size();
}

bool RasWriter::write_row(const uint8_t* pixels) {
  const Bytes stored = stored_row(header_, pixels);
  return fwrite(stored.data(), 1, stored.size(), file_) == stored.size();
}

bool RasWriter::close() {
  if (file_ == nullptr) return false;
  // ras_length: the pixel data as stored, now that its size is known.
  const long end = ftell(file_);
  // What follows the header and the map is pixel data. Three 8-bit rows of 5 pixels, padded to 6
  // bytes and without a map, end at 50, and 50 - 32 = 18.
  const long data = end - long{sunras::kHeaderSize} - static_cast<long>(header_.colormap.size());
  uint8_t length[4];
  sunras::put_word(length, static_cast<uint32_t>(data));
  bool ok = fseek(file_, sunras::kLengthOffset, SEEK_SET) == 0 && fwrite(length, 1, 4, file_) == 4;
  // fclose comes first in the condition so that the file is closed even after a failed patch; it
  // also reports buffered bytes that could not be written.
  ok = fclose(file_) == 0 && ok;
  file_ = nullptr;
  return ok;
}

// Closes a file that close() was not called for, without patching it, so its length field keeps
// the 0 from open().
RasWriter::~RasWriter() {
  if (file_ != nullptr) fclose(file_);
}

// ---- Patterns ---------------------------------------------------------------------------

Bytes pattern_row(uint32_t depth, uint32_t width, uint32_t y, uint32_t colors) {
  // Starting from zero matters below depth 8, where pixels are ORed in, and leaves the unused bits
  // of the last byte zero.
  Bytes row(row_bytes(depth, width), 0);
  if (depth >= 8) {
    const uint32_t per = depth / 8;
    for (uint32_t x = 0; x < width; ++x) {
      for (uint32_t k = 0; k < per; ++k) {
        // The cast below keeps the low 8 bits, so wrapping does no harm. For x = 10, y = 2, k = 1
        // the sum is 70 + 6 + 61 + 4 = 141.
        uint32_t v = x * 7 + y * 3 + k * 61 + (x * y) / 5;
        if (depth == 8 && colors > 0) v %= colors;
        row[size_t{x} * per + k] = static_cast<uint8_t>(v);
      }
    }
    return row;
  }
  const uint32_t limit = colors > 0 ? colors : (1u << depth);
  for (uint32_t x = 0; x < width; ++x) {
    const uint32_t v = ((x * 3 + y * 5) ^ (x * y)) % limit;
    const size_t bit = size_t{x} * depth;
    // The first pixel takes the top bits. At depth 4, x = 3 starts at bit 12, which is byte 1 with
    // shift 8 - 4 - 4 = 0. This holds for depths that divide 8, and colors must not exceed 1 <<
    // depth, or a value would spill into its neighbour.
    row[bit / 8] = static_cast<uint8_t>(row[bit / 8] | v << (8 - depth - bit % 8));
  }
  return row;
}

std::vector<Bytes> pattern_rows(uint32_t depth, uint32_t width, uint32_t height, uint32_t colors) {
  std::vector<Bytes> rows;
  for (uint32_t y = 0; y < height; ++y) rows.push_back(pattern_row(depth, width, y, colors));
  return rows;
}

// 37 is odd, so the red byte alone differs for the first 256 entries; from there on the colours
// repeat.
std::vector<Color> palette(uint32_t count) {
  std::vector<Color> colors;
  for (uint32_t i = 0; i < count; ++i)
    colors.push_back(Color{static_cast<uint8_t>(i * 37 + 11), static_cast<uint8_t>(255 - i * 23),
                           static_cast<uint8_t>(i * i * 5 + 90)});
  return colors;
}

// ---- netpbm ------------------------------------------------------------------------------

Bytes pnm_bytes(char type, uint32_t width, uint32_t height, uint32_t depth, uint32_t maxval, const Bytes& samples,
                const std::string& tuple_type) {
  std::string head;
  if (type == '7') {
    head = "P7\nWIDTH " + std::to_string(width) + "\nHEIGHT " + std::to_string(height) + "\nDEPTH " +
           std::to_string(depth) + "\nMAXVAL " + std::to_string(maxval) + "\nTUPLTYPE " + tuple_type + "\nENDHDR\n";
  } else {
    head = std::string("P") + type + "\n# made by tsras_samples\n" + std::to_string(width) + " " + std::to_string(height) + "\n";
    // The two bitmap types, P1 and P4, have no maxval line in their headers.
    if (type != '1' && type != '4') head += std::to_string(maxval) + "\n";
  }
  Bytes out(head.begin(), head.end());
  const bool plain = type >= '1' && type <= '3';
  if (!plain) {
    out.insert(out.end(), samples.begin(), samples.end());
    return out;
  }
  const bool wide = maxval > 255;
  const size_t per_row = size_t{width} * (type == '3' ? 3 : 1);
  // Above a maxval of 255 each sample takes two bytes, high byte first: 0x01 0x2C is written as
  // 300.
  const size_t count = wide ? samples.size() / 2 : samples.size();
  std::string text;
  for (size_t i = 0; i < count; ++i) {
    const uint32_t v = wide ? (uint32_t{samples[2 * i]} << 8 | samples[2 * i + 1]) : samples[i];
    text += std::to_string(v);
    // Ends the line after the last sample of a row, so a P2 image of width 2 reads "1 2", then "3
    // 4".
    text += ((i + 1) % per_row == 0) ? "\n" : " ";
  }
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

// ---- PNG -----------------------------------------------------------------------------------

namespace {

// libpng requires that an error handler does not return; this one jumps back to the setjmp in
// write_png_rows.
void on_error(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void on_warning(png_structp, png_const_charp) {}

// Plain arrays, filled before the setjmp, because a longjmp out of write_png_rows runs no
// destructors. The vectors stay in write_png's frame, which the jump does not cut through.
struct PngPlainData {
  png_color palette[256];
  png_byte alpha[256];
  int palette_size;
  int alpha_size;
};

bool write_png_rows(png_structp png, png_infop info, FILE* file, const PngImage& image, png_bytepp rows,
                    const PngPlainData* plain) {
  // Must precede the libpng calls below: an error in one of them lands here a second time, with a
  // nonzero value.
  if (setjmp(png_jmpbuf(png))) return false;
  png_init_io(png, file);
  png_set_IHDR(png, info, image.width, image.height, image.bit_depth, image.color_type,
               image.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  // The palette and its transparency must be set after IHDR and before png_write_info, which
  // writes them out.
  if (plain->palette_size > 0) png_set_PLTE(png, info, plain->palette, plain->palette_size);
  if (plain->alpha_size > 0) png_set_tRNS(png, info, plain->alpha, plain->alpha_size, nullptr);
  png_write_info(png, info);
  // Takes height row pointers, so image.rows must have that many; it makes the interlace passes
  // itself.
  png_write_image(png, rows);
  png_write_end(png, nullptr);
  return true;
}

}  // namespace

bool write_png(const std::string& path, const PngImage& image) {
  FILE* file = fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, on_error, on_warning);
  png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
  std::vector<png_bytep> rows;
  // libpng's signature wants non-const pointers, but writing leaves the rows unchanged.
  for (const Bytes& row : image.rows) rows.push_back(const_cast<png_bytep>(row.data()));
  PngPlainData plain{};
  plain.palette_size = static_cast<int>(image.palette.size());
  for (size_t i = 0; i < image.palette.size() && i < 256; ++i)
    plain.palette[i] = png_color{image.palette[i].r, image.palette[i].g, image.palette[i].b};
  plain.alpha_size = static_cast<int>(image.alpha.size());
  for (size_t i = 0; i < image.alpha.size() && i < 256; ++i) plain.alpha[i] = image.alpha[i];
  const bool ok = info != nullptr && write_png_rows(png, info, file, image, rows.data(), &plain);
  // Reached after success and failure alike, since an error jump ends inside write_png_rows.
  png_destroy_write_struct(&png, info != nullptr ? &info : nullptr);
  return fclose(file) == 0 && ok;
}

bool write_file(const std::string& path, const Bytes& bytes) {
  FILE* file = fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  // An empty vector's data() may be null, which fwrite must not be given.
  const bool ok = bytes.empty() || fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  return fclose(file) == 0 && ok;
}

// A file that cannot be opened gives an empty result, the same as an empty file.
Bytes read_file(const std::string& path) {
  Bytes bytes;
  FILE* file = fopen(path.c_str(), "rb");
  if (file == nullptr) return bytes;
  uint8_t chunk[65536];
  size_t got;
  while ((got = fread(chunk, 1, sizeof chunk, file)) > 0) bytes.insert(bytes.end(), chunk, chunk + got);
  fclose(file);
  return bytes;
}

}  // namespace tsras_samples
