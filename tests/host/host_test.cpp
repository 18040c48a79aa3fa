// SPDX-License-Identifier: MIT
// The host library over the real module: probe, load and save as values,
// failures as codes with messages, and callbacks that never let an exception
// reach the module.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <tsraster/host.h>
#include <tsraster/sunras.h>
#include "tests/host/host_support.h"

namespace {

using tstest::module_or_die;
using tstest::ScratchDir;
using tsras_samples::Bytes;
using tsras_samples::RasHeader;
using tsras_samples::header;

struct Loaded {
  tsraster::Status status;
  tsraster::Image image;
  std::vector<Bytes> rows;
};

Loaded load_all(const tsraster::Module& module, const std::string& file) {
  Loaded out;
  tsraster::Result<tsraster::Image> image = module.load(file, [&out](const tsraster::Image&, const tsraster::Row& row) {
    out.rows.emplace_back(row.data, row.data + row.size);
    return tsraster::Status();
  });
  if (image.ok()) out.image = image.value();
  else out.status = image.status();
  return out;
}

TEST(HostProbe, ReportsTheHeaderAndCompression) {
  ScratchDir dir;
  const tsraster::Module module = module_or_die();
  struct Case {
    const char* name;
    uint32_t width, height, depth, type;
    const char* compression;
    uint32_t image_size;
  };
  const Case cases[] = {
      {"plain 8-bit: rows rounded to 4 bytes", 5, 3, 8, 1, "None", 24},
      {"byte-run 24-bit", 3, 2, 24, 2, "Run Length", 24},
      {"RGB type reads as no compression", 1, 1, 32, 3, "None", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = dir / "probe.ras";
    ASSERT_TRUE(tsras_samples::write_file(
        file, tsras_samples::ras_bytes(header(c.width, c.height, c.depth, c.type),
                                       tsras_samples::pattern_rows(c.depth, c.width, c.height))));
    tsraster::Result<tsraster::FileInfo> info = module.probe(file);
    ASSERT_TRUE(info.ok()) << info.status().message();
    EXPECT_EQ(info->width, static_cast<int32_t>(c.width));
    EXPECT_EQ(info->height, static_cast<int32_t>(c.height));
    EXPECT_EQ(info->depth, static_cast<int32_t>(c.depth));
    EXPECT_EQ(info->compression, c.compression);
    EXPECT_EQ(info->image_size, c.image_size);
    EXPECT_EQ(info->deep_pixels, c.depth > 8);
  }
}

TEST(HostLoad, DeliversRowsWithPaletteAndOrders) {
  ScratchDir dir;
  const tsraster::Module module = module_or_die();
  struct Case {
    const char* name;
    uint32_t depth, type, map_type;
    std::vector<tsras_samples::Color> colormap;
    std::vector<tsraster::Rgb> want_palette;  // checked when not empty; else only its size
    size_t want_palette_size;
    int32_t want_color_order;
  };
  const Case cases[] = {
      {"1-bit without colormap: white then black", 1, 1, 0, {}, {{255, 255, 255}, {0, 0, 0}}, 2, BITMAP_COLOR_ORDER_BGR},
      {"8-bit without colormap: 256 greys", 8, 1, 0, {}, {}, 256, BITMAP_COLOR_ORDER_BGR},
      {"8-bit colormap of three", 8, 1, 1, {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}}, {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}}, 3,
       BITMAP_COLOR_ORDER_BGR},
      {"24-bit standard: B,G,R", 24, 1, 0, {}, {}, 0, BITMAP_COLOR_ORDER_BGR},
      {"24-bit RGB type: R,G,B", 24, 3, 0, {}, {}, 0, BITMAP_COLOR_ORDER_RGB},
      {"32-bit byte-run", 32, 2, 0, {}, {}, 0, BITMAP_COLOR_ORDER_BGR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RasHeader h = header(7, 4, c.depth, c.type);
    h.map_type = c.map_type;
    h.colormap = tsras_samples::colormap_planes(c.colormap);
    const std::vector<Bytes> rows = tsras_samples::pattern_rows(c.depth, 7, 4, c.colormap.empty() ? 0 : 3);
    const std::string file = dir / "load.ras";
    ASSERT_TRUE(tsras_samples::write_file(file, tsras_samples::ras_bytes(h, rows)));
    const Loaded loaded = load_all(module, file);
    ASSERT_TRUE(loaded.status.ok()) << loaded.status.message();
    EXPECT_EQ(loaded.rows, rows);
    EXPECT_EQ(loaded.image.palette.size(), c.want_palette_size);
    if (!c.want_palette.empty()) {
      EXPECT_EQ(loaded.image.palette, c.want_palette);
    }
    if (c.want_palette_size == 256) {
      EXPECT_EQ(loaded.image.palette[200], (tsraster::Rgb{200, 200, 200}));
    }
    EXPECT_EQ(loaded.image.color_order, c.want_color_order);
    EXPECT_EQ(loaded.image.row_order, BITMAP_ROW_ORDER_TOP_DOWN);
    EXPECT_EQ(loaded.image.row_bytes, tsras_samples::row_bytes(c.depth, 7));
  }
}

TEST(HostLoad, ImageWithoutRowsIsStillDescribed) {
  ScratchDir dir;
  const tsraster::Module module = module_or_die();
  const std::string file = dir / "empty.ras";
  ASSERT_TRUE(tsras_samples::write_file(file, tsras_samples::ras_bytes(header(9, 0, 1), {})));
  const Loaded loaded = load_all(module, file);
  ASSERT_TRUE(loaded.status.ok()) << loaded.status.message();
  EXPECT_TRUE(loaded.rows.empty());
  EXPECT_EQ(loaded.image.width, 9);
  EXPECT_EQ(loaded.image.palette.size(), 2u);
}

// Codes no reader here knows, which the module reads as plain rows without
// colormap: each is a note after every problem, which leaves the file sound
// and readable. Known codes, and files refused or not read at all, get none.
TEST(HostCheck, CodesReadByAssumptionAreNotes) {
  struct Case {
    const char* name;
    uint32_t type, map_type, depth;
    size_t map_bytes;
    size_t cut;  // bytes cut off the end
    std::vector<std::string> check;  // check_file's problems and notes, worded
  };
  const Case cases[] = {
      {"type 4 (TIFF)", 4, 0, 8, 0, 0, {"type 4 (TIFF): pixel data read as plain rows"}},
      {"type 5 (IFF)", 5, 0, 8, 0, 0, {"type 5 (IFF): pixel data read as plain rows"}},
      {"type 9", 9, 0, 8, 0, 0, {"unknown type 9: pixel data read as plain rows"}},
      {"map type 3 without bytes", 1, 3, 8, 0, 0, {"unknown map type 3: read as no colormap"}},
      {"type 65535 and map type 7 with 6 bytes", 65535, 7, 8, 6, 0,
       {"unknown type 65535: pixel data read as plain rows",
        "unknown map type 7: read as no colormap, its 6 bytes passed over"}},
      {"a note after the damage", 4, 0, 8, 0, 3,
       {"truncated pixel data: 1 of 2 rows missing", "type 4 (TIFF): pixel data read as plain rows"}},
      {"types 0 to 3 and map types 0 to 2 are known", 3, 2, 8, 6, 0, {}},
      {"a type past 16 bits is refused, not noted", 0x10004, 0, 8, 0, 0,
       {"type 65540 is more than the 65535 the Sun Raster module reads"}},
      {"a depth no row length has is not read, not noted", 4, 0, 16, 0, 0, {"unsupported depth 16"}},
  };
  ScratchDir dir;
  const tsraster::Module module = module_or_die();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tstest::RasterBuilder b;
    b.size(3, 2, c.depth).with_type(c.type).with_map(c.map_type, Bytes(c.map_bytes, 9)).with_data(Bytes(8, 0x41));
    Bytes bytes = b.bytes();
    bytes.resize(bytes.size() - c.cut);
    const std::string file = dir / "odd.ras";
    ASSERT_TRUE(tsras_samples::write_file(file, bytes));
    const tsraster::Result<std::vector<tsraster::Problem>> checked = tsraster::check_file(module, file);
    ASSERT_TRUE(checked.ok()) << checked.status().message();
    std::vector<std::string> texts;
    bool noted = false, sound = true;
    for (const tsraster::Problem& problem : checked.value()) {
      texts.push_back(tsraster::problem_text(problem));
      EXPECT_FALSE(problem.is_note() && problem.is_damage());
      EXPECT_TRUE(problem.is_note() || !noted) << "a problem after a note";
      noted = noted || problem.is_note();
      sound = sound && problem.is_note();
    }
    EXPECT_EQ(texts, c.check);
    const tsraster::Result<tsraster::FileMeasure> measure = tsraster::measure_file(file);
    ASSERT_TRUE(measure.ok());
    std::vector<std::string> measured;
    for (const tsraster::Problem& problem : measure->problems()) measured.push_back(tsraster::problem_text(problem));
    EXPECT_EQ(measured, c.check) << "check_file adds nothing to the structure's problems and notes here";
    if (sound) {
      tsraster::ReadOptions options;  // rows as stored
      const tsraster::Result<tsraster::PixelImage> image = module.read(file, options);
      ASSERT_TRUE(image.ok()) << image.status().message();
      EXPECT_EQ(image->data, Bytes(6, 0x41)) << "plain rows, the pad bytes dropped";
    }
  }
}

