// SPDX-License-Identifier: MIT
// tsras against inputs and outputs that are not what it expects: directories,
// unreadable, empty and missing inputs; outputs to a full device, a missing
// directory and a closed pipe; PNG and netpbm files that claim enormous sizes.
// Each must fail with status 1 and a message naming the file, leave nothing
// behind, and take no more memory than a small image would.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/child_runner.h"
#include "tests/support/hostile_inputs.h"
#include "tests/support/sanitized.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

using tstest::kSanitized;
using tstest::Launch;
using tstest::Outcome;
using tstest::run_tsras;

// A tool that allocates no image-sized buffer stays well below this; the
// sanitizers' own bookkeeping raises the floor.
constexpr long kSmallPeakKiB = kSanitized ? 256 * 1024 : 64 * 1024;

using Bytes = std::vector<uint8_t>;

// A scratch directory that an unprivileged child can read too.
class Scratch : public tstest::TempDir {
 public:
  Scratch() : TempDir("tsras-hostile") { chmod(path().c_str(), 0755); }
  // Everything in the directory but the files the test made.
  std::vector<std::string> extra(const std::vector<std::string>& made) const {
    std::vector<std::string> out;
    for (const std::string& name : entries()) {
      if (std::find(made.begin(), made.end(), name) == made.end()) out.push_back(name);
    }
    return out;
  }
};

void write_file(const std::string& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// ---- Files ----------------------------------------------------------------------------

// A netpbm image the tool reads without trouble.
Bytes small_ppm() {
  const std::string head = "P6\n4 3\n255\n";
  Bytes out(head.begin(), head.end());
  for (int i = 0; i < 4 * 3 * 3; ++i) out.push_back(uint8_t(i * 7));
  return out;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// ---- Inputs ------------------------------------------------------------------------------

struct InputCase {
  const char* name;               // what a wrong answer would mean
  std::vector<std::string> args;  // {in}: the bad input, {out}: a file in the output directory
  const char* message;
};

TEST(ToolHostile, InputsThatAreNotReadableImages) {
  Scratch scratch;
  fs::create_directory(scratch / "a-directory.ras");
  fs::create_directory(scratch / "out");
  write_file(scratch / "empty.ras", {});
  const InputCase cases[] = {
      {"convert of a directory must not read it as an empty file", {"convert", "{dir}", "{out}.png"}, "Is a directory"},
      {"info of a directory", {"info", "{dir}"}, "Is a directory"},
      {"check of a directory", {"check", "{dir}"}, "Is a directory"},
      {"convert of an empty file: no format", {"convert", "{empty}", "{out}.png"}, "not a Sun Raster, PNG or netpbm file"},
      {"info of an empty file", {"info", "{empty}"}, "not a Sun Raster file"},
      {"check of an empty file", {"check", "{empty}"}, "not a Sun Raster file"},
      {"convert of a missing file", {"convert", "{missing}", "{out}.png"}, "No such file or directory"},
      {"info of a missing file", {"info", "{missing}"}, "No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Launch launch;
    std::string input;
    for (std::string a : c.args) {
      if (a == "{dir}") a = input = scratch / "a-directory.ras";
      else if (a == "{empty}") a = input = scratch / "empty.ras";
      else if (a == "{missing}") a = input = scratch / "missing.ras";
      else if (a == "{out}.png") a = scratch / "out/result.png";
      launch.args.push_back(a);
    }
    const Outcome run = run_tsras(launch);
    EXPECT_EQ(run.status, 1) << run.describe();
    // Errors go to stderr; check reports a file's problems on stdout.
    const std::string said = run.err + run.out;
    EXPECT_TRUE(contains(said, input + ": ")) << "the message must name the input: " << said;
    EXPECT_TRUE(contains(said, c.message)) << said;
    EXPECT_TRUE(fs::is_empty(scratch / "out")) << "a failed conversion left a file";
  }
}

// A file its reader may not open. Root reads anything, so the tool then runs
// as an unprivileged user.
TEST(ToolHostile, UnreadableInput) {
  Scratch scratch;
  write_file(scratch / "locked.ppm", small_ppm());
  chmod((scratch / "locked.ppm").c_str(), 0);
  fs::create_directory(scratch / "out");
  chmod((scratch / "out").c_str(), 0777);
  Launch launch;
  launch.args = {"convert", scratch / "locked.ppm", scratch / "out/result.ras"};
  launch.unprivileged = geteuid() == 0;
  const Outcome run = run_tsras(launch);
  EXPECT_EQ(run.status, 1) << run.describe();
  EXPECT_TRUE(contains(run.err, "Permission denied")) << run.err;
  EXPECT_TRUE(fs::is_empty(scratch / "out"));
}

// ---- Outputs --------------------------------------------------------------------------------

TEST(ToolHostile, OutputIntoAMissingDirectory) {
  Scratch scratch;
  write_file(scratch / "in.ppm", small_ppm());
  Launch launch;
  launch.args = {"convert", scratch / "in.ppm", scratch / "no/such/dir/out.ras"};
  const Outcome run = run_tsras(launch);
  EXPECT_EQ(run.status, 1) << run.describe();
  EXPECT_TRUE(contains(run.err, "No such file or directory")) << run.err;
  EXPECT_FALSE(fs::exists(scratch / "no")) << "directories made for the output";
}

// Standard output on a full device: a report that cannot be written is a
// failure, not a success with nothing shown.
TEST(ToolHostile, StandardOutputOnAFullDevice) {
  Scratch scratch;
  write_file(scratch / "in.ppm", small_ppm());
  ASSERT_EQ(run_tsras({{"convert", scratch / "in.ppm", scratch / "a.ras"}}).status, 0);
  const int full = open("/dev/full", O_WRONLY);
  if (full < 0) GTEST_SKIP() << "no /dev/full";
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"info's report", {"info", scratch / "a.ras"}},
      {"info's JSON", {"info", "--json", scratch / "a.ras"}},
      {"check's report", {"check", scratch / "a.ras"}},
      {"the help text", {"--help"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " written to /dev/full must fail");
    Launch launch;
    launch.args = c.args;
    launch.stdout_fd = full;
    const Outcome run = run_tsras(launch);
    EXPECT_EQ(run.status, 1) << run.describe();
    EXPECT_TRUE(contains(run.err, "cannot write")) << run.err;
  }
  close(full);
}

// A converted file whose OUTPUT is a device that is always full: the write
// fails with ENOSPC, and the device stays what it was. The test makes its
// own node (the numbers of /dev/full) so that a tool that replaces its
// target cannot damage the real one; without the right to make nodes it is
// skipped.
TEST(ToolHostile, ConvertOntoAFullDevice) {
  Scratch scratch;
  write_file(scratch / "in.ppm", small_ppm());
  const std::string device = scratch / "full";
  if (mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 7)) != 0) GTEST_SKIP() << "cannot make a device node here";
  Launch launch;
  launch.args = {"convert", "--to", "ras", scratch / "in.ppm", device};
  const Outcome run = run_tsras(launch);
  struct stat st{};
  ASSERT_EQ(stat(device.c_str(), &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode)) << "the device was replaced by a regular file";
  EXPECT_EQ(run.status, 1) << run.describe();
  EXPECT_TRUE(contains(run.err, "No space left on device")) << run.err;
  EXPECT_EQ(scratch.extra({"in.ppm", "full"}), std::vector<std::string>{}) << "temporary files left behind";
}

