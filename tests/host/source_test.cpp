// SPDX-License-Identifier: MIT
// Reads from memory and from descriptors (a regular file, a pipe, a socket
// pair), writes to descriptors: the same pixels, refusals and bytes as the
// named calls, errors naming the source and never the host's own scratch
// file, and a pipe read no further than the header's image.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <tsraster/host.h>
#include <tsraster/sunras.h>
#include "tests/host/host_support.h"

namespace {

using tstest::Bytes;
using tstest::module_or_die;
using tstest::ScratchDir;
using tsraster::PixelFormat;
using tsras_samples::RasHeader;

// A descriptor closed at the end of the test.
struct Fd {
  // -1 stands for no descriptor, so reset() and the destructor skip the close.
  int fd = -1;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) close(fd);
    // Forgetting the number after closing makes a second reset(), or the destructor after a
    // reset(), harmless. Closing the same number twice could hit an unrelated descriptor that has
    // since been given it.
    fd = -1;
  }
};

// The two ends of a pipe, or of a socket pair.
struct Channel {
  // The ends are closed separately, because the tests close the write end to give the reader its
  // end of file, or the read end to leave the writer without a peer.
  Fd read_end, write_end;
};

// pipe2 puts the read end in ends[0] and the write end in ends[1]; the order matters, as a pipe
// carries data one way.
Channel pipe_channel() {
  int ends[2];
  EXPECT_EQ(pipe2(ends, O_CLOEXEC), 0);
  Channel c;
  c.read_end.fd = ends[0];
  c.write_end.fd = ends[1];
  return c;
}

// Either end of a socket pair could read or write; the roles are assigned here to match
// pipe_channel(), so the same test body runs on both.
Channel socket_channel() {
  int ends[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  Channel c;
  c.read_end.fd = ends[0];
  c.write_end.fd = ends[1];
  return c;
}

// Writes the whole buffer, going on after short writes, and returns false on an error. It blocks
// while the channel is full, so a caller without a concurrent reader must send no more than the
// channel buffers. An empty buffer succeeds without a write.
bool write_all(int fd, const Bytes& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t put = write(fd, bytes.data() + done, bytes.size() - done);
    if (put <= 0) return false;
    done += static_cast<size_t>(put);
  }
  return true;
}

// Collects bytes until end of file. On a pipe or socket that comes once the write end is closed,
// so a caller that leaves it open waits forever.
Bytes read_all(int fd) {
  Bytes out;
  uint8_t buffer[4096];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    // An error ends the loop just as end of file does and returns what came so far, so a failed
    // read shows up as missing bytes in the caller's comparison.
    if (got <= 0) return out;
    out.insert(out.end(), buffer, buffer + got);
  }
}

// Files of every kind of row path: plain 8-bit with a colormap, odd-width
// rows with their pad byte, byte-run 24-bit, 1-bit without colormap.
struct SampleCase {
  const char* name;
  RasHeader header;
};

// Works on its own copy of the header, setting the map type and the map bytes together so that the
// two agree.
RasHeader with_map(RasHeader h, uint32_t colors) {
  h.map_type = sunras::RMT_EQUAL_RGB;
  h.colormap = tsras_samples::colormap_planes(tsras_samples::palette(colors));
  return h;
}

const std::vector<SampleCase>& samples() {
  // Built on the first call and kept until the program ends, so the returned reference stays valid
  // across tests.
  static const std::vector<SampleCase> cases = {
      {"8-bit, colormap", with_map(tsras_samples::header(6, 4, 8), 16)},
      {"8-bit, odd width: padded rows", with_map(tsras_samples::header(5, 3, 8), 7)},
      {"24-bit, byte-run", tsras_samples::header(40, 30, 24, sunras::RT_BYTE_ENCODED)},
      {"1-bit, no colormap", tsras_samples::header(17, 5, 1)},
  };
  return cases;
}

// The rows are generated from the header's own depth and size, so that pixel data and header
// describe the same image.
Bytes sample_bytes(const RasHeader& h) {
  return tsras_samples::ras_bytes(h, tsras_samples::pattern_rows(h.depth, h.width, h.height, 7));
}