TEST(HostSave, WritesHeaderColormapAndZeroPad) {
  ScratchDir dir;
  const tsraster::Module module = module_or_die();
  tsraster::SaveImage image;
  image.width = 3;
  image.height = 2;
  image.depth = 8;
  image.palette = {{10, 20, 30}, {40, 50, 60}};
  const std::string file = dir / "saved.ras";
  std::vector<int32_t> asked;
  const tsraster::Status saved = module.save(file, image, [&asked](int32_t row, uint8_t* buffer, size_t size) {
    asked.push_back(row);
    for (size_t x = 0; x < size; ++x) buffer[x] = static_cast<uint8_t>((x + static_cast<size_t>(row)) % 2);
    buffer[size] = 0xEE;  // the pad byte: the library must clear it
    return tsraster::Status();
  });
  ASSERT_TRUE(saved.ok()) << saved.message();
  EXPECT_EQ(asked, (std::vector<int32_t>{0, 1}));
  const Bytes bytes = tsras_samples::read_file(file);
  const std::vector<uint32_t> words = tstest::ras_header(bytes);
  ASSERT_EQ(words.size(), 8u);
  EXPECT_EQ(words[0], sunras::RAS_MAGIC);
  EXPECT_EQ(words[1], 3u);
  EXPECT_EQ(words[2], 2u);
  EXPECT_EQ(words[3], 8u);
  EXPECT_EQ(words[4], 8u) << "ras_length: padded rows times height";
  EXPECT_EQ(words[6], 1u);
  EXPECT_EQ(words[7], 6u);
  const Bytes tail(bytes.begin() + 32, bytes.end());
  EXPECT_EQ(tail, (Bytes{10, 40, 20, 50, 30, 60, 0, 1, 0, 0, 1, 0, 1, 0}));
}

