// SPDX-License-Identifier: MIT
// tsras convert over many files, end to end: directory trees (-r) mirrored
// below -o DIR or converted beside their files, names read from a list,
// an output directory made when missing, the summary of every batch, what an
// interrupted batch says, row progress on a terminal only, and descriptors
// that do not grow with the files a batch converts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "tests/support/samples.h"
#include "tests/tool/support/tool_support.h"

namespace {

using tstest::Outcome;
using tstest::ScratchDir;
using tstest::tsras;
using tsras_samples::Bytes;

std::string describe(const Outcome& run) { return "status " + std::to_string(run.status) + ", stderr: " + run.err; }

Bytes small_ras(uint32_t width = 5) {
  const tsras_samples::RasHeader h = tsras_samples::header(width, 3, 8);
  return tsras_samples::ras_bytes(h, tsras_samples::pattern_rows(8, width, 3));
}

Bytes small_pgm() { return tsras_samples::pnm_bytes('5', 2, 2, 1, 255, {1, 2, 3, 4}); }

void make_file(const std::string& path, const Bytes& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  ASSERT_TRUE(tsras_samples::write_file(path, bytes)) << path;
}

// The regular files under `root` whose names end in `extension`, relative
// to it, sorted.
std::vector<std::string> files_ending(const std::string& root, const std::string& extension) {
  std::vector<std::string> out;
  if (!std::filesystem::exists(root)) return out;
  const auto options = std::filesystem::directory_options::none;  // links not followed
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root, options)) {
    const std::string name = entry.path().string();
    if (entry.is_regular_file() && !entry.is_symlink() && name.size() >= extension.size() &&
        name.compare(name.size() - extension.size(), extension.size(), extension) == 0)
      out.push_back(std::filesystem::relative(entry.path(), root).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A tree as an archive holds one: two files of one name in two folders, a
// netpbm file deeper down, a text file, a damaged Sun Raster file, a link
// back up (a loop, if followed), a link to a file, and a FIFO (which would
// block a reader).
void make_tree(const std::string& t) {
  make_file(t + "/a/x.ras", small_ras(5));
  make_file(t + "/b/x.ras", small_ras(6));
  make_file(t + "/b/deep/y.pgm", small_pgm());
  make_file(t + "/README", Bytes{'h', 'i', '\n'});
  Bytes bad = small_ras();
  bad.resize(20);  // the header cut short
  make_file(t + "/b/bad.ras", bad);
  ASSERT_EQ(symlink("..", (t + "/b/loop").c_str()), 0);
  ASSERT_EQ(symlink("../a/x.ras", (t + "/b/link.ras").c_str()), 0);
  ASSERT_EQ(mkfifo((t + "/fifo").c_str(), 0600), 0);
}

const char* const kTreeReport = "tsras: t/b/bad.ras: header cut short: 20 of 32 bytes\n";

// ---- -r and -o DIR -----------------------------------------------------------------

TEST(ConvertTree, RecursiveMirrorsEachDirectoryBelowTheOutputDirectory) {
  struct Case {
    const char* name;
    std::vector<std::string> args;  // after "convert -r --to png"
    const char* run_in;             // below the scratch directory
    const char* out;                // the output directory, from the scratch directory
    std::vector<std::string> want;  // the PNG files below it
    std::string err;
  };
  const std::string damaged = ": header cut short: 20 of 32 bytes\n";
  const std::string summary = "tsras: 3 converted, 1 skipped, 1 failed\n";
  const std::vector<Case> cases = {
      {"a directory is mirrored under its name, so a/x and b/x keep apart", {"-o", "out", "t"}, "", "out",
       {"t/a/x.png", "t/b/deep/y.png", "t/b/x.png"}, "tsras: t/b/bad.ras" + damaged + summary},
      {"a trailing slash names the same directory", {"-o", "out", "t/"}, "", "out",
       {"t/a/x.png", "t/b/deep/y.png", "t/b/x.png"}, "tsras: t/b/bad.ras" + damaged + summary},
      {"two directories, each under its name (the text file is in neither)", {"-o", "out", "t/a", "t/b"}, "", "out",
       {"a/x.png", "b/deep/y.png", "b/x.png"},
       "tsras: t/b/bad.ras" + damaged + "tsras: 3 converted, 0 skipped, 1 failed\n"},
      {"'.' puts the tree straight into DIR, which is not walked itself", {"-o", "out", "."}, "t", "t/out",
       {"a/x.png", "b/deep/y.png", "b/x.png"}, "tsras: ./b/bad.ras" + damaged + summary},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    make_tree(dir / "t");
    std::vector<std::string> args = {"convert", "-r", "--to", "png"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round == 0 ? "first run" : "again, over its own outputs");
      const Outcome run = tsras(args, dir / c.run_in);
      EXPECT_EQ(run.status, 1) << describe(run);
      EXPECT_EQ(run.err, c.err);
      EXPECT_EQ(files_ending(dir / c.out, ".png"), c.want);
    }
    for (const std::string& png : c.want) EXPECT_EQ(tstest::read_png_rgba(dir / c.out + "/" + png).error, "") << png;
    EXPECT_EQ(files_ending(dir / "t/b", ".png"), std::vector<std::string>{}) << "an output beside its input";
  }
}

TEST(ConvertTree, BesideWritesEachOutputNextToItsInput) {
  ScratchDir dir;
  make_tree(dir / "t");
  const Outcome first = tsras({"convert", "-r", "--to", "png", "--beside", "t"}, dir.path());
  EXPECT_EQ(first.status, 1) << describe(first);
  EXPECT_EQ(first.err, std::string(kTreeReport) + "tsras: 3 converted, 1 skipped, 1 failed\n");
  const std::vector<std::string> want = {"a/x.png", "b/deep/y.png", "b/x.png"};
  EXPECT_EQ(files_ending(dir / "t", ".png"), want);
  // Again: the PNG files made are found too, and each, whose output would
  // be itself, is passed over.
  const Outcome again = tsras({"convert", "-r", "--to", "png", "--beside", "t"}, dir.path());
  EXPECT_EQ(again.err, std::string(kTreeReport) + "tsras: 3 converted, 4 skipped, 1 failed\n");
  EXPECT_EQ(files_ending(dir / "t", ".png"), want);
  // Without -r, of named files; a file named that is not an image fails.
  const Outcome named = tsras({"convert", "--to", "ppm", "--beside", "t/a/x.ras", "t/README"}, dir.path());
  EXPECT_EQ(named.status, 1) << describe(named);
  EXPECT_EQ(named.err, "tsras: t/README: not a Sun Raster, PNG or netpbm file\ntsras: 1 converted, 1 failed\n");
  EXPECT_EQ(tstest::read_pnm(dir / "t/a/x.ppm").error, "");
  // A named file whose output would be itself is still refused.
  const Outcome itself = tsras({"convert", "--to", "png", "--beside", "t/a/x.png"}, dir.path());
  EXPECT_EQ(itself.status, 2) << describe(itself);
  EXPECT_NE(itself.err.find("which is an input"), std::string::npos) << itself.err;
}

TEST(ConvertTree, DirectoryWithoutRecursiveFailsAsOneFile) {
  ScratchDir dir;
  make_tree(dir / "t");
  const Outcome run = tsras({"convert", "--to", "png", "-o", "out", "t", "t/a/x.ras"}, dir.path());
  EXPECT_EQ(run.status, 1) << describe(run);
  EXPECT_EQ(run.err, "tsras: t: is a directory (-r converts the files under it)\ntsras: 1 converted, 1 failed\n");
  EXPECT_EQ(files_ending(dir / "out", ".png"), std::vector<std::string>{"x.png"});
}

TEST(ConvertTree, UnreadableDirectoryFailsAndTheRestGoesOn) {
  ScratchDir dir;
  chmod(dir.path().c_str(), 0755);
  make_tree(dir / "t");
  ASSERT_EQ(mkdir((dir / "out").c_str(), 0777), 0);
  chmod((dir / "out").c_str(), 0777);
  ASSERT_EQ(chmod((dir / "t/b").c_str(), 0), 0);
  // Root reads any directory, so the tool runs unprivileged.
  const Outcome run = tstest::tsras_unprivileged({"convert", "-r", "--to", "png", "-o", dir / "out", dir / "t"});
  chmod((dir / "t/b").c_str(), 0755);
  EXPECT_EQ(run.status, 1) << describe(run);
  EXPECT_EQ(run.err, "tsras: " + (dir / "t/b") + ": cannot read the directory: Permission denied\n" +
                         "tsras: 1 converted, 1 skipped, 1 failed\n");
}

// ---- --files-from ------------------------------------------------------------------

TEST(ConvertList, FilesFromReadsNamesByLineOrByNul) {
  struct Case {
    const char* name;
    std::string list;
    bool null, from_stdin;
    std::vector<std::string> want;  // outputs below out/
  };
  const std::vector<Case> cases = {
      {"a file, one name a line, an empty line left out", "a/x.ras\n\nb c.ras\n", false, false, {"b c.png", "x.png"}},
      {"standard input, the last name without its line end", "a/x.ras\nb c.ras", false, true, {"b c.png", "x.png"}},
      {"NUL-separated names may hold a line end", std::string("a/x.ras\0new\nline.ras\0", 21), true, true,
       {"new\nline.png", "x.png"}},
      {"with -r, a directory named in the list is walked", "t\n", false, false, {"t/y.png"}},
      {"an empty list converts nothing, and that is no error", "", false, true, {}},
      {"so does an empty directory", "empty\n", false, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    make_file(dir / "a/x.ras", small_ras());
    make_file(dir / "b c.ras", small_ras());
    make_file(dir / "new\nline.ras", small_ras());
    make_file(dir / "t/y.ras", small_ras());
    ASSERT_EQ(mkdir((dir / "empty").c_str(), 0755), 0);
    tstest::Launch launch;
    launch.directory = dir.path();
    launch.args = {"convert", "-r", "--to", "png", "-o", "out", "--files-from", c.from_stdin ? "-" : "list"};
    if (c.null) launch.args.push_back("-0");
    if (c.from_stdin) {
      launch.pipe_input = true;
      launch.input.assign(c.list.begin(), c.list.end());
    } else {
      make_file(dir / "list", Bytes(c.list.begin(), c.list.end()));
    }
    const Outcome run = tstest::run_tsras(launch);
    EXPECT_EQ(run.status, 0) << describe(run);
    EXPECT_EQ(run.err, "tsras: " + std::to_string(c.want.size()) + " converted, 0 skipped, 0 failed\n");
    EXPECT_EQ(files_ending(dir / "out", ".png"), c.want);
  }
  ScratchDir dir;
  const Outcome missing = tsras({"convert", "--to", "png", "-o", "out", "--files-from", "nolist"}, dir.path());
  EXPECT_EQ(missing.status, 1) << describe(missing);
  EXPECT_EQ(missing.err, "tsras: nolist: cannot open: No such file or directory\n");
  EXPECT_FALSE(tstest::exists(dir / "out")) << "nothing is made before the list is read";
}

// ---- The output directory -------------------------------------------------------------

TEST(ConvertBatch, MissingOutputDirectoryIsMade) {
  ScratchDir dir;
  make_file(dir / "x.ras", small_ras());
  const mode_t mask = umask(027);
  const Outcome run = tsras({"convert", "--to", "png", "-o", "new/deeper/", "x.ras"}, dir.path());
  umask(mask);
  EXPECT_EQ(run.status, 0) << describe(run);
  EXPECT_EQ(run.err, "tsras: 1 converted, 0 failed\n") << "one file's batch says so too";
  EXPECT_EQ(tstest::read_png_rgba(dir / "new/deeper/x.png").error, "");
  for (const char* made : {"new", "new/deeper"}) {
    struct stat st{};
    ASSERT_EQ(stat((dir / made).c_str(), &st), 0) << made;
    EXPECT_EQ(st.st_mode & 07777, 0750u) << made << ": 0777 less the umask";
  }
  // A directory that cannot be made is a failure, not a usage error.
  make_file(dir / "file", Bytes{1});
  const Outcome blocked = tsras({"convert", "--to", "png", "-o", "file/out", "x.ras"}, dir.path());
  EXPECT_EQ(blocked.status, 1) << describe(blocked);
  EXPECT_EQ(blocked.err, "tsras: file: cannot create the directory: it exists and is not a directory\n");
  // A file in the way of a mirrored directory fails the files below it, and
  // the batch goes on.
  make_file(dir / "t/a/y.ras", small_ras());
  make_file(dir / "t/z.ras", small_ras());
  make_file(dir / "out/t/a", Bytes{1});
  const Outcome mirrored = tsras({"convert", "-r", "--to", "png", "-o", "out", "t"}, dir.path());
  EXPECT_EQ(mirrored.status, 1) << describe(mirrored);
  EXPECT_EQ(mirrored.err,
            "tsras: out/t/a/y.png: cannot open: Not a directory\ntsras: 1 converted, 0 skipped, 1 failed\n");
  EXPECT_EQ(tstest::read_png_rgba(dir / "out/t/z.png").error, "");
}

// ---- Interrupted ------------------------------------------------------------------------

// Three files convert, the fourth, a FIFO, waits for its rows when the
// batch is interrupted, and two were not started: the last line says so.
TEST(ConvertInterrupted, BatchSaysHowFarItGot) {
  for (const int signal_number : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal_number == SIGINT ? "SIGINT" : "SIGTERM");
    ScratchDir dir;
    ASSERT_EQ(mkdir((dir / "out").c_str(), 0755), 0);
    std::vector<std::string> args = {"convert", "--to", "ras", "-j", "1", "-o", dir / "out"};
    for (const char* name : {"1.pgm", "2.pgm", "3.pgm", "4.ppm", "5.pgm", "6.pgm"}) {
      if (std::string(name) == "4.ppm") {
        ASSERT_EQ(mkfifo((dir / name).c_str(), 0600), 0);
      } else {
        make_file(dir / name, small_pgm());
      }
      args.push_back(dir / name);
    }
    tstest::RunningSetup setup;
    setup.stderr_file = dir / "err";
    tstest::Running running(args, setup);
    // Read and write, so the open returns even if the tool never opens it.
    const int feed = open((dir / "4.ppm").c_str(), O_RDWR);
    ASSERT_GE(feed, 0);
    // The header and 8 of 64 rows: enough to be recognised, then it waits.
    const std::string head = "P6\n32 64\n255\n";
    Bytes bytes(head.begin(), head.end());
    bytes.resize(bytes.size() + 32 * 3 * 8, 0x5A);
    ASSERT_EQ(write(feed, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    // Once the FIFO holds nothing more, the fourth file is being read (it
    // waits for its next row), and the three before it are done: -j 1 takes
    // the files in order.
    bool reading = false;
    for (int tries = 0; tries < 2000 && !reading && !running.exited(); ++tries) {
      int pending = -1;
      reading = ioctl(feed, FIONREAD, &pending) == 0 && pending == 0;
      if (!reading) usleep(10000);
    }
    ASSERT_TRUE(reading) << "the batch never reached the FIFO";
    ASSERT_EQ(files_ending(dir / "out", ".ras").size(), 3u);
    EXPECT_EQ(running.signal_and_wait(signal_number, 10000), 128 + signal_number);
    close(feed);
    const Bytes err = tsras_samples::read_file(dir / "err");
    EXPECT_EQ(std::string(err.begin(), err.end()),
              "tsras: interrupted: 3 converted, 0 failed, 1 unfinished, 2 not started\n");
    EXPECT_EQ(files_ending(dir / "out", ""), (std::vector<std::string>{"1.ras", "2.ras", "3.ras"}))
        << "the unfinished file left something";
  }
}

// ---- Progress ------------------------------------------------------------------------------

// A terminal for standard error: the master side, read back, and the
// other side to hand the child.
struct Terminal {
  int master = -1, slave = -1;
  Terminal() {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
    slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  }
  ~Terminal() {
    if (slave >= 0) close(slave);
    if (master >= 0) close(master);
  }
  // What has come so far, waiting up to `wait_ms` for something new.
  void read_into(std::string* text, int wait_ms) const {
    pollfd p{master, POLLIN, 0};
    while (poll(&p, 1, wait_ms) > 0 && (p.revents & POLLIN) != 0) {
      char buffer[4096];
      const ssize_t n = read(master, buffer, sizeof buffer);
      if (n <= 0) return;
      text->append(buffer, static_cast<size_t>(n));
      wait_ms = 0;
    }
  }
};

// A single conversion that takes a while shows its rows on a terminal, and
// nothing on a file; the line is cleared at the end.
TEST(ConvertProgress, RowsShowOnATerminalOnly) {
  for (const bool terminal : {true, false}) {
    SCOPED_TRACE(terminal ? "stderr a terminal" : "stderr a file");
    ScratchDir dir;
    Terminal tty;
    if (terminal && tty.slave < 0) GTEST_SKIP() << "no pseudo-terminal";
    ASSERT_EQ(mkfifo((dir / "in.ppm").c_str(), 0600), 0);
    tstest::RunningSetup setup;
    if (terminal) setup.stderr_fd = tty.slave;
    else setup.stderr_file = dir / "err";
    tstest::Running running({"convert", dir / "in.ppm", dir / "out.ras"}, setup);
    const int feed = open((dir / "in.ppm").c_str(), O_RDWR);  // returns whatever the tool does
    ASSERT_GE(feed, 0);
    const std::string head = "P6\n32 64\n255\n";
    const Bytes rows(32 * 3 * 16, 0x5A);
    ASSERT_EQ(write(feed, head.data(), head.size()), static_cast<ssize_t>(head.size()));
    ASSERT_EQ(write(feed, rows.data(), rows.size()), static_cast<ssize_t>(rows.size()));
    // One more row every 100 ms until the terminal shows the rows so far
    // (it does once the conversion has run half a second), or for 800 ms
    // when it is not a terminal; then the rest.
    std::string shown;
    size_t sent = 16;
    for (; sent < 64; ++sent) {
      if (terminal) {
        tty.read_into(&shown, 100);
        if (shown.find("tsras: rows") != std::string::npos) break;
      } else if (sent == 24) {
        break;
      } else {
        usleep(100000);
      }
      ASSERT_EQ(write(feed, rows.data(), 32 * 3), 32 * 3);
    }
    const Bytes rest(32 * 3 * (64 - sent), 0x5A);
    ASSERT_EQ(write(feed, rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
    close(feed);
    EXPECT_EQ(running.signal_and_wait(0, 10000), 0);
    if (terminal) {
      tty.read_into(&shown, 200);
    } else {
      const Bytes err = tsras_samples::read_file(dir / "err");
      shown.assign(err.begin(), err.end());
    }
    if (terminal) {
      EXPECT_NE(shown.find(" of 64 ("), std::string::npos) << shown;
      ASSERT_GE(shown.size(), 4u);
      EXPECT_EQ(shown.substr(shown.size() - 4), "\r\033[K") << "the progress line is cleared";
    } else {
      EXPECT_EQ(shown, "");
    }
  }
}

// ---- Descriptors ------------------------------------------------------------------

// A batch holds no descriptor of a file it is done with: 300 files, walked
// and named, convert with 32 descriptors to use.
TEST(ConvertBatch, DescriptorsDoNotGrowWithTheFiles) {
  ScratchDir dir;
  for (int i = 0; i < 150; ++i)
    make_file(dir / ("t/d" + std::to_string(i % 7) + "/" + std::to_string(i) + ".ras"), small_ras());
  std::vector<std::string> named;
  for (int i = 0; i < 150; ++i) {
    make_file(dir / ("n/" + std::to_string(i) + ".pgm"), small_pgm());
    named.push_back("n/" + std::to_string(i) + ".pgm");
  }
  std::string command = "ulimit -n 32 && exec \"$0\" convert -r --to png -j 2 -o out t";
  for (const std::string& name : named) command += " " + name;
  const Outcome run = tstest::run("/bin/sh", {"-c", command, tstest::tsras_path()}, dir.path());
  EXPECT_EQ(run.status, 0) << describe(run);
  EXPECT_EQ(run.err, "tsras: 300 converted, 0 skipped, 0 failed\n");
}

}  // namespace