// Standard output is a pipe nobody reads. With SIGPIPE at its default the
// tool dies of it, as command-line tools do; with SIGPIPE ignored it must
// see the write fail and say so. Either way it must not hang or crash.
TEST(ToolHostile, StandardOutputIsAClosedPipe) {
  Scratch scratch;
  write_file(scratch / "in.ppm", small_ppm());
  ASSERT_EQ(run_tsras({{"convert", scratch / "in.ppm", scratch / "a.ras"}}).status, 0);
  std::vector<std::string> many = {"info", "--json"};
  for (int i = 0; i < 200; ++i) many.push_back(scratch / "a.ras");
  for (bool ignore : {false, true}) {
    SCOPED_TRACE(ignore ? "SIGPIPE ignored: a write error, status 1" : "SIGPIPE default: killed by it");
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    close(ends[0]);
    Launch launch;
    launch.args = many;
    launch.stdout_fd = ends[1];
    launch.ignore_sigpipe = ignore;
    const Outcome run = run_tsras(launch);
    close(ends[1]);
    if (ignore) {
      EXPECT_EQ(run.status, 1) << run.describe();
      EXPECT_TRUE(contains(run.err, "cannot write")) << run.err;
    } else {
      EXPECT_TRUE(run.status == 128 + SIGPIPE || run.status == 1) << run.describe();
    }
  }
}

// $TMPDIR for the tests of one scope, and back to what it was after.
class TemporaryDirectory {
 public:
  explicit TemporaryDirectory(const std::string& path) {
    if (const char* old = getenv("TMPDIR")) old_ = old;
    had_ = getenv("TMPDIR") != nullptr;
    setenv("TMPDIR", path.c_str(), 1);
  }
  ~TemporaryDirectory() {
    if (had_) setenv("TMPDIR", old_.c_str(), 1);
    else unsetenv("TMPDIR");
  }

