// SPDX-License-Identifier: MIT
// What callers hand the host API is checked where it comes in: a bad field
// of a Layout, SaveImage, ReadOptions or WriteOptions, or a missing pixel
// buffer, row source or handler, is refused with kErrArgument and a message
// naming the field and its value, before any file is created.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <tsraster/host.h>
#include "tests/host/host_support.h"

namespace {

using tstest::Bytes;
using tstest::module_or_die;
using tstest::ScratchDir;
using tsraster::Status;
using tsraster::pixels::Kind;
using tsraster::pixels::Layout;

// The tables' layouts are 4 x 2 pixels.
Layout layout_of(Kind kind, uint32_t bits, size_t colors = 0) { return tstest::layout_of(kind, bits, 4, 2, colors); }

// How a row of the table calls the API: writes go to `file`.
enum class Call { Write, WriteRows, PlanWrite };

// One refused input. The message is compared whole, so rewording an error in the library means
// editing the matching row here.
struct Case {
  const char* name;
  Layout layout;
  tsraster::WriteOptions options;
  std::string message;
};

// Runs one table row through the chosen entry point and reduces the outcome to a Status, so one
// loop can check all three. For a 4 x 2 layout the buffer holds 4 * 2 * 8 + 8 = 72 bytes; the
// size_t cast comes first so the product is not computed in 32 bits.
Status call(const tsraster::Module& module, Call how, const std::string& file, const Case& c) {
  // Enough zero bytes for any layout of the table.
  const Bytes pixels(size_t{c.layout.width} * c.layout.height * 8 + 8, 0);
  switch (how) {
    case Call::Write: return module.write(file, c.layout, pixels.data(), c.options);
    case Call::WriteRows:
      // The source ignores the row number and points each row at the start of the same buffer.
      // That buffer is local to this function, so the pointer is good only until the call returns.
      return module.write_rows(file, c.layout, c.options, [&](uint32_t, const uint8_t** row) {
        *row = pixels.data();
        return Status();
      });
    // Planning takes neither the module nor the file, and its result is cut down to the status.
    case Call::PlanWrite: return tsraster::plan_write(c.layout, c.options).status();
  }
  // Each enumerator returns above; this line keeps any other value from running off the end of a
  // non-void function.
  return Status();
}

TEST(HostArguments, BadLayoutsAndWriteOptionsAreRefusedBeforeAFileIsCreated) {
  Layout bad_kind = layout_of(static_cast<Kind>(7), 8);
  // One more entry than the 256 an 8-bit index can select, so the limit is tested at its edge.
  Layout too_many = layout_of(Kind::Palette, 8, 257);
  Layout stray_palette = layout_of(Kind::Rgb, 8, 3);
  // No colors are passed here, and the expected message shows that the layout still counts as
  // having bounded indices.
  Layout empty_bounded = layout_of(Kind::Palette, 8);
  // Each row aims at one fault: the depth rows, for instance, use sound 8-bit layouts, so only the
  // depth can be refused.
  const Case cases[] = {
      {"bits 3 of grey", layout_of(Kind::Gray, 3), {}, "layout bits 3 is not a sample size of gray: use 1, 2, 4, 8 or 16"},
      {"bits 5 of a palette", layout_of(Kind::Palette, 5, 4), {},
       "layout bits 5 is not a sample size of palette: use 1, 2, 4 or 8"},
      {"bits 7 of a palette", layout_of(Kind::Palette, 7, 4), {},
       "layout bits 7 is not a sample size of palette: use 1, 2, 4 or 8"},
      {"bits 16 of a palette", layout_of(Kind::Palette, 16, 4), {},
       "layout bits 16 is not a sample size of palette: use 1, 2, 4 or 8"},
      {"bits 4 of RGB", layout_of(Kind::Rgb, 4), {}, "layout bits 4 is not a sample size of rgb: use 8 or 16"},
      {"bits 1 of grey with alpha", layout_of(Kind::GrayAlpha, 1), {},
       "layout bits 1 is not a sample size of gray-alpha: use 8 or 16"},
      {"bits 2 of RGBA", layout_of(Kind::Rgba, 2), {}, "layout bits 2 is not a sample size of rgba: use 8 or 16"},
      {"a kind past the enum", bad_kind, {}, "layout kind 7 is not a pixel kind: use palette, gray, gray-alpha, rgb or rgba"},
      {"a palette of 257", too_many, {}, "palette of 257 entries (at most 256)"},
      {"a palette on an RGB layout", stray_palette, {}, "layout palette of 3 entries is for the palette kind only, not rgb"},
      {"bounded indices with no palette", empty_bounded, {},
       "layout indices_bounded is set, but the palette is empty: no index is below 0"},
      {"a depth the format lacks", layout_of(Kind::Rgb, 8), tstest::depth(16), "depth 16 is not 1, 4, 8, 24 or 32"},
      {"a depth of 0", layout_of(Kind::Gray, 8), tstest::depth(0), "depth 0 is not 1, 4, 8, 24 or 32"},
      // These divided by zero or shifted past the word in the pixel layer.
      {"bits 0 of grey", layout_of(Kind::Gray, 0), {}, "layout bits 0 is not a sample size of gray: use 1, 2, 4, 8 or 16"},
      {"bits 0 of a palette", layout_of(Kind::Palette, 0, 1), {},
       "layout bits 0 is not a sample size of palette: use 1, 2, 4 or 8"},
      {"bits 12 of a palette", layout_of(Kind::Palette, 12, 4), {},
       "layout bits 12 is not a sample size of palette: use 1, 2, 4 or 8"},
      {"bits 32 of a palette", layout_of(Kind::Palette, 32, 4), {},
       "layout bits 32 is not a sample size of palette: use 1, 2, 4 or 8"},
  };
  ScratchDir dir;
  const tsraster::Module module = module_or_die();
  int n = 0;
  for (const Case& c : cases) {
    for (Call how : {Call::PlanWrite, Call::Write, Call::WriteRows}) {
      SCOPED_TRACE(std::string(c.name) + " (call " + std::to_string(static_cast<int>(how)) + ")");
      // The counter gives each call its own name, bad0.ras to bad50.ras for 17 rows by 3 calls, so
      // a file left by one call cannot fail the check of a later one.
      const std::string file = dir / ("bad" + std::to_string(n++) + ".ras");
      const Status status = call(module, how, file, c);
      EXPECT_EQ(status.code(), tsraster::kErrArgument) << status.message();
      EXPECT_EQ(status.message(), c.message);
      // This matters for the two writing calls; the planning call is never given the path.
      EXPECT_FALSE(tstest::exists(file)) << "a refused layout creates no file";
    }
  }
}

TEST(HostArguments, MissingBuffersSourcesAndHandlersAreRefused) {
  ScratchDir dir;
  const tsraster::Module module = module_or_die();
  const Layout rgb = layout_of(Kind::Rgb, 8);
  const std::string file = dir / "out.ras";
  // Wrapping each call in a std::function lets calls with different parameters share one table.
  // The lambdas capture by reference, so the module, layout and path must outlive the loop below.
  struct Refused {
    const char* name;
    std::function<Status()> run;
    std::string message;
  };
  const Refused cases[] = {
      {"write with no pixels", [&] { return module.write(file, rgb, nullptr, {}); },
       "write data is null for an image of 4 x 2 pixels"},
      {"write_rows with no source", [&] { return module.write_rows(file, rgb, {}, tsraster::PixelRowSource()); },
       "write_rows source is empty for an image of 4 x 2 pixels"},
      {"save with no producer",
       [&] {
         // The size is filled in so that the missing producer is the only fault, and the message
         // can quote 4 x 2.
         tsraster::SaveImage image;
         image.width = 4;
         image.height = 2;
         return module.save(file, image, tsraster::RowProducer());
       },
       "save producer is empty for an image of 4 x 2 pixels"},
      {"save of a negative width",
       [&] {
         // A usable producer is passed here, which leaves the width to be refused; -1 is the first
         // value below the allowed range.
         tsraster::SaveImage image;
         image.width = -1;
         return module.save(file, image, [](int32_t, uint8_t*, size_t) { return Status(); });
       },
       "width -1 does not fit a Sun Raster header (0 to 65535)"},
  };
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.name);
    const Status status = c.run();
    EXPECT_EQ(status.code(), tsraster::kErrArgument) << status.message();
    EXPECT_EQ(status.message(), c.message);
    EXPECT_FALSE(tstest::exists(file)) << "a refused call creates no file";
  }
}