TEST(HostSave, OneBitWithoutPaletteHasNoColormap) {
  ScratchDir dir;
  const tsraster::Module module = module_or_die();
  tsraster::SaveImage image;
  image.width = 9;
  image.height = 1;
  image.depth = 1;
  const std::string file = dir / "mono.ras";
  ASSERT_TRUE(module.save(file, image, [](int32_t, uint8_t* buffer, size_t size) {
    for (size_t x = 0; x < size; ++x) buffer[x] = 0xA5;
    return tsraster::Status();
  }));
  const std::vector<uint32_t> words = tstest::ras_header(tsras_samples::read_file(file));
  ASSERT_EQ(words.size(), 8u);
  EXPECT_EQ(words[6], 0u) << "map type";
  EXPECT_EQ(words[7], 0u) << "map length";
  const Loaded loaded = load_all(module, file);
  ASSERT_TRUE(loaded.status.ok());
  EXPECT_EQ(loaded.image.palette, (std::vector<tsraster::Rgb>{{255, 255, 255}, {0, 0, 0}}));
}

// One code and one text for each kind of failure, and the file named in
// every message, whichever call meets it: probe, load or read.
TEST(HostErrors, EachFailureHasItsCodeAndMessage) {
  ScratchDir dir;
  const tsraster::Module module = module_or_die();
  const Bytes magic(std::begin(sunras::kMagicBytes), std::end(sunras::kMagicBytes));
  const auto magic_then = [&](size_t size) {
    Bytes b = tsras_samples::header_bytes(header(2, 2, 8), 4);
    b.resize(size);
    return b;
  };
  RasHeader mapped = header(2, 1, 8);
  mapped.map_type = sunras::RMT_EQUAL_RGB;
  mapped.colormap = Bytes(768, 7);
  Bytes cut_map = tsras_samples::ras_bytes(mapped, {Bytes(2)});
  cut_map.resize(32 + 100);
  Bytes cut_rows = tsras_samples::ras_bytes(header(2, 2, 8), {Bytes(2, 1), Bytes(2, 2)});
  cut_rows.resize(cut_rows.size() - 2);
  Bytes cut_runs = tsras_samples::ras_bytes(header(8, 4, 8, sunras::RT_BYTE_ENCODED), std::vector<Bytes>(4, Bytes(8, 3)));
  cut_runs.resize(32 + 3);  // the first row's run, and no more
  Bytes wide = tsras_samples::header_bytes(header(70000, 1, 8), 70000);
  wide.resize(32 + 70000, 0);
  const Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R', 0, 0, 0, 1, 0, 0, 0, 1,
                     8, 0, 0, 0, 0, 0x3A, 0x7E, 0x9B, 0x55};

  // The calls that meet each failure: probe reads 30 bytes; load goes on
  // through the module; read measures the file first.
  enum : unsigned { kProbe = 1, kLoad = 2, kRead = 4 };
  struct Case {
    const char* name;
    std::optional<Bytes> file;  // none: no file at all
    unsigned calls;
    int32_t code;
    const char* text;           // after "'FILE': "; none: the open's own words
  };
  const Case cases[] = {
      {"missing file", std::nullopt, kProbe | kLoad | kRead, FLT_ERR_OPEN, nullptr},
      {"empty file: nothing says it is Sun Raster", Bytes(), kProbe | kLoad | kRead, FLT_ERR_FORMAT, "not a Sun Raster file"},
      {"magic and 6 bytes: a header cut short", magic_then(10), kProbe | kLoad | kRead, FLT_ERR_READ,
       "header cut short: 10 of 32 bytes"},
      {"31 bytes: the probe passes, the load does not", magic_then(31), kLoad | kRead, FLT_ERR_READ,
       "header cut short: 31 of 32 bytes"},
      {"text", Bytes(64, 'x'), kProbe | kLoad | kRead, FLT_ERR_FORMAT, "not a Sun Raster file"},
      {"PNG", png, kProbe | kLoad | kRead, FLT_ERR_FORMAT, "not a Sun Raster file"},
      {"depth 16 passes the bitmap check, then is refused", tsras_samples::ras_bytes(header(2, 2, 16), {Bytes(4), Bytes(4)}),
       kLoad | kRead, FLT_ERR_BITS_PER_PIXEL, "unsupported depth 16"},
      {"depth 2 is refused first", tsras_samples::ras_bytes(header(4, 1, 2), {Bytes(1)}), kLoad | kRead,
       FLT_ERR_BITS_PER_PIXEL, "unsupported depth 2"},
      {"colormap cut by the end of the file", cut_map, kLoad | kRead, FLT_ERR_READ, "short colormap: 100 of 768 bytes"},
      {"rows cut", cut_rows, kRead, FLT_ERR_READ, "truncated pixel data: 1 of 2 rows missing"},
      {"byte-run data cut", cut_runs, kRead, FLT_ERR_READ, "byte-run data ends early: 3 of 4 rows missing"},
      {"width past 16 bits", wide, kRead, FLT_ERR_FORMAT, "width 70000 is more than the 65535 the Sun Raster module reads"},
  };
  for (const Case& c : cases) {
    const std::string file = dir / "case.ras";
    unlink(file.c_str());
    if (c.file) {
      ASSERT_TRUE(tsras_samples::write_file(file, *c.file));
    }
    const std::string message = c.text != nullptr ? "'" + file + "': " + c.text
                                                  : "cannot open '" + file + "': No such file or directory";
    for (unsigned call : {kProbe, kLoad, kRead}) {
      if ((c.calls & call) == 0) continue;
      SCOPED_TRACE(std::string(c.name) + (call == kProbe ? ", probe" : call == kLoad ? ", load" : ", read"));
      tsraster::Status status;
      if (call == kProbe) status = module.probe(file).status();
      else if (call == kLoad) status = load_all(module, file).status;
      else status = module.read(file, tsraster::ReadOptions()).status();
      EXPECT_EQ(status.code(), c.code);
      EXPECT_EQ(status.message(), message);
    }
  }

  const auto save = [&](const std::string& file, int32_t width, int32_t depth) {
    tsraster::SaveImage image;
    image.width = width;
    image.height = 1;
    image.depth = depth;
    return module.save(file, image, [](int32_t, uint8_t*, size_t) { return tsraster::Status(); });
  };
  const std::string nowhere = dir / "no/such/dir/out.ras";
  tsraster::Status status = save(nowhere, 4, 8);
  EXPECT_EQ(status.code(), FLT_ERR_CREATE);
  EXPECT_EQ(status.message(), "cannot create '" + nowhere + "': No such file or directory");
  status = save(dir / "d16.ras", 4, 16);
  EXPECT_EQ(status.code(), FLT_ERR_BITS_PER_PIXEL);
  EXPECT_EQ(status.message(), "'" + (dir / "d16.ras") + "': unsupported depth 16");
  EXPECT_FALSE(tstest::exists(dir / "d16.ras")) << "a refused depth creates no file";
  status = save(dir / "wide.ras", 70000, 8);
  EXPECT_EQ(status.code(), tsraster::kErrArgument);
  EXPECT_NE(status.message().find("width 70000"), std::string::npos) << status.message();
}