// The same bytes read by name: what every other source must match.
tsraster::PixelImage read_named(const tsraster::Module& module, const Bytes& bytes, const tsraster::ReadOptions& options) {
  ScratchDir dir;
  EXPECT_TRUE(tsras_samples::write_file(dir / "named.ras", bytes));
  // Reads with the caller's options, so that the reference and the read under test differ in
  // nothing but the source.
  tsraster::Result<tsraster::PixelImage> image = module.read(dir / "named.ras", options);
  EXPECT_TRUE(image.ok()) << image.status().message();
  // A failed read yields an empty image instead of calling value() on an error; the failure is
  // already recorded, and the caller's comparison can still run.
  return image.ok() ? image.value() : tsraster::PixelImage();
}

void expect_same(const tsraster::Result<tsraster::PixelImage>& have, const tsraster::PixelImage& want) {
  // In a helper, ASSERT_TRUE returns from the helper alone: it keeps the lines below from using a
  // missing image, but the calling test goes on.
  ASSERT_TRUE(have.ok()) << have.status().message();
  EXPECT_EQ(have->info.layout.width, want.info.layout.width);
  EXPECT_EQ(have->info.layout.height, want.info.layout.height);
  EXPECT_EQ(have->info.depth, want.info.depth);
  EXPECT_EQ(have->info.byte_run, want.info.byte_run);
  EXPECT_EQ(have->info.layout.palette, want.info.layout.palette);
  EXPECT_EQ(have->data, want.data);
}

// Options with the format chosen and the rest left at their defaults.
tsraster::ReadOptions as(PixelFormat format) {
  tsraster::ReadOptions options;
  options.format = format;
  return options;
}

TEST(ReadSource, MemoryGivesTheNamedReadsPixels) {
  const tsraster::Module module = module_or_die();
  for (const SampleCase& c : samples()) {
    SCOPED_TRACE(c.name);
    const Bytes bytes = sample_bytes(c.header);
    for (PixelFormat format : {PixelFormat::Rgba8, PixelFormat::Gray8}) {
      const tsraster::PixelImage want = read_named(module, bytes, as(format));
      expect_same(module.read(bytes.data(), bytes.size(), as(format)), want);
      // Row by row too, in order.
      std::vector<uint8_t> rows;
      tsraster::Result<tsraster::PixelInfo> info = module.read_rows(
          bytes.data(), bytes.size(), as(format), [&](const tsraster::PixelInfo& i, const uint8_t* row, uint32_t y) {
            // Checked before the row is appended: the bytes gathered so far must equal y full
            // rows. Row 2 must find two rows collected, so a skipped, repeated or out-of-order row
            // fails here.
            EXPECT_EQ(rows.size(), size_t{y} * i.layout.row_bytes());
            // The row is copied out during the callback, so the test does not rely on the pointer
            // afterwards.
            rows.insert(rows.end(), row, row + i.layout.row_bytes());
            return tsraster::Status();
          });
      ASSERT_TRUE(info.ok()) << info.status().message();
      EXPECT_EQ(rows, want.data);
    }
  }
}

// What the named read refuses, refused in the same words with the source's
// name where the file's would be.
struct RefusalCase {
  const char* name;
  Bytes bytes;
  int32_t code;
  std::string words;  // after "'NAME': "
};

std::vector<RefusalCase> refusals() {
  const Bytes whole = sample_bytes(tsras_samples::header(6, 4, 8));
  // A row is 6 bytes, so the 4 rows take 24. Dropping 13 leaves 11: one whole row and 5 bytes of
  // the second, which counts as missing, hence 3 of 4.
  Bytes cut(whole.begin(), whole.end() - 13);  // two rows and one byte of the third short
  // The code depends on how far the input gets: 20 bytes that begin as a Sun Raster file are a
  // read error, while a foreign or empty input is a format error.
  return {
      {"rows cut short", cut, FLT_ERR_READ, "truncated pixel data: 3 of 4 rows missing"},
      {"header cut short", Bytes(whole.begin(), whole.begin() + 20), FLT_ERR_READ, "header cut short: 20 of 32 bytes"},
      {"not Sun Raster", Bytes{'P', '6', '\n', '1', ' ', '1', '\n'}, FLT_ERR_FORMAT, "not a Sun Raster file"},
      {"empty", Bytes(), FLT_ERR_FORMAT, "not a Sun Raster file"},
  };
}

