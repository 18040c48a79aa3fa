// SPDX-License-Identifier: MIT
// The command line's habits shared by every command: messages that name the
// file once (the output when the output failed), bad option values quoted,
// options that cannot apply refused alike, -q and -v, and a module loaded
// only when a Sun Raster file is read or written.
#include <stdlib.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/samples.h"
#include "tests/tool/support/tool_support.h"

namespace {

using tstest::Outcome;
using tstest::ScratchDir;
using tstest::tsras;
using tsras_samples::Bytes;

// A directory with the inputs the cases convert: an RGB PNG, 24-bit and
// 32-bit Sun Raster files, an 8-bit one with a colormap of 40 entries, and
// one cut short.
struct Inputs {
  ScratchDir dir;
  Inputs() {
    tsras_samples::PngImage png;
    png.width = 5, png.height = 3;
    for (uint32_t y = 0; y < png.height; ++y) png.rows.push_back(tsras_samples::pattern_row(24, 5, y));
    EXPECT_TRUE(tsras_samples::write_png(dir / "in.png", png));
    write("rgb.ras", tsras_samples::header(5, 3, 24));
    write("pad.ras", tsras_samples::header(5, 3, 32));
    tsras_samples::RasHeader mapped = tsras_samples::header(5, 3, 8);
    mapped.map_type = sunras::RMT_EQUAL_RGB;
    mapped.colormap = tsras_samples::colormap_planes(tsras_samples::palette(40));
    write("map.ras", mapped, 40);
    Bytes whole = tsras_samples::ras_bytes(tsras_samples::header(5, 30, 24), tsras_samples::pattern_rows(24, 5, 30));
    whole.resize(whole.size() - 100);
    EXPECT_TRUE(tsras_samples::write_file(dir / "cut.ras", whole));
  }
  void write(const std::string& name, const tsras_samples::RasHeader& h, uint32_t colors = 0) {
    EXPECT_TRUE(tsras_samples::write_file(
        dir / name, tsras_samples::ras_bytes(h, tsras_samples::pattern_rows(h.depth, h.width, h.height, colors))));
  }
  // `args` with "@NAME" as the path of NAME in the directory.
  std::vector<std::string> in_dir(std::vector<std::string> args) const {
    for (std::string& arg : args)
      if (arg.size() > 1 && arg[0] == '@') arg = dir / arg.substr(1);
    return args;
  }
  std::string text(std::string text) const {
    for (size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at))
      text.replace(at, 1, dir.path() + "/");
    return text;
  }
};

// Sets an environment variable for the tsras runs of one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) { setenv(name, value, 1); }
  ~ScopedEnv() { unsetenv(name_); }

 private:
  const char* name_;
};

struct MessageCase {
  const char* name;
  std::vector<std::string> args;
  int status;
  const char* err;  // the whole of stderr; '@' is the scratch directory
  const char* out;  // the whole of stdout
};

// Each failure names its file once, and the file it names is the one that
// failed: the output when the output could not be made.
TEST(Messages, NameTheFileThatFailedOnce) {
  Inputs in;
  ASSERT_EQ(mkdir((in.dir / "isdir.ras").c_str(), 0755), 0);
  const MessageCase cases[] = {
      {"a missing input", {"convert", "@none.ras", "@out.png"}, 1,
       "tsras: @none.ras: cannot open: No such file or directory\n", ""},
      {"an output in a missing directory is the output's failure", {"convert", "@in.png", "@nodir/out.ras"}, 1,
       "tsras: @nodir/out.ras: cannot create a file in '@nodir/': No such file or directory\n", ""},
      {"an output that is a directory", {"convert", "@in.png", "@isdir.ras"}, 1, "tsras: @isdir.ras: is a directory\n",
       ""},
      {"info of a missing file", {"info", "@none.ras"}, 1, "tsras: @none.ras: cannot open: No such file or directory\n",
       ""},
      {"check of a missing file, on stdout", {"check", "@none.ras"}, 1, "",
       "@none.ras: cannot open: No such file or directory\n"},
  };
  for (const MessageCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome run = tsras(in.in_dir(c.args));
    EXPECT_EQ(run.status, c.status) << run.describe();
    EXPECT_EQ(run.err, in.text(c.err));
    EXPECT_EQ(run.out, in.text(c.out));
  }
}