// Every code the module (filter.h) and the host (host.h) can return has its
// own text, none of them the generic one, and no other code has a text: a
// missing, misnumbered or doubled entry of the table fails here.
TEST(HostErrors, CodeTextTableNamesEveryCode) {
  const int32_t codes[] = {FLT_OK, FLT_FAILURE, FLT_ERR_NO_MEMORY, FLT_ERR_WRITE, FLT_ERR_READ, FLT_ERR_FORMAT,
                           FLT_ERR_OPEN, FLT_ERR_CREATE, FLT_ERR_BITS_PER_PIXEL, tsraster::kErrModule,
                           tsraster::kErrArgument, tsraster::kErrHandler, tsraster::kErrSystem, tsraster::kErrChanged};
  const std::string generic = "unknown result code";
  std::map<std::string, int32_t> seen;
  for (int32_t code : codes) {
    SCOPED_TRACE("code " + std::to_string(code));
    const std::string text = tsraster::result_text(code);
    EXPECT_NE(text, generic);
    EXPECT_FALSE(text.empty());
    const auto [at, fresh] = seen.emplace(text, code);
    EXPECT_TRUE(fresh) << "'" << text << "' is also the text of code " << at->second;
  }
  for (int32_t code = -1100; code <= 100; ++code) {
    if (std::find(std::begin(codes), std::end(codes), code) != std::end(codes)) continue;
    EXPECT_EQ(tsraster::result_text(code), generic) << "code " << code << " is no result code but has a text";
  }
  EXPECT_STREQ(tsraster::result_text(FLT_ERR_FORMAT), "not a Sun Raster file");
  EXPECT_STREQ(tsraster::result_text(12345), "unknown result code");
}