TEST(ReadSource, MemoryRefusesWhatTheNamedReadRefusesNamingTheSource) {
  const tsraster::Module module = module_or_die();
  for (const RefusalCase& c : refusals()) {
    SCOPED_TRACE(c.name);
    // Without SourceOptions the message calls the source '<memory>'.
    tsraster::Result<tsraster::PixelImage> unnamed = module.read(c.bytes.data(), c.bytes.size(), as(PixelFormat::Rgb8));
    ASSERT_FALSE(unnamed.ok());
    EXPECT_EQ(unnamed.status().code(), c.code);
    EXPECT_EQ(unnamed.status().message(), "'<memory>': " + c.words);
    tsraster::SourceOptions source;
    source.name = "photo.ras";
    tsraster::Result<tsraster::PixelImage> named = module.read(c.bytes.data(), c.bytes.size(), as(PixelFormat::Rgb8), source);
    ASSERT_FALSE(named.ok());
    EXPECT_EQ(named.status().message(), "'photo.ras': " + c.words);
  }
}

TEST(ReadSource, MemoryCutShortReadsWhenAllowed) {
  const tsraster::Module module = module_or_die();
  const Bytes whole = sample_bytes(tsras_samples::header(6, 4, 8));
  // The same cut as in refusals(), leaving one complete row of four; here it must succeed because
  // the options allow it.
  const Bytes cut(whole.begin(), whole.end() - 13);
  tsraster::ReadOptions options = as(PixelFormat::Gray8);
  options.allow_truncated = true;
  tsraster::Result<tsraster::PixelImage> image = module.read(cut.data(), cut.size(), options);
  ASSERT_TRUE(image.ok()) << image.status().message();
  EXPECT_EQ(image->info.rows_missing, 3u);
  // The damage text is the refusal's wording without the quoted source name in front.
  EXPECT_EQ(image->info.damage, "truncated pixel data: 3 of 4 rows missing");
  // The named read gets the cut bytes and the same options, so whatever stands in for the missing
  // rows must match too.
  EXPECT_EQ(image->data, read_named(module, cut, options).data);
}

TEST(ReadSource, NullDataIsRefusedUnlessEmpty) {
  const tsraster::Module module = module_or_die();
  // A null pointer with a nonzero length is a caller's mistake, reported as an argument error
  // before any format question.
  tsraster::Result<tsraster::PixelImage> image = module.read(nullptr, 10, as(PixelFormat::Rgb8));
  ASSERT_FALSE(image.ok());
  EXPECT_EQ(image.status().code(), tsraster::kErrArgument);
  // Null with length 0 is an empty input, and gets the same format error as the empty case in
  // refusals().
  EXPECT_EQ(module.read(nullptr, 0, as(PixelFormat::Rgb8)).status().code(), FLT_ERR_FORMAT);
}

// A pipe and a socket pair, fed by a thread as a peer process would.
struct ChannelCase {
  const char* name;
  // A function rather than a ready channel, because a test uses up its channel and needs a fresh
  // one per sample.
  Channel (*make)();
};
constexpr ChannelCase kChannels[] = {{"pipe", pipe_channel}, {"socket pair", socket_channel}};

TEST(ReadSource, StreamsGiveTheNamedReadsPixels) {
  const tsraster::Module module = module_or_die();
  for (const ChannelCase& channel : kChannels) {
    for (const SampleCase& c : samples()) {
      SCOPED_TRACE(std::string(channel.name) + ", " + c.name);
      const Bytes bytes = sample_bytes(c.header);
      Channel ends = channel.make();
      // Feeding from a second thread lets the read start before the bytes are all there, and keeps
      // the test from blocking if a sample outgrows the channel's buffer.
      std::thread feed([&] {
        EXPECT_TRUE(write_all(ends.write_end.fd, bytes));
        // Closing the write end gives the reader its end of file.
        ends.write_end.reset();
      });
      tsraster::Result<tsraster::PixelImage> image = module.read_fd(ends.read_end.fd, as(PixelFormat::Rgba8));
      // Joined before anything can leave this scope: the thread refers to ends and bytes, and
      // destroying a joinable std::thread terminates the program.
      feed.join();
      expect_same(image, read_named(module, bytes, as(PixelFormat::Rgba8)));
    }
  }
}

