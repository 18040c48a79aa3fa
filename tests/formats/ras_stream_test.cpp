// SPDX-License-Identifier: MIT
// The Sun Raster source a save pulls its rows from (a load on its own
// thread): a load that fails after its last row, as it does when the file
// changed while it was read, fails the source too, at its last row.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>

#include <tsraster/host.h>
#include "formats/ras_io.h"
#include "tests/support/samples.h"
#include "tests/support/temp_dir.h"

namespace {

TEST(RasStream, FileCutWhileReadFailsTheLastRow) {
  constexpr uint32_t kWidth = 64, kHeight = 1200;  // many more rows than the ring holds
  tstest::TempDir dir;
  const std::string file = dir / "cut.ras";
  ASSERT_TRUE(tsras_samples::write_file(
      file, tsras_samples::ras_bytes(tsras_samples::header(kWidth, kHeight, 24),
                                     tsras_samples::pattern_rows(24, kWidth, kHeight))));
  const tsraster::Result<tsraster::Module> module = tsraster::Module::open();
  ASSERT_TRUE(module.ok()) << module.status().message();
  tsraster::Result<std::unique_ptr<tsras_tool::Source>> source =
      tsras_tool::open_ras_stream(module.value(), file, tsras_tool::ConvertOptions());
  ASSERT_TRUE(source.ok()) << source.status().message();
  tsras_tool::Status status;
  uint32_t y = 0;
  for (; y < kHeight && status.ok(); ++y) {
    const uint8_t* row = nullptr;
    status = source.value()->next_row(&row);
    // The load is held up by the ring: it is still reading when the file is cut.
    if (y == 0) {
      ASSERT_EQ(truncate(file.c_str(), 32 + 192), 0);
    }
  }
  EXPECT_EQ(status.code(), tsraster::kErrChanged) << status.message();
  EXPECT_EQ(y, kHeight) << "every row before the last is handed out";
}

}  // namespace