TEST(HostCallbacks, HandlerFailureStopsTheLoadWithItsStatus) {
  ScratchDir dir;
  const tsraster::Module module = module_or_die();
  const std::string file = dir / "rows.ras";
  ASSERT_TRUE(tsras_samples::write_file(file, tsras_samples::ras_bytes(header(4, 5, 8), tsras_samples::pattern_rows(8, 4, 5))));
  int calls = 0;
  tsraster::Result<tsraster::Image> loaded = module.load(file, [&calls](const tsraster::Image&, const tsraster::Row& row) {
    ++calls;
    return row.index == 1 ? tsraster::Status(42, "stop here") : tsraster::Status();
  });
  EXPECT_EQ(loaded.status().code(), 42);
  EXPECT_EQ(loaded.status().message(), "stop here");
  EXPECT_EQ(calls, 2);
}

TEST(HostCallbacks, ExceptionsBecomeResultCodes) {
  ScratchDir dir;
  const tsraster::Module module = module_or_die();
  const std::string file = dir / "rows.ras";
  ASSERT_TRUE(tsras_samples::write_file(file, tsras_samples::ras_bytes(header(4, 3, 8), tsras_samples::pattern_rows(8, 4, 3))));
  tsraster::Result<tsraster::Image> loaded = module.load(file, [](const tsraster::Image&, const tsraster::Row&) -> tsraster::Status {
    throw std::runtime_error("handler broke");
  });
  EXPECT_EQ(loaded.status().code(), tsraster::kErrHandler);
  EXPECT_NE(loaded.status().message().find("handler broke"), std::string::npos) << loaded.status().message();

  tsraster::SaveImage image;
  image.width = 4;
  image.height = 3;
  tsraster::Status saved = module.save(dir / "out.ras", image, [](int32_t row, uint8_t*, size_t) -> tsraster::Status {
    if (row == 1) throw 7;
    return tsraster::Status();
  });
  EXPECT_EQ(saved.code(), tsraster::kErrHandler);
  saved = module.save(dir / "out.ras", image, [](int32_t row, uint8_t*, size_t) {
    return row == 2 ? tsraster::Status(FLT_ERR_READ, "source ended") : tsraster::Status();
  });
  EXPECT_EQ(saved.code(), FLT_ERR_READ);
  EXPECT_EQ(saved.message(), "source ended");
}