TEST(ReadSource, StreamsRefuseNamingTheDescriptor) {
  const tsraster::Module module = module_or_die();
  for (const ChannelCase& channel : kChannels) {
    for (const RefusalCase& c : refusals()) {
      SCOPED_TRACE(std::string(channel.name) + ", " + c.name);
      Channel ends = channel.make();
      ASSERT_TRUE(write_all(ends.write_end.fd, c.bytes));  // all fit in the channel's buffer
      // Closed before the read, so that a short input meets end of file instead of waiting for
      // more bytes.
      ends.write_end.reset();
      tsraster::Result<tsraster::PixelInfo> read = module.read_rows_fd(
          ends.read_end.fd, as(PixelFormat::Rgb8),
          [](const tsraster::PixelInfo&, const uint8_t*, uint32_t) { return tsraster::Status(); });
      ASSERT_FALSE(read.ok());
      EXPECT_EQ(read.status().code(), c.code);
      // With no name given, the source is shown by its descriptor number, in the form '<fd N>'.
      EXPECT_EQ(read.status().message(), "'<fd " + std::to_string(ends.read_end.fd) + ">': " + c.words);
    }
  }
}

TEST(ReadSource, StreamIsReadNoFurtherThanTheHeadersImage) {
  // What follows a plain image in a stream is left there for the caller.
  const tsraster::Module module = module_or_die();
  // Rows of 5 pixels take 6 bytes with padding. The read must take the last pad byte as well, or
  // it would turn up in front of the bytes that follow.
  const Bytes bytes = sample_bytes(with_map(tsras_samples::header(5, 3, 8), 7));
  Channel ends = socket_channel();
  Bytes sent = bytes;
  sent.insert(sent.end(), {'n', 'e', 'x', 't'});
  ASSERT_TRUE(write_all(ends.write_end.fd, sent));
  ends.write_end.reset();
  expect_same(module.read_fd(ends.read_end.fd, as(PixelFormat::Rgb8)), read_named(module, bytes, as(PixelFormat::Rgb8)));
  // Must run after the image read above, since both consume the same stream. The write end is
  // closed, so read_all() ends after these four bytes.
  EXPECT_EQ(read_all(ends.read_end.fd), (Bytes{'n', 'e', 'x', 't'}));
}

