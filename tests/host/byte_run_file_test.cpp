// SPDX-License-Identifier: MIT
// The host's type 2 writer, with each encoder the CPU has: the same bytes
// whether rows are encoded here or in bands on worker threads (bands of one
// row, of a few, and of rows that do not divide the height; one to three
// workers), and those bytes are the header, the colormap and each padded row
// as sunras::encode_row encodes it.
// A failed fetch or write stops the workers and is what the write returns.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <tsraster/sunras.h>
#include "host/byte_run_file.h"
#include "tests/support/raster_builder.h"
#include "tests/support/temp_dir.h"

namespace {

using tsraster::Status;
using tsraster::detail::ByteRunBands;
using tsraster::detail::RasOutput;
using tstest::Bytes;

Bytes read_all(const std::string& path) {
  Bytes bytes;
  if (FILE* f = fopen(path.c_str(), "rb")) {
    uint8_t buffer[65536];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, f)) > 0;) bytes.insert(bytes.end(), buffer, buffer + n);
    fclose(f);
  }
  return bytes;
}

// Pixel rows with runs of every kind and escapes among noise.
Bytes make_rows(size_t row_bytes, uint32_t height, uint32_t seed) {
  Bytes rows = tstest::noise(row_bytes * height, seed);
  for (size_t i = seed % 7; i + 300 < rows.size(); i += 97 + seed % 13) {
    switch (i % 4) {
      case 0: rows[i] = 0x80; break;
      case 1: std::fill(rows.begin() + i, rows.begin() + i + 3, rows[i + 3]); break;
      case 2: std::fill(rows.begin() + i, rows.begin() + i + 290, 0x80); break;
      default: std::fill(rows.begin() + i, rows.begin() + i + 40, 7); break;
    }
  }
  return rows;
}

struct Image {
  RasOutput plan;
  uint32_t width = 0, height = 0;
  Bytes rows;
};

Image image_of(int32_t depth, uint32_t width, uint32_t height) {
  Image image;
  image.plan.depth = depth;
  image.plan.row_bytes = depth == 1 ? (width + 7) / 8 : size_t{width} * static_cast<size_t>(depth / 8);
  if (depth == 8) {
    for (int i = 0; i < 256; ++i)
      image.plan.colormap.push_back({static_cast<uint8_t>(i), static_cast<uint8_t>(255 - i), static_cast<uint8_t>(i * 7)});
  }
  image.width = width;
  image.height = height;
  image.rows = make_rows(image.plan.row_bytes, height, width + height);
  return image;
}

Status write(const std::string& path, const Image& image, const ByteRunBands& bands) {
  const size_t n = image.plan.row_bytes;
  return tsraster::detail::write_byte_run(path, image.plan, image.width, image.height,
                                          [&](uint32_t y, uint8_t* row) {
                                            std::copy_n(image.rows.data() + n * y, n, row);
                                            return Status();
                                          },
                                          bands);
}

// The header and colormap as written, then each row padded to even length
// and encoded by the module's encoder.
Bytes expected(const Bytes& written, const Image& image) {
  const size_t head = sunras::kHeaderSize + 3 * image.plan.colormap.size();
  Bytes file(written.begin(), written.begin() + static_cast<long>(std::min(head, written.size())));
  const size_t n = image.plan.row_bytes;
  const size_t padded = static_cast<size_t>(sunras::round_even(n));
  Bytes row(padded, 0), packets(static_cast<size_t>(sunras::max_encoded_bytes(padded)));
  for (uint32_t y = 0; y < image.height; ++y) {
    std::copy_n(image.rows.data() + n * y, n, row.data());
    const size_t size = sunras::encode_row(row.data(), padded, packets.data());
    file.insert(file.end(), packets.begin(), packets.begin() + static_cast<long>(size));
  }
  return file;
}

TEST(ByteRunFile, SameBytesOnAnyThreadsAsTheReferenceEncoder) {
  struct Case {
    int32_t depth;
    uint32_t width, height;
  };
  const Case cases[] = {{1, 1001, 40}, {1, 7, 3}, {8, 37, 61}, {8, 1, 9}, {24, 333, 50}, {24, 2, 1}, {32, 101, 33}};
  tstest::TempDir dir;
  for (const tsraster::detail::RowEncoder& level : tsraster::detail::row_encoders()) {
    SCOPED_TRACE(std::string(level.name) + " encoder");
    for (const Case& c : cases) {
      const Image image = image_of(c.depth, c.width, c.height);
      const size_t padded = static_cast<size_t>(sunras::round_even(image.plan.row_bytes));
      const std::string name =
          std::to_string(c.depth) + "-bit " + std::to_string(c.width) + " x " + std::to_string(c.height);
      SCOPED_TRACE(name);
      ASSERT_TRUE(write(dir / "here.ras", image, ByteRunBands{padded, 0, 0, level.encode}).ok());
      const Bytes here = read_all(dir / "here.ras");
      EXPECT_TRUE(here == expected(here, image)) << "the rows differ from sunras::encode_row's";
      ASSERT_GE(here.size(), size_t{sunras::kHeaderSize});
      EXPECT_EQ(sunras::header_word(here.data(), sunras::kLengthOffset),
                here.size() - sunras::kHeaderSize - 3 * image.plan.colormap.size());
      // Bands of one row, of three, of seven and more than the image.
      for (size_t band_rows : {size_t{1}, size_t{3}, size_t{7}, size_t{c.height} + 1}) {
        for (int workers : {1, 2, 3}) {
          SCOPED_TRACE(std::to_string(band_rows) + " rows a band, " + std::to_string(workers) + " workers");
          ASSERT_TRUE(write(dir / "bands.ras", image, ByteRunBands{band_rows * padded, workers, 0, level.encode}).ok());
          EXPECT_TRUE(read_all(dir / "bands.ras") == here) << "the bytes depend on the threads";
        }
      }
    }
  }
}

TEST(ByteRunFile, FailuresStopTheWorkers) {
  const Image image = image_of(24, 300, 200);
  const ByteRunBands bands{900, 2, 0};  // one row a band
  {
    SCOPED_TRACE("a fetch that fails");
    tstest::TempDir dir;
    const Status status = tsraster::detail::write_byte_run(
        dir / "out.ras", image.plan, image.width, image.height,
        [&](uint32_t y, uint8_t* row) {
          if (y == 150) return Status(FLT_ERR_READ, "row 150 is missing");
          std::copy_n(image.rows.data() + image.plan.row_bytes * y, image.plan.row_bytes, row);
          return Status();
        },
        bands);
    EXPECT_EQ(status.code(), FLT_ERR_READ);
    EXPECT_EQ(status.message(), "row 150 is missing");
  }
  {
    SCOPED_TRACE("a device that is full");
    const Status status = write("/dev/full", image, bands);
    EXPECT_EQ(status.code(), FLT_ERR_WRITE);
    EXPECT_EQ(status.message(), "cannot write '/dev/full': No space left on device");
  }
}

}  // namespace