 private:
  std::string old_;
  bool had_ = false;
};

// A small tmpfs at `path`, in a mount namespace of this process's own, so
// that nothing else sees it and it goes with the process; false where the
// process may not make one.
bool mount_small_tmpfs(const std::string& path) {
  static const bool own_namespace =
      unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  return own_namespace && mount("tmpfs", path.c_str(), "tmpfs", 0, "size=64k") == 0;
}

// Output that waits in a temporary file in $TMPDIR (Sun Raster for standard
// output, and anything for standard output that is a regular file) fails
// there when $TMPDIR is full: the message names that directory, not '-'.
TEST(ToolHostile, FullTemporaryDirectoryIsNamed) {
  Scratch scratch;
  const std::string head = "P6\n256 256\n255\n";
  Bytes ppm(head.begin(), head.end());
  ppm.resize(head.size() + 256 * 256 * 3, 0x33);
  write_file(scratch / "in.ppm", ppm);
  const std::string full = scratch / "full";
  fs::create_directory(full);
  struct Fill {
    const char* name;
    bool tmpfs;  // or a file size limit below what the temporary file needs
  };
  for (const Fill fill : {Fill{"a 64 KiB tmpfs", true}, Fill{"a file size limit of 64 KiB", false}}) {
    SCOPED_TRACE(fill.name);
    if (fill.tmpfs && !mount_small_tmpfs(full)) {
      std::printf("no tmpfs could be mounted here; the file size limit stands in for it\n");
      continue;
    }
    const TemporaryDirectory tmpdir(full);
    const std::string why = fill.tmpfs ? "No space left on device" : "File too large";
    for (const char* to : {"ras", "ppm"}) {
      SCOPED_TRACE(std::string("--to ") + to + (to == std::string("ras") ? " to a pipe" : " to a regular file"));
      int ends[2] = {-1, -1};
      Launch launch;
      launch.args = {"convert", "--to", to, scratch / "in.ppm", "-"};
      if (to == std::string("ras")) {
        // Nothing reaches the pipe before the conversion ends: it needs no reader.
        ASSERT_EQ(pipe(ends), 0);
        launch.stdout_fd = ends[1];
      }
      if (!fill.tmpfs) {
        launch.file_size_limit = 64 * 1024;
        launch.ignore_sigxfsz = true;
      }
      const Outcome run = run_tsras(launch);
      if (ends[0] >= 0) {
        close(ends[0]);
        close(ends[1]);
      }
      EXPECT_EQ(run.status, 1) << run.describe();
      EXPECT_EQ(run.err, "tsras: " + (scratch / "in.ppm") + ": cannot write the temporary file in '" + full + "/': " +
                             why + "; nothing was written to standard output\n");
      EXPECT_TRUE(run.out.empty()) << run.out.size() << " bytes on standard output";
    }
    if (fill.tmpfs) {
      EXPECT_TRUE(fs::is_empty(full)) << "a temporary file left behind";
      umount2(full.c_str(), MNT_DETACH);
    }
  }
}

// ---- Enormous claims --------------------------------------------------------------------------

struct ClaimCase {
  const char* name;
  uint32_t width, height;
  uint8_t color_type;  // 0 grey, 6 RGBA
  bool interlaced;
  const char* to;
  const char* message;  // nullptr: any message naming the file
  // Only under an address-space limit: a tool that takes what this claims
  // would take the machine's memory. Sanitized builds cannot have the limit.
  bool needs_limit = false;
};

