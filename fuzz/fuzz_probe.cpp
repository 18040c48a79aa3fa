// SPDX-License-Identifier: MIT
// fltInfo over an in-memory file.
//
// Input: byte 0 chooses where the host's handle is positioned before the
// probe (0 to 255); the rest is the file.
// Checks: the result follows from the file alone (short: FLT_ERR_READ, no
// magic: FLT_ERR_FORMAT, else FLT_OK with every field as the header says);
// a failed probe leaves the record untouched; exactly one seek and one read;
// nothing allocated, opened or closed.
#include <string.h>

#include <vector>

#include <tsraster/filter.h>
#include <tsraster/kernel.h>
#include <tsraster/sunras.h>
#include "fuzz/fuzz_support.h"
#include "tests/support/recording_kernel.h"

using tstest::Op;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tsfuzz::Options options(data, size);
  const uint8_t start = options.u8();
  const std::vector<uint8_t> file(options.rest(), options.rest() + options.rest_size());

  tstest::RecordingKernel kernel;
  kernel.add_file("in.ras", file);
  ProbeRequest request{};
  request.file = kernel.open_for_test("in.ras");
  kernel.seek(request.file, start, KRN_SEEK_SET);
  kernel.clear_calls();
  FileInfoRecord info;
  memset(&info, 0xC3, sizeof info);
  const FileInfoRecord before = info;
  request.file_info = &info;
  const int32_t result = fltInfo(&request);
  kernel.close_for_test(request.file);

  int32_t want = FLT_OK;
  if (file.size() < 30) want = FLT_ERR_READ;
  else if (memcmp(file.data(), sunras::kMagicBytes, sizeof sunras::kMagicBytes) != 0) want = FLT_ERR_FORMAT;
  FUZZ_CHECK(result == want, tsfuzz::have_want(result, want));
  FUZZ_CHECK(kernel.count(Op::Seek) == 1 && kernel.count(Op::Read) == 1, "one seek, one read");
  FUZZ_CHECK(kernel.calls().size() == 2, "no other service");
  FUZZ_CHECK(kernel.open_handles() == 0 && kernel.live_blocks() == 0 && kernel.misuse().empty());

  if (result != FLT_OK) {
    FUZZ_CHECK(memcmp(&info, &before, sizeof info) == 0, "record touched on failure");
    return 0;
  }
  // The low halves of the big-endian header words.
  auto low16 = [&](size_t word) { return uint32_t{file[word + 2]} << 8 | file[word + 3]; };
  const uint32_t width = low16(sunras::kWidthOffset);
  const uint32_t height = low16(sunras::kHeightOffset);
  const uint32_t depth = low16(sunras::kDepthOffset);
  const uint32_t type = low16(sunras::kTypeOffset);
  FUZZ_CHECK(info.format_id == FORMAT_ID_SUN_RASTER);
  FUZZ_CHECK(info.width == int32_t(width), tsfuzz::have_want(info.width, width));
  FUZZ_CHECK(info.height == int32_t(height), tsfuzz::have_want(info.height, height));
  FUZZ_CHECK(info.bits_per_pixel == int32_t(depth), tsfuzz::have_want(info.bits_per_pixel, depth));
  // Rows of whole 32-bit words; the product saturates where 32 bits cannot hold it.
  const uint64_t row = (uint64_t{width} * depth + 31) / 32 * 4;
  const uint64_t image = row * height;
  const uint32_t want_size = image > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(image);
  FUZZ_CHECK(info.image_size == want_size, tsfuzz::have_want(info.image_size, want_size));
  const char* name = type == sunras::RT_BYTE_ENCODED ? "Run Length"
                     : type == sunras::RT_FORMAT_TIFF ? "Embedded TIFF"
                     : type == sunras::RT_FORMAT_IFF  ? "Embedded IFF"
                                                      : "None";
  const size_t name_bytes = strlen(name) + 1;
  FUZZ_CHECK(memcmp(info.compression_name, name, name_bytes) == 0, "compression name");
  FUZZ_CHECK(memcmp(info.compression_name + name_bytes, before.compression_name + name_bytes,
                    sizeof info.compression_name - name_bytes) == 0,
             "bytes after the name's zero written");
  FUZZ_CHECK(info.deep_pixels == (depth > 8 ? 1 : 0));
  FUZZ_CHECK(memcmp(info.reserved_4, before.reserved_4, sizeof info.reserved_4) == 0 &&
                 memcmp(info.reserved_32, before.reserved_32, sizeof info.reserved_32) == 0,
             "host's bytes written");
  return 0;
}