TEST(HostArguments, BadReadOptionsAreRefused) {
  ScratchDir dir;
  const tsraster::Module module = module_or_die();
  const std::string file = dir / "in.ras";
  // A readable file must exist first, so that the refusals below come from the arguments and not
  // from a failed open. Eight bytes are exactly 4 x 2 gray samples of 8 bits; ASSERT stops the
  // test if this write fails.
  ASSERT_TRUE(module.write(file, layout_of(Kind::Gray, 8), Bytes(8, 0).data(), {}).ok());
  tsraster::ReadOptions options;
  options.format = static_cast<tsraster::PixelFormat>(9);
  Status status = module.read(file, options).status();
  EXPECT_EQ(status.code(), tsraster::kErrArgument) << status.message();
  EXPECT_EQ(status.message(), "read options format 9 is not a pixel format: use gray8, gray-alpha8, rgb8, rgba8 or index8");
  // Starting again from defaults clears the bad format, which could otherwise be reported in place
  // of pad_byte.
  options = tsraster::ReadOptions();
  options.pad_byte = static_cast<tsraster::PadByte>(3);
  status = module.read(file, options).status();
  EXPECT_EQ(status.code(), tsraster::kErrArgument) << status.message();
  EXPECT_EQ(status.message(), "read options pad_byte 3 is not a pad byte choice: use auto, alpha or drop");
  status = module.read_rows(file, {}, tsraster::PixelRowHandler()).status();
  EXPECT_EQ(status.code(), tsraster::kErrArgument) << status.message();
  EXPECT_EQ(status.message(), "read_rows handler is empty");
}

// What stays accepted: an image without pixels needs no buffer, and a palette
// longer than its indices reach is written with the entries they reach.
TEST(HostArguments, SoundEdgesStillWrite) {
  ScratchDir dir;
  const tsraster::Module module = module_or_die();
  Layout empty = layout_of(Kind::Rgb, 8);
  // The height stays 2, so a zero width alone makes the image empty and the null buffer
  // acceptable.
  empty.width = 0;
  EXPECT_TRUE(module.write(dir / "empty.ras", empty, nullptr, {}).ok());
  // One-bit indices reach only entries 0 and 1, so two of these four colors cannot be used.
  const Layout long_palette = layout_of(Kind::Palette, 1, 4);
  // Four 1-bit pixels fit in one byte per row, so two rows take two bytes. Either half of 0x5a
  // holds both zeros and ones, so both reachable entries are used.
  const Status status = module.write(dir / "long.ras", long_palette, Bytes(2, 0x5a).data(), {});
  ASSERT_TRUE(status.ok()) << status.message();
  const tsraster::Result<tsraster::PixelImage> back = module.read(dir / "long.ras", {});
  ASSERT_TRUE(back.ok()) << back.status().message();
  EXPECT_EQ(back->info.depth, 1);
  // Two entries come back out of four, because 1 bit gives 2 index values.
  EXPECT_EQ(back->info.layout.palette.size(), 2u);
}

}  // namespace