// PNGs of a few dozen bytes whose headers claim up to 10^12 pixels. The
// tool must refuse them with status 1 and a message naming the file, before
// it allocates anything of the claimed size: its peak memory stays that of
// a small image. A claim beyond what Sun Raster can hold is refused by name.
TEST(ToolHostile, PngClaimingEnormousDimensions) {
  const ClaimCase cases[] = {
      {"10^6 x 10^6 RGBA into Sun Raster: too wide for its header", 1000000, 1000000, 6, false, "ras",
       "width 1000000 does not fit a Sun Raster header"},
      {"65536 x 1 into Sun Raster: one pixel too wide", 65536, 1, 6, false, "ras", "width 65536 does not fit"},
      {"1 x 10^6 grey into Sun Raster: too tall", 1, 1000000, 0, false, "ras", "height 1000000 does not fit"},
      {"10^6 x 10^6 RGBA into PPM: rows stream, the data runs out", 1000000, 1000000, 6, false, "ppm", nullptr},
      {"60000 x 60000 RGBA into Sun Raster: 14 GB claimed, data missing", 60000, 60000, 6, false, "ras", nullptr},
      {"2^31-1 square: refused by the PNG reader", 0x7FFFFFFF, 0x7FFFFFFF, 6, false, "ras", nullptr},
      {"interlaced 12000 x 12000 RGBA (576 MB claimed) into Sun Raster", 12000, 12000, 6, true, "ras", nullptr},
      {"interlaced 12000 x 12000 RGBA into PPM", 12000, 12000, 6, true, "ppm", nullptr},
      {"interlaced 60000 x 60000 RGBA (14 GB claimed) into PPM", 60000, 60000, 6, true, "ppm", nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_limit && kSanitized) continue;
    Scratch scratch;
    const std::string input = scratch / "claim.png";
    // A well-formed header that claims width x height, with a single empty
    // scanline of image data: a few dozen bytes whatever it claims.
    tstest::PngHeader claim;
    claim.width = c.width;
    claim.height = c.height;
    claim.color_type = c.color_type;
    claim.interlace = c.interlaced ? 1 : 0;
    write_file(input, tstest::png_file(claim, tstest::deflated({0})));
    Launch launch;
    launch.args = {"convert", input, scratch / (std::string("out.") + c.to)};
    // A tool that tries to take the claimed memory meets a limit, not the
    // machine's end (sanitizers reserve too much address space for one).
    if (!kSanitized) launch.address_limit = rlim_t{4} << 30;
    const Outcome run = run_tsras(launch);
    EXPECT_EQ(run.status, 1) << run.describe();
    EXPECT_TRUE(contains(run.err, "tsras: " + input + ": ")) << run.err;
    if (c.message != nullptr) {
      EXPECT_TRUE(contains(run.err, c.message)) << run.err;
    }
    EXPECT_LT(run.peak_kib, kSmallPeakKiB) << "memory taken for the claimed size: " << run.describe();
    EXPECT_EQ(scratch.extra({"claim.png"}), std::vector<std::string>{}) << "output left behind";
  }
}


// ---- Headers that claim more than the file holds -------------------------------------------

// Each of tstest::hostile_inputs() to every output format: what the tool
// says (a refusal, or the output it writes), in the memory of a small image.
struct ClaimOutcome {
  const char* message;  // in the error; nullptr: converted, into `output`
  const char* output = nullptr;
};
struct HostileCase {
  const char* file;
  ClaimOutcome by_format[6];  // ras png pbm pgm ppm pam
};