// A value an option refuses is shown in the message, quoted, whatever the
// option.
TEST(Messages, EveryRefusedValueIsQuoted) {
  Inputs in;
  const std::vector<std::vector<std::string>> cases = {
      {"-j", "0"},          {"--jobs", "many"},          {"-j", "=2"},           {"--threads", "0"},
      {"--threads", "x"},   {"--compression", "10"},     {"--depth", "3"},       {"--to", "gif"},
      {"--max-memory", "1X"}, {"--max-output", "-5"},
  };
  for (const std::vector<std::string>& c : cases) {
    const std::string arg = c[0] == "-j" && c[1][0] == '=' ? c[0] + c[1] : c[0] + (c[0].size() > 2 ? "=" : "") + c[1];
    SCOPED_TRACE(arg);
    const Outcome run = tsras(in.in_dir({"convert", arg, "-o", "@", "@in.png"}));
    EXPECT_EQ(run.status, 2) << run.describe();
    EXPECT_NE(run.err.find("'" + c[1] + "'"), std::string::npos) << run.err;
  }
}

struct ApplyCase {
  const char* name;
  std::vector<std::string> args;
  int status;
  const char* err_has;  // for status 2
};

// One rule for options that cannot apply: a usage error wherever the command
// line or the inputs' formats show it; what only reading an input shows is
// no error.
TEST(Usage, OptionsThatCannotApplyAreRefusedAlike) {
  Inputs in;
  ASSERT_EQ(mkdir((in.dir / "out").c_str(), 0755), 0);
  const ApplyCase cases[] = {
      {"-j on one conversion", {"convert", "-j", "4", "@in.png", "@out.ppm"}, 2, "--jobs sets how many files a batch"},
      {"-j in a batch", {"convert", "-j", "4", "--to", "ppm", "-o", "@out", "@in.png"}, 0, ""},
      {"--max-memory without PNG input", {"convert", "--max-memory", "1G", "@rgb.ras", "@out.ppm"}, 2,
       "--max-memory bounds the memory of interlaced PNG input"},
      {"--max-memory, no input of a batch PNG", {"convert", "--max-memory", "1G", "--to", "ppm", "-o", "@out",
       "@rgb.ras", "@map.ras"}, 2, "no input is PNG"},
      {"--max-memory with a PNG that is not interlaced", {"convert", "--max-memory", "1G", "@in.png", "@out.ras"}, 0,
       ""},
      {"--max-memory, one input of a batch PNG", {"convert", "-f", "--max-memory", "1G", "--to", "ppm", "-o", "@out",
       "@rgb.ras", "@in.png"}, 0, ""},
      {"--threads without PNG output", {"convert", "--threads", "2", "@in.png", "@out.ppm"}, 2, "--threads"},
      {"--max-output without --allow-truncated", {"convert", "--max-output", "1M", "@rgb.ras", "@out.ppm"}, 2,
       "--max-output"},
  };
  for (const ApplyCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome run = tsras(in.in_dir(c.args));
    EXPECT_EQ(run.status, c.status) << run.describe();
    if (c.status == 2) {
      EXPECT_NE(run.err.find(c.err_has), std::string::npos) << run.err;
    }
  }
}

// -q leaves the errors alone: no warnings, no last line of a batch, no
// descriptions of info; the exit status is the same.
TEST(Verbosity, QuietSaysErrorsOnly) {
  Inputs in;
  ASSERT_EQ(mkdir((in.dir / "out").c_str(), 0755), 0);
  const std::vector<std::string> batch =
      in.in_dir({"convert", "--allow-truncated", "--to", "ppm", "-o", "@out", "@rgb.ras", "@cut.ras", "@none.ras"});
  const std::string error = in.text("tsras: @none.ras: cannot open: No such file or directory\n");
  const Outcome loud = tsras(batch);
  EXPECT_EQ(loud.status, 1) << loud.describe();
  EXPECT_NE(loud.err.find(in.text("tsras: @cut.ras: warning: ")), std::string::npos) << loud.err;
  EXPECT_NE(loud.err.find("tsras: 2 converted, 1 failed\n"), std::string::npos) << loud.err;
  std::vector<std::string> quiet = batch;
  quiet.insert(quiet.begin() + 1, "-q");
  quiet.push_back("-f");
  const Outcome run = tsras(quiet);
  EXPECT_EQ(run.status, 1) << run.describe();
  EXPECT_EQ(run.err, error);

  const Outcome info = tsras(in.in_dir({"info", "-q", "@rgb.ras", "@none.ras"}));
  EXPECT_EQ(info.status, 1) << info.describe();
  EXPECT_EQ(info.out, "");
  EXPECT_EQ(info.err, error);
  const Outcome sound = tsras(in.in_dir({"info", "--quiet", "@rgb.ras"}));
  EXPECT_EQ(sound.status, 0) << sound.describe();
  EXPECT_EQ(sound.out + sound.err, "");
}