TEST(ReadSource, StreamPastMaxInputIsRefused) {
  const tsraster::Module module = module_or_die();
  // A plain file fills its header's bound; a byte-run one stays below it,
  // so that the read has to look past max_input for the source's end.
  const Bytes plain = sample_bytes(tsras_samples::header(6, 4, 8));
  const Bytes encoded = sample_bytes(tsras_samples::header(6, 4, 8, sunras::RT_BYTE_ENCODED));
  struct Case {
    const char* name;
    const Bytes& bytes;
    // The largest accepted size, itself included: a file of exactly this many bytes passes, one
    // byte more is refused.
    uint64_t max_input;
    bool ok;
  };
  const Case cases[] = {
      {"plain: the whole file fits", plain, plain.size(), true},
      {"plain: one byte short", plain, plain.size() - 1, false},
      {"byte-run: the whole file fits", encoded, encoded.size(), true},
      {"byte-run: one byte short", encoded, encoded.size() - 1, false},
      {"shorter than a header", plain, 20, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes& bytes = c.bytes;
    Channel ends = pipe_channel();
    ASSERT_TRUE(write_all(ends.write_end.fd, bytes));
    ends.write_end.reset();
    tsraster::SourceOptions source;
    source.name = "upload";
    source.max_input = c.max_input;
    tsraster::Result<tsraster::PixelImage> image = module.read_fd(ends.read_end.fd, as(PixelFormat::Rgb8), source);
    EXPECT_EQ(image.ok(), c.ok) << image.status().message();
    if (!c.ok) {
      EXPECT_EQ(image.status().code(), FLT_ERR_READ);
      // The limit's message wins over other complaints: with max_input 20 the 32-byte header
      // cannot be completed, yet the error is not "header cut short".
      EXPECT_EQ(image.status().message(),
                "'upload': more than the " + std::to_string(c.max_input) + " bytes max_input allows");
    }
  }
}

TEST(ReadSource, RegularFileIsReadFromItsOffsetWhichStays) {
  const tsraster::Module module = module_or_die();
  const Bytes bytes = sample_bytes(tsras_samples::header(40, 30, 24, sunras::RT_BYTE_ENCODED));
  const tsraster::PixelImage want = read_named(module, bytes, as(PixelFormat::Rgb8));
  for (const size_t prefix : {size_t{0}, size_t{7}}) {
    SCOPED_TRACE("image after " + std::to_string(prefix) + " other bytes");
    ScratchDir dir;
    Bytes file(prefix, 'x');
    file.insert(file.end(), bytes.begin(), bytes.end());
    ASSERT_TRUE(tsras_samples::write_file(dir / "in", file));
    Fd in{open((dir / "in").c_str(), O_RDONLY | O_CLOEXEC)};
    // Places the offset on the image's first byte; with prefix 7, a read that started at the
    // beginning of the file would meet 'x' bytes instead of the header.
    ASSERT_EQ(lseek(in.fd, static_cast<off_t>(prefix), SEEK_SET), static_cast<off_t>(prefix));
    expect_same(module.read_fd(in.fd, as(PixelFormat::Rgb8)), want);
    // Unlike a pipe or socket, a regular file is left where the caller had it, so the same image
    // could be read again.
    EXPECT_EQ(lseek(in.fd, 0, SEEK_CUR), static_cast<off_t>(prefix));
  }
}

TEST(ReadSource, UnreadableDescriptorIsNamed) {
  const tsraster::Module module = module_or_die();
  ScratchDir dir;
  // Opened before the other descriptor is closed; a later open could be given the freed number,
  // and the "closed" case would then test an open file.
  Fd out{open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)};
  Fd closed{open("/dev/null", O_RDONLY | O_CLOEXEC)};
  // Saved before reset(), which overwrites the field with -1.
  const int gone = closed.fd;
  closed.reset();
  struct Case {
    const char* name;
    int fd;
  };
  const Case cases[] = {{"closed", gone}, {"opened for writing only", out.fd}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tsraster::Result<tsraster::PixelImage> image = module.read_fd(c.fd, as(PixelFormat::Rgb8));
    ASSERT_FALSE(image.ok());
    EXPECT_EQ(image.status().code(), FLT_ERR_OPEN);
    // Reading from a closed descriptor and from a write-only one both fail with EBADF, so the two
    // cases share one text.
    EXPECT_EQ(image.status().message(), "cannot read '<fd " + std::to_string(c.fd) + ">': Bad file descriptor");
  }
}

// ---- Writing to descriptors ---------------------------------------------------------

// An 8-bit palette image of 5 x 3 and what write() makes of it by name.
struct WriteSample {
  tsraster::pixels::Layout layout = tstest::layout_of(tsraster::pixels::Kind::Palette, 8, 5, 3, 6);
  // Three rows of 5 one-byte indices without padding, using the values 0 to 5 of the 6-entry
  // palette.
  Bytes pixels = Bytes{0, 1, 2, 3, 4, 5, 0, 1, 2, 3, 4, 5, 0, 1, 2};
  // Writes the image by name and returns the file's bytes, the reference for descriptor writes
  // made with the same options.
  Bytes named(const tsraster::Module& module, const tsraster::WriteOptions& options) const {
    ScratchDir dir;
    EXPECT_TRUE(module.write(dir / "named.ras", layout, pixels.data(), options).ok());
    return tsras_samples::read_file(dir / "named.ras");
  }
};

TEST(WriteSource, PipeAndSocketGetTheNamedWritesBytes) {
  const tsraster::Module module = module_or_die();
  const WriteSample sample;
  for (const ChannelCase& channel : kChannels) {
    for (const bool byte_run : {false, true}) {
      SCOPED_TRACE(std::string(channel.name) + (byte_run ? ", byte-run" : ", plain"));
      const tsraster::WriteOptions options = tstest::depth(std::nullopt, byte_run);
      Channel ends = channel.make();
      Bytes got;
      // Drains while the write is running, so that the writer cannot stall on a full channel.
      std::thread drain([&] { got = read_all(ends.read_end.fd); });
      const tsraster::Status written = module.write_fd(ends.write_end.fd, sample.layout, sample.pixels.data(), options);
      // Must come before the join: read_all() returns at end of file, which needs the write end
      // closed. The other order would hang.
      ends.write_end.reset();
      drain.join();
      ASSERT_TRUE(written.ok()) << written.message();
      EXPECT_EQ(got, sample.named(module, options));
    }
  }
}