TEST(ToolHostile, HeadersThatClaimMoreThanTheFileHolds) {
  constexpr const char* kFormats[6] = {"ras", "png", "pbm", "pgm", "ppm", "pam"};
  constexpr const char* kCut = "truncated pixel data: 1 of 1 rows missing";
  constexpr const char* kWideForPng = "PNG: Invalid IHDR data";  // libpng's limit of 10^6 pixels a row
  constexpr const char* kEndsEarly = "PNG: file ends early (truncated PNG)";
  constexpr const char* kHeld = "PNG: an interlaced image is read whole, and one of 12000 x 12000 (16-bit RGBA) takes "
                                "1099 MiB, more than the memory limit of 1 GiB";
  const HostileCase cases[] = {
      {"pbm-width-2147483000.pbm",
       {{"width 2147483000 does not fit a Sun Raster header"}, {kWideForPng}, {kCut}, {kCut}, {kCut}, {kCut}}},
      {"pbm-width-400000000.pbm",
       {{"width 400000000 does not fit a Sun Raster header"}, {kWideForPng}, {kCut}, {kCut}, {kCut}, {kCut}}},
      {"plain-pbm-width-400000000.pbm",
       {{"width 400000000 does not fit a Sun Raster header"}, {kWideForPng}, {kCut}, {kCut}, {kCut}, {kCut}}},
      {"plain-pgm-width-400000000.pgm",
       {{"width 400000000 does not fit a Sun Raster header"}, {kWideForPng}, {"PBM holds black and white only"},
        {kCut}, {kCut}, {kCut}}},
      {"pam-width-100000000-rgba16.pam",
       {{"width 100000000 does not fit a Sun Raster header"}, {kWideForPng}, {"PBM holds black and white only"},
        {"PGM holds grey only"}, {kCut}, {kCut}}},
      {"plain-pbm-width-1010101011.pbm",
       {{"width 1010101011 does not fit a Sun Raster header"}, {kWideForPng}, {kCut}, {kCut}, {kCut}, {kCut}}},
      {"pbm-no-pixels-100000000-rows.pbm",
       {{"height 100000000 does not fit a Sun Raster header"},
        {"PNG cannot hold an empty image (0 x 100000000)"},
        {nullptr, "P4\n0 100000000\n"},
        {nullptr, "P5\n0 100000000\n255\n"},
        {nullptr, "P6\n0 100000000\n255\n"},
        {nullptr, "P7\nWIDTH 0\nHEIGHT 100000000\nDEPTH 1\nMAXVAL 1\nTUPLTYPE BLACKANDWHITE\nENDHDR\n"}}},
      {"png-text-chunk-claims-671000000-bytes.png",
       {{kEndsEarly}, {kEndsEarly}, {kEndsEarly}, {kEndsEarly}, {kEndsEarly}, {kEndsEarly}}},
      {"png-interlaced-12000-rgba16.png",
       {{kHeld}, {kHeld}, {"PBM holds black and white only"}, {"PGM holds grey only"}, {kHeld}, {kHeld}}},
  };
  Scratch scratch;
  const std::vector<tstest::HostileInput> inputs = tstest::hostile_inputs();
  for (const HostileCase& c : cases) {
    const auto input = std::find_if(inputs.begin(), inputs.end(), [&](const auto& i) { return c.file == std::string(i.name); });
    ASSERT_NE(input, inputs.end()) << c.file;
    const std::string path = scratch / c.file;
    write_file(path, input->bytes);
    for (int f = 0; f < 6; ++f) {
      SCOPED_TRACE(std::string(c.file) + " (" + input->what + ") to " + kFormats[f]);
      const ClaimOutcome& want = c.by_format[f];
      const std::string output = scratch / (std::string("out.") + kFormats[f]);
      Launch launch;
      launch.args = {"convert", path, output};
      // A tool that takes what the header claims meets a limit, not the
      // machine's end (sanitizers reserve too much address space for one).
      if (!kSanitized) launch.address_limit = rlim_t{4} << 30;
      const Outcome run = run_tsras(launch);
      EXPECT_LT(run.peak_kib, kSmallPeakKiB) << "memory taken for the claimed size: " << run.describe();
      if (want.message != nullptr) {
        EXPECT_EQ(run.status, 1) << run.describe();
        EXPECT_TRUE(contains(run.err, "tsras: " + path + ": " + want.message)) << run.err;
        EXPECT_FALSE(fs::exists(output)) << "output left behind";
      } else {
        EXPECT_EQ(run.status, 0) << run.describe();
        EXPECT_EQ(read_text(output), want.output);
      }
      unlink(output.c_str());
    }
  }
}

// A row that is really there may be long: rows are converted in strips, so
// a PBM row of 16 million pixels becomes a 48 MB PPM row without scratch
// rows of its size.
TEST(ToolHostile, LongRowsConvertInStrips) {
  Scratch scratch;
  const uint32_t width = 16u << 20;
  std::string head = "P4\n" + std::to_string(width) + " 1\n";
  Bytes file(head.begin(), head.end());
  for (uint32_t i = 0; i < width / 8; ++i) file.push_back(uint8_t(i * 37));
  write_file(scratch / "long.pbm", file);
  // Beside the row itself (2 MiB here), a few MiB.
  const long bound_kib = kSanitized ? kSmallPeakKiB : 24 * 1024;
  for (const char* to : {"ppm", "pgm", "pam"}) {
    SCOPED_TRACE(to);
    const std::string output = scratch / (std::string("long.") + to);
    const Outcome run = run_tsras({{"convert", scratch / "long.pbm", output}});
    EXPECT_EQ(run.status, 0) << run.describe();
    EXPECT_LT(run.peak_kib, bound_kib) << run.describe();
    // Spot checks of the written row: pixel i is bit 7 - i % 8 of byte i / 8, 1 black.
    const std::string out = read_text(output);
    const size_t bytes_per_pixel = std::string(to) == "ppm" ? 3 : 1;
    ASSERT_GE(out.size(), size_t{width} * bytes_per_pixel);
    const size_t data = out.size() - size_t{width} * bytes_per_pixel;
    for (uint32_t x : {0u, 1u, 65535u, 65536u, 65537u, width - 1}) {
      const bool black = (file[head.size() + x / 8] >> (7 - x % 8)) & 1;
      const uint8_t got = uint8_t(out[data + size_t{x} * bytes_per_pixel]);
      const uint8_t want = std::string(to) == "pam" ? (black ? 0 : 1) : (black ? 0 : 255);
      EXPECT_EQ(got, want) << "pixel " << x;
    }
    unlink(output.c_str());
  }
}

}  // namespace