struct VerboseCase {
  const char* name;
  std::vector<std::string> args;
  const char* says;  // a line of stderr after "tsras: INPUT: "
};

// -v says what was decided for each file: the layouts read and written and
// how PNG output was compressed; and, for every command, the module loaded.
TEST(Verbosity, VerboseSaysWhatWasDecided) {
  Inputs in;
  const VerboseCase cases[] = {
      {"PNG to Sun Raster: the depth chosen",
       {"convert", "-v", "@in.png", "@out.ras"},
       "tsras: @in.png: PNG, 8-bit RGB -> Sun Raster, 24 bits, type 1 (standard), no colormap\n"},
      {"a colormap kept",
       {"convert", "-v", "@map.ras", "@out.png"},
       "tsras: @map.ras: Sun Raster, 8 bits, type 1 (standard), colormap of 40 entries -> PNG, 8-bit palette of 256 "
       "colours; compressed in bands on up to 3 threads\n"},
      {"the pad byte dropped, PNG row by row",
       {"convert", "-v", "--no-alpha", "--threads", "1", "@pad.ras", "@out.png"},
       "tsras: @pad.ras: Sun Raster, 32 bits, type 1 (standard), no colormap, pad byte dropped -> PNG, 8-bit RGB; "
       "compressed row by row by libpng (--threads 1)\n"},
      {"the pad byte kept as alpha, as its values vary",
       {"convert", "--verbose", "@pad.ras", "@out.pam"},
       "tsras: @pad.ras: Sun Raster, 32 bits, type 1 (standard), no colormap, pad byte kept as alpha -> PAM, 8-bit "
       "RGBA\n"},
  };
  for (const VerboseCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = in.in_dir(c.args);
    args.insert(args.begin() + 1, "-f");
    if (std::string(c.name).find("colormap") != std::string::npos) args.insert(args.begin() + 1, "--threads=3");
    const Outcome run = tsras(args);
    EXPECT_EQ(run.status, 0) << run.describe();
    EXPECT_NE(run.err.find(in.text(c.says)), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("tsras: module: "), std::string::npos) << run.err;
  }
  for (const char* command : {"info", "check"}) {
    SCOPED_TRACE(command);
    const Outcome run = tsras(in.in_dir({command, "-v", "@rgb.ras"}));
    EXPECT_EQ(run.status, 0) << run.describe();
    EXPECT_EQ(run.err.rfind("tsras: module: ", 0), 0u) << run.err;
    // The last of -q and -v counts.
    const Outcome quiet = tsras(in.in_dir({command, "-v", "-q", "@rgb.ras"}));
    EXPECT_EQ(quiet.err, "");
  }
}

// The module is loaded only when a Sun Raster file is read or written: PNG
// to PPM works without one, and in a batch only the Sun Raster files fail,
// each saying why.
TEST(Module, LoadedOnlyForSunRaster) {
  Inputs in;
  ASSERT_EQ(mkdir((in.dir / "out").c_str(), 0755), 0);
  const ScopedEnv no_module("TSRAS_MODULE", "/nonexistent/libtsraster.so");
  const Outcome png = tsras(in.in_dir({"convert", "@in.png", "@out.ppm"}));
  EXPECT_EQ(png.status, 0) << png.describe();
  EXPECT_EQ(tstest::read_pnm(in.dir / "out.ppm").error, "");
  const Outcome to_ras = tsras(in.in_dir({"convert", "@in.png", "@out.ras"}));
  EXPECT_EQ(to_ras.status, 1) << to_ras.describe();
  EXPECT_NE(to_ras.err.find(in.text("tsras: @in.png: cannot load the filter module")), std::string::npos)
      << to_ras.err;
  const Outcome batch =
      tsras(in.in_dir({"convert", "-j", "4", "--to", "pam", "-o", "@out", "@in.png", "@rgb.ras", "@map.ras"}));
  EXPECT_EQ(batch.status, 1) << batch.describe();
  EXPECT_NE(batch.err.find(in.text("tsras: @rgb.ras: cannot load")), std::string::npos) << batch.err;
  EXPECT_NE(batch.err.find(in.text("tsras: @map.ras: cannot load")), std::string::npos) << batch.err;
  EXPECT_NE(batch.err.find("tsras: 1 converted, 2 failed\n"), std::string::npos) << batch.err;
  EXPECT_EQ(tstest::read_pnm(in.dir / "out/in.pam").error, "");
}

}  // namespace