TEST(WriteSource, RegularFileIsWrittenAtItsOffset) {
  const tsraster::Module module = module_or_die();
  const WriteSample sample;
  ScratchDir dir;
  ASSERT_TRUE(tsras_samples::write_file(dir / "out", Bytes{'h', 'e', 'a', 'd'}));
  // O_APPEND puts the output after the four bytes already there, so they must survive in front of
  // the image.
  Fd out{open((dir / "out").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC)};
  const tsraster::pixels::Layout& layout = sample.layout;
  // The callback points at row y inside the sample's pixels without copying; row 2 starts at byte
  // 10.
  const tsraster::Status written = module.write_rows_fd(out.fd, layout, tstest::depth(8), [&](uint32_t y, const uint8_t** row) {
    *row = sample.pixels.data() + size_t{y} * layout.row_bytes();
    return tsraster::Status();
  });
  ASSERT_TRUE(written.ok()) << written.message();
  Bytes want{'h', 'e', 'a', 'd'};
  const Bytes image = sample.named(module, tstest::depth(8));
  want.insert(want.end(), image.begin(), image.end());
  EXPECT_EQ(tsras_samples::read_file(dir / "out"), want);
}

TEST(WriteSource, RefusedImageWritesNothingAndNamesTheDescriptor) {
  // Index 5 in the last row does not fit 1 bit: the refusal comes after two
  // rows are out, but they went to the scratch file, not to the caller's
  // descriptor.
  const tsraster::Module module = module_or_die();
  tsraster::pixels::Layout layout = tstest::layout_of(tsraster::pixels::Kind::Palette, 8, 4, 3, 2);
  // The data holds index 5 with a palette of 2, so the layout must not claim that its indices stay
  // within the palette.
  layout.indices_bounded = false;
  // Four pixels to a row: the 5 is at position 10, which is row 2, column 2, the pixel named in
  // the message below.
  const Bytes pixels{0, 1, 1, 0, 1, 0, 0, 1, 0, 0, 5, 0};
  ScratchDir dir;
  Fd out{open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)};
  for (const std::string& name : {std::string(), std::string("result.ras")}) {
    SCOPED_TRACE(name);
    const tsraster::Status written = module.write_rows_fd(
        out.fd, layout, tstest::depth(1),
        [&](uint32_t y, const uint8_t** row) {
          *row = pixels.data() + size_t{y} * layout.row_bytes();
          return tsraster::Status();
        },
        name);
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.code(), tsraster::kErrArgument);
    const std::string shown = name.empty() ? "<fd " + std::to_string(out.fd) + ">" : name;
    EXPECT_EQ(written.message(), "'" + shown + "': depth 1 would lose information: pixel (2, 2) is index 5, past the 2 a 1-bit pixel holds");
  }
  // Checked after both refusals, which shared this descriptor, so a stray byte from either would
  // show.
  EXPECT_EQ(tsras_samples::read_file(dir / "out"), Bytes());
}

TEST(WriteSource, GoneReaderIsABrokenPipeNotASignal) {
  const tsraster::Module module = module_or_die();
  const WriteSample sample;
  Channel ends = pipe_channel();
  // With its one reader closed, the pipe makes a write fail with EPIPE and raises SIGPIPE, whose
  // default action ends the process.
  ends.read_end.reset();
  const tsraster::Status written = module.write_fd(ends.write_end.fd, sample.layout, sample.pixels.data(), tstest::depth(8));
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.code(), FLT_ERR_WRITE);
  EXPECT_EQ(written.message(), "cannot write '<fd " + std::to_string(ends.write_end.fd) + ">': Broken pipe");
  // No SIGPIPE is left pending for the process either.
  sigset_t pending;
  sigpending(&pending);
  // A signal that was merely blocked during the write would still be pending here, and would
  // strike once unblocked.
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

}  // namespace