// Every entry point that runs the caller's code (a row handler, producer or
// source) on every path there is to it: whatever that code throws, the call
// returns kErrHandler and nothing leaves the library.
TEST(HostCallbacks, NoExceptionLeavesAnyEntryPoint) {
  ScratchDir dir;
  const tsraster::Module module = module_or_die();
  const std::string plain = dir / "plain.ras", short_map = dir / "short-map.ras";
  ASSERT_TRUE(tsras_samples::write_file(plain, tsras_samples::ras_bytes(header(4, 3, 8), tsras_samples::pattern_rows(8, 4, 3))));
  RasHeader mapped = header(7, 2, 8);
  mapped.map_type = sunras::RMT_EQUAL_RGB;
  mapped.colormap = tsras_samples::colormap_planes(std::vector<tsras_samples::Color>(256));
  Bytes cut = tsras_samples::ras_bytes(mapped, {Bytes(7, 1), Bytes(7, 2)});
  cut.resize(32 + 10);
  ASSERT_TRUE(tsras_samples::write_file(short_map, cut));
  tsraster::pixels::Layout grey;
  grey.width = 4;
  grey.height = 3;
  grey.kind = tsraster::pixels::Kind::Gray;
  const Bytes grey_row(4, 0x40);

  enum class Throws { Int, RuntimeError };
  struct Case {
    const char* name;
    Throws what;
    // The call, its caller's code throwing `thrown` at row 1.
    std::function<tsraster::Status(const std::function<void()>& thrown)> call;
  };
  const auto read_rows = [&](const std::string& file, bool allow_truncated) {
    return [&module, file, allow_truncated](const std::function<void()>& thrown) {
      tsraster::ReadOptions options;
      options.allow_truncated = allow_truncated;
      return module.read_rows(file, options, [&](const tsraster::PixelInfo&, const uint8_t*, uint32_t y) {
        if (y == 1) thrown();
        return tsraster::Status();
      }).status();
    };
  };
  const auto write_rows = [&](bool byte_run) {
    return [&, byte_run](const std::function<void()>& thrown) {
      tsraster::WriteOptions options;
      options.byte_run = byte_run;
      return module.write_rows(dir / "out.ras", grey, options, [&](uint32_t y, const uint8_t** row) {
        if (y == 1) thrown();
        *row = grey_row.data();
        return tsraster::Status();
      });
    };
  };
  const auto load = [&](const std::function<void()>& thrown) {
    return module.load(plain, [&](const tsraster::Image&, const tsraster::Row& row) {
      if (row.index == 1) thrown();
      return tsraster::Status();
    }).status();
  };
  const auto save = [&](const std::function<void()>& thrown) {
    tsraster::SaveImage image;
    image.width = 4;
    image.height = 3;
    return module.save(dir / "out.ras", image, [&](int32_t row, uint8_t*, size_t) {
      if (row == 1) thrown();
      return tsraster::Status();
    });
  };
  const Case cases[] = {
      {"load, handler throws 9", Throws::Int, load},
      {"save, producer throws 9", Throws::Int, save},
      {"read_rows, handler throws 9", Throws::Int, read_rows(plain, false)},
      {"read_rows of a cut colormap, allow_truncated, handler throws 9", Throws::Int, read_rows(short_map, true)},
      {"read_rows of a cut colormap, allow_truncated, handler throws runtime_error", Throws::RuntimeError,
       read_rows(short_map, true)},
      {"write_rows plain, source throws 9", Throws::Int, write_rows(false)},
      {"write_rows byte_run, source throws 9", Throws::Int, write_rows(true)},
      {"write_rows byte_run, source throws runtime_error", Throws::RuntimeError, write_rows(true)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::function<void()> thrown = [&c] {
      if (c.what == Throws::Int) throw 9;
      throw std::runtime_error("source broke");
    };
    try {
      const tsraster::Status status = c.call(thrown);
      EXPECT_EQ(status.code(), tsraster::kErrHandler) << status.message();
      if (c.what == Throws::Int) EXPECT_FALSE(status.message().empty());
      else EXPECT_NE(status.message().find("source broke"), std::string::npos) << status.message();
    } catch (...) {
      ADD_FAILURE() << "an exception left the library";
    }
  }
}

// A moved-from Module holds no library: every call fails with kErrModule and
// says so, and its path is empty. The module it moved into works.
TEST(HostModule, MovedFromModuleFailsEveryCall) {
  ScratchDir dir;
  const std::string file = dir / "in.ras";
  ASSERT_TRUE(tsras_samples::write_file(file, tsras_samples::ras_bytes(header(4, 3, 8), tsras_samples::pattern_rows(8, 4, 3))));
  tsraster::Module moved = module_or_die();
  const tsraster::Module taker = std::move(moved);
  const tsraster::Module& module = moved;  // NOLINT(bugprone-use-after-move): what this test is about
  tsraster::pixels::Layout grey;
  grey.width = 4;
  grey.height = 3;
  grey.kind = tsraster::pixels::Kind::Gray;
  const Bytes pixels(4 * 3, 0x40);
  int calls = 0;  // of the caller's code, which none of the calls may reach
  const tsraster::RowHandler count_rows = [&calls](const tsraster::Image&, const tsraster::Row&) {
    ++calls;
    return tsraster::Status();
  };
  const tsraster::PixelRowHandler count_pixel_rows = [&calls](const tsraster::PixelInfo&, const uint8_t*, uint32_t) {
    ++calls;
    return tsraster::Status();
  };
  const tsraster::PixelRowSource source = [&](uint32_t y, const uint8_t** row) {
    ++calls;
    *row = pixels.data() + size_t{y} * 4;
    return tsraster::Status();
  };
  tsraster::WriteOptions byte_run;
  byte_run.byte_run = true;
  struct Case {
    const char* name;
    std::function<tsraster::Status()> call;
  };
  const Case cases[] = {
      {"probe", [&] { return module.probe(file).status(); }},
      {"load", [&] { return module.load(file, count_rows).status(); }},
      {"save",
       [&] {
         tsraster::SaveImage image;
         image.width = 4;
         image.height = 3;
         return module.save(dir / "out.ras", image, [&calls](int32_t, uint8_t*, size_t) {
           ++calls;
           return tsraster::Status();
         });
       }},
      {"read_rows", [&] { return module.read_rows(file, {}, count_pixel_rows).status(); }},
      {"read", [&] { return module.read(file, {}).status(); }},
      {"write_rows", [&] { return module.write_rows(dir / "out.ras", grey, {}, source); }},
      {"write_rows, byte_run", [&] { return module.write_rows(dir / "out.ras", grey, byte_run, source); }},
      {"write", [&] { return module.write(dir / "out.ras", grey, pixels.data(), {}); }},
      {"write, byte_run", [&] { return module.write(dir / "out.ras", grey, pixels.data(), byte_run); }},
      {"check_file", [&] { return tsraster::check_file(module, file).status(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const tsraster::Status status = c.call();
    EXPECT_EQ(status.code(), tsraster::kErrModule);
    EXPECT_EQ(status.message(), "the module was moved from");
    EXPECT_EQ(calls, 0) << "the caller's code ran";
    EXPECT_FALSE(tstest::exists(dir / "out.ras")) << "a file was written";
  }
  EXPECT_EQ(module.path(), "");
  EXPECT_FALSE(taker.path().empty());
  EXPECT_TRUE(taker.read(file, {}).ok()) << "the module moved into works";
}

TEST(HostModule, FailsToLoadWithTheReason) {
  tsraster::Result<tsraster::Module> none = tsraster::Module::open("/nonexistent/libtsraster.so");
  EXPECT_EQ(none.status().code(), tsraster::kErrModule);
  EXPECT_NE(none.status().message().find("/nonexistent/libtsraster.so"), std::string::npos);

  // libtskernel loads, but has no filter entry points.
  const tsraster::Module module = module_or_die();
  std::string kernel = module.path();
  kernel.replace(kernel.rfind("libtsraster.so"), std::string("libtsraster.so").size(), "libtskernel.so");
  tsraster::Result<tsraster::Module> wrong = tsraster::Module::open(kernel);
  EXPECT_EQ(wrong.status().code(), tsraster::kErrModule);
  EXPECT_NE(wrong.status().message().find("lacks"), std::string::npos) << wrong.status().message();
}

// Sets an environment variable for its scope and puts back what was there.
class ScopedEnv {
 public:
  explicit ScopedEnv(const char* name) : name_(name) {
    if (const char* value = getenv(name)) saved_ = value;
    unsetenv(name);
  }
  ~ScopedEnv() {
    if (saved_) setenv(name_, saved_->c_str(), 1);
    else unsetenv(name_);
  }
  void set(const std::string& value) const { setenv(name_, value.c_str(), 1); }
  void clear() const { unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

TEST(HostModule, EnvironmentNamesTheModule) {
  const ScopedEnv env("TSRAS_MODULE");
  const std::string beside = tsraster::Module::default_path();
  const std::string directory = beside.substr(0, beside.rfind('/'));
  env.set(directory);
  EXPECT_EQ(tsraster::Module::default_path(), directory + "/libtsraster.so") << "a directory names the module in it";
  EXPECT_TRUE(tsraster::Module::open().ok());
  env.set("/nonexistent/module.so");
  EXPECT_EQ(tsraster::Module::open().status().code(), tsraster::kErrModule) << "no silent fallback";
  env.clear();
  EXPECT_EQ(tsraster::Module::default_path(), beside);
}

TEST(HostModule, OneModuleServesManyThreads) {
  ScratchDir dir;
  const tsraster::Module module = module_or_die();
  constexpr int kThreads = 8;
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string file = dir / ("t" + std::to_string(t) + ".ras");
      const uint32_t width = 101 + static_cast<uint32_t>(t);
      const std::vector<Bytes> rows = tsras_samples::pattern_rows(24, width, 64);
      tsraster::SaveImage image;
      image.width = static_cast<int32_t>(width);
      image.height = 64;
      image.depth = 24;
      tsraster::Status saved = module.save(file, image, [&rows](int32_t row, uint8_t* buffer, size_t size) {
        std::copy(rows[static_cast<size_t>(row)].begin(), rows[static_cast<size_t>(row)].begin() + static_cast<long>(size), buffer);
        return tsraster::Status();
      });
      if (!saved.ok()) {
        failures[static_cast<size_t>(t)] = saved.message();
        return;
      }
      const Loaded loaded = load_all(module, file);
      if (!loaded.status.ok()) failures[static_cast<size_t>(t)] = loaded.status.message();
      else if (loaded.rows != rows) failures[static_cast<size_t>(t)] = "rows differ";
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[static_cast<size_t>(t)], "") << "thread " << t;
}

}  // namespace
