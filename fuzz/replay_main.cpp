// SPDX-License-Identifier: MIT
// Runs a fuzz harness without libFuzzer, so that ordinary builds (gcc too)
// replay the seeds and the kept crashers as a test.
//
//   replay [--mutate N] [--random N] [--seed S] PATH...
//
// Each PATH is a file or a directory of files (read in name order). Every
// input is run once; with --mutate, N variants of each (bytes flipped, set
// to values from the dictionary's alphabet, cut, or duplicated) follow it;
// with --random, N inputs of random bytes and lengths run at the end. The
// variants come from a fixed generator, so a failure repeats run after run.
// A broken invariant (or a sanitizer's report) ends the run; the input that
// caused it is named and written to replay-failure.bin in the current
// directory, to be run again or kept as a crasher.
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

#include <tsraster/sunras.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(undefined_behavior_sanitizer)
#define TS_REPLAY_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define TS_REPLAY_SANITIZED 1
#endif
#ifdef TS_REPLAY_SANITIZED
#include <sanitizer/common_interface_defs.h>
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

using Input = std::vector<uint8_t>;

struct Random {
  uint64_t state;
  uint64_t next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  }
  size_t below(size_t n) { return n == 0 ? 0 : size_t(next() % n); }
};

// Bytes that matter to the format: the magic, the escape, field values.
constexpr uint8_t kInteresting[] = {sunras::kMagicBytes[0], sunras::kMagicBytes[1], sunras::kMagicBytes[2],
                                    sunras::kMagicBytes[3], sunras::kEscape, 0x00, 0x01, 0x02, 0x03,
                                    0x04, 0x05, 0x08, 0x10, 0x18, 0x20, 0x7F, 0xFF, 0xFE};

Input mutate(const Input& in, Random& rng) {
  Input out = in;
  const int edits = 1 + int(rng.below(4));
  for (int e = 0; e < edits; ++e) {
    switch (rng.below(5)) {
      case 0:
        if (!out.empty()) out[rng.below(out.size())] ^= uint8_t(1u << rng.below(8));
        break;
      case 1:
        if (!out.empty()) out[rng.below(out.size())] = kInteresting[rng.below(sizeof kInteresting)];
        break;
      case 2:
        out.resize(rng.below(out.size() + 1));
        break;
      case 3: {
        const size_t from = rng.below(out.size() + 1);
        const size_t count = std::min(out.size() - from, rng.below(64));
        out.insert(out.begin() + long(rng.below(out.size() + 1)), in.begin() + long(std::min(from, in.size())),
                   in.begin() + long(std::min(from + count, in.size())));
        break;
      }
      default:
        out.push_back(uint8_t(rng.next()));
        break;
    }
  }
  return out;
}

bool read_file(const std::filesystem::path& path, Input* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

// The input being run, for the report of a run that does not come back.
const Input* g_input = nullptr;
const char* g_what = nullptr;

// Only async-signal-safe calls: this runs from a signal or a sanitizer's
// death callback.
void report_failure() {
  if (g_input == nullptr) return;
  const char head[] = "\nreplay: failed on ";
  (void)!write(2, head, sizeof head - 1);
  (void)!write(2, g_what, strlen(g_what));
  const char tail[] = "; the input is in replay-failure.bin\n";
  (void)!write(2, tail, sizeof tail - 1);
  const int fd = open("replay-failure.bin", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd >= 0) {
    (void)!write(fd, g_input->data(), g_input->size());
    close(fd);
  }
  g_input = nullptr;
}

void on_signal(int signal_number) {
  report_failure();
  ::signal(signal_number, SIG_DFL);
  raise(signal_number);
}

void run(const Input& input, const std::string& what) {
  g_input = &input;
  g_what = what.c_str();
  LLVMFuzzerTestOneInput(input.data(), input.size());
  g_input = nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  for (int sig : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) ::signal(sig, on_signal);
#ifdef TS_REPLAY_SANITIZED
  __sanitizer_set_death_callback(report_failure);
#endif
  long mutations = 0, randoms = 0;
  uint64_t seed = 0x5EED5EEDu;
  std::vector<std::filesystem::path> files;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if ((arg == "--mutate" || arg == "--random" || arg == "--seed") && i + 1 < argc) {
      const long value = strtol(argv[++i], nullptr, 0);
      if (arg == "--mutate") mutations = value;
      else if (arg == "--random") randoms = value;
      else seed = uint64_t(value);
      continue;
    }
    std::error_code error;
    if (std::filesystem::is_directory(arg, error)) {
      std::vector<std::filesystem::path> here;
      for (const auto& entry : std::filesystem::directory_iterator(arg))
        if (entry.is_regular_file()) here.push_back(entry.path());
      std::sort(here.begin(), here.end());
      files.insert(files.end(), here.begin(), here.end());
    } else if (std::filesystem::exists(arg, error)) {
      files.push_back(arg);
    } else {
      fprintf(stderr, "replay: no such input: %s\n", arg.c_str());
      return 2;
    }
  }
  if (files.empty() && randoms == 0) {
    fprintf(stderr, "replay: no inputs\n");
    return 2;
  }

  Random rng{seed};
  long runs = 0;
  for (const auto& path : files) {
    Input input;
    if (!read_file(path, &input)) {
      fprintf(stderr, "replay: cannot read %s\n", path.c_str());
      return 2;
    }
    run(input, path.string());
    ++runs;
    for (long m = 0; m < mutations; ++m, ++runs)
      run(mutate(input, rng), path.string() + " variant " + std::to_string(m) + " (seed " + std::to_string(seed) + ")");
  }
  for (long r = 0; r < randoms; ++r, ++runs) {
    Input input(rng.below(4096));
    for (uint8_t& b : input) b = uint8_t(rng.next());
    run(input, "random input " + std::to_string(r) + " (seed " + std::to_string(seed) + ")");
  }
  fprintf(stderr, "replay: %ld inputs from %zu files, every invariant held\n", runs, files.size());
  return 0;
}
