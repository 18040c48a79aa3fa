// SPDX-License-Identifier: MIT
// A file that changes while it is read: cut short, grown or replaced between
// two rows (the row handler does it, so the change falls at a fixed point of
// the read). The module would go on delivering rows from bytes the file no
// longer holds; the read fails instead, naming the file.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <functional>
#include <string>
#include <vector>

#include <tsraster/host.h>
#include <tsraster/sunras.h>
#include "tests/host/host_support.h"

namespace {

using tstest::Bytes;
using tstest::module_or_die;
using tstest::ScratchDir;
using tsras_samples::RasHeader;

constexpr uint32_t kWidth = 64, kHeight = 1200;

// 24-bit plain rows, or 8-bit byte-run rows of noise (few runs): both span
// many 64 KiB read buffers.
Bytes image(bool byte_run) {
  RasHeader h = tsras_samples::header(kWidth, kHeight, byte_run ? 8 : 24);
  if (byte_run) h.type = sunras::RT_BYTE_ENCODED;
  return tsras_samples::ras_bytes(h, tsras_samples::pattern_rows(h.depth, kWidth, kHeight));
}

struct Change {
  const char* name;
  // Done to `file` (of `size` bytes) in the handler of the first row.
  std::function<void(const std::string& file, size_t size)> apply;
  const char* words;  // what the message says after the file's name
};

const Change kChanges[] = {
    {"cut to its header and a row", [](const std::string& file, size_t) { ASSERT_EQ(truncate(file.c_str(), 32 + 200), 0); },
     "the file changed while it was read: SIZE bytes at the start, 232 at the end"},
    {"cut to nothing", [](const std::string& file, size_t) { ASSERT_EQ(truncate(file.c_str(), 0), 0); },
     "the file changed while it was read: SIZE bytes at the start, 0 at the end"},
    {"grown by 1000 bytes",
     [](const std::string& file, size_t size) { ASSERT_EQ(truncate(file.c_str(), static_cast<off_t>(size + 1000)), 0); },
     "the file changed while it was read: SIZE bytes at the start, SIZE+1000 at the end"},
    {"rewritten in place, same size",
     [](const std::string& file, size_t) {
       std::FILE* f = std::fopen(file.c_str(), "r+b");
       ASSERT_NE(f, nullptr);
       ASSERT_EQ(std::fseek(f, 1000, SEEK_SET), 0);
       ASSERT_EQ(std::fputc(0x77, f), 0x77);
       ASSERT_EQ(std::fclose(f), 0);
       // The clock may not have moved since the file was made: the write's
       // time is set apart, as a later write's would be.
       const struct timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
       ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
     },
     "the file changed while it was read: written to in place"},
    {"replaced by another file of the same size",
     [](const std::string& file, size_t size) {
       ASSERT_TRUE(tsras_samples::write_file(file + ".new", Bytes(size, 0x11)));
       ASSERT_EQ(rename((file + ".new").c_str(), file.c_str()), 0);
     },
     "the file changed while it was read: replaced by another file"},
};

std::string expected(const char* words, size_t size) {
  std::string out = words;
  const auto put = [&out](const std::string& from, const std::string& to) {
    const size_t at = out.find(from);
    if (at != std::string::npos) out.replace(at, from.size(), to);
  };
  put("SIZE+1000", std::to_string(size + 1000));
  put("SIZE", std::to_string(size));
  return out;
}

TEST(FileChange, ReadFailsNamingTheFile) {
  ScratchDir dir;
  const tsraster::Module module = module_or_die();
  for (bool byte_run : {false, true}) {
    const Bytes bytes = image(byte_run);
    for (const Change& change : kChanges) {
      for (bool pixels : {true, false}) {
        SCOPED_TRACE(std::string(byte_run ? "byte-run" : "plain") + ", " + change.name + ", " +
                     (pixels ? "read_rows" : "load"));
        const std::string file = dir / "changing.ras";
        ASSERT_TRUE(tsras_samples::write_file(file, bytes));
        uint32_t rows = 0;
        const auto first_row = [&] {
          if (rows++ == 0) change.apply(file, bytes.size());
        };
        tsraster::Status status;
        if (pixels) {
          tsraster::Result<tsraster::PixelInfo> read = module.read_rows(
              file, tsraster::ReadOptions(), [&](const tsraster::PixelInfo&, const uint8_t*, uint32_t) {
                first_row();
                return tsraster::Status();
              });
          if (!read.ok()) status = read.status();
        } else {
          tsraster::Result<tsraster::Image> loaded = module.load(file, [&](const tsraster::Image&, const tsraster::Row&) {
            first_row();
            return tsraster::Status();
          });
          if (!loaded.ok()) status = loaded.status();
        }
        EXPECT_EQ(status.code(), tsraster::kErrChanged) << status.message();
        EXPECT_EQ(status.message(), "'" + file + "': " + expected(change.words, bytes.size()));
        EXPECT_GE(rows, 1u);
      }
    }
  }
}

// The same file read again untouched is read whole: the check does not
// mistake a file for a changed one.
TEST(FileChange, UntouchedFileReads) {
  ScratchDir dir;
  const tsraster::Module module = module_or_die();
  for (bool byte_run : {false, true}) {
    SCOPED_TRACE(byte_run ? "byte-run" : "plain");
    const std::string file = dir / "still.ras";
    ASSERT_TRUE(tsras_samples::write_file(file, image(byte_run)));
    const tsraster::Result<tsraster::PixelImage> read = module.read(file, tsraster::ReadOptions());
    ASSERT_TRUE(read.ok()) << read.status().message();
    EXPECT_EQ(read->info.layout.height, kHeight);
  }
}

// A measure handed in that is not of the file as it is now (the file was
// cut after it was measured) is a change too.
TEST(FileChange, StaleMeasureIsAChange) {
  ScratchDir dir;
  const tsraster::Module module = module_or_die();
  const std::string file = dir / "stale.ras";
  const Bytes bytes = image(false);
  ASSERT_TRUE(tsras_samples::write_file(file, bytes));
  const tsraster::Result<tsraster::FileMeasure> measure = tsraster::measure_file(file);
  ASSERT_TRUE(measure.ok());
  ASSERT_EQ(truncate(file.c_str(), 32 + 200), 0);
  tsraster::ReadOptions options;
  options.measure = &measure.value();
  const tsraster::Result<tsraster::PixelImage> read = module.read(file, options);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.status().code(), tsraster::kErrChanged);
  EXPECT_EQ(read.status().message(), "'" + file + "': the file changed while it was read: " +
                                         std::to_string(bytes.size()) + " bytes at the start, 232 at the end");
}

}  // namespace
