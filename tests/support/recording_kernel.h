// SPDX-License-Identifier: MIT
// A kernel for tests: in-memory files, every service call recorded with its
// arguments, any chosen call made to fail, and a ledger of handles and blocks
// so a test can see that everything taken was given back exactly once.
//
// The test executables define the nine kernel services here and forward them
// to the RecordingKernel current on the calling thread.
#ifndef TSRASTER_TESTS_RECORDING_KERNEL_H
#define TSRASTER_TESTS_RECORDING_KERNEL_H

#include <stdint.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <tsraster/filter.h>

namespace tstest {

enum class Op { Open, Read, Seek, Write, Close, Alloc, Free, InitBitmap, CreatePalette, Note };
constexpr Op kServiceOps[] = {Op::Open,  Op::Read, Op::Seek,       Op::Write,        Op::Close,
                              Op::Alloc, Op::Free, Op::InitBitmap, Op::CreatePalette};
const char* op_name(Op op);

struct Call {
  Op op;
  std::string text;     // open: file name; note: its label
  int64_t a = 0;        // open: flags; read/write/seek/close: handle; alloc: size; free: block id;
                        // init: width; palette: count
  int64_t b = 0;        // open: permission; read/write: count; seek: offset; init: height
  int64_t c = 0;        // seek: origin; init: depth
  int64_t result = 0;   // what the service returned (alloc: block id, 0 for null)
};

// "read(3, 10) = 10", "alloc(1024) = #1", "free(#1)", "note: row 0".
std::string describe(const Call& call);

class RecordingKernel {
 public:
  RecordingKernel();   // becomes the current kernel of this thread
  ~RecordingKernel();  // stops being it; frees what tests leaked
  RecordingKernel(const RecordingKernel&) = delete;
  RecordingKernel& operator=(const RecordingKernel&) = delete;

  static RecordingKernel& current();

  // Files.
  void add_file(const std::string& name, std::vector<uint8_t> bytes);
  bool has_file(const std::string& name) const;
  const std::vector<uint8_t>& file(const std::string& name) const;
  // Opens a file as the host does before a probe; the handle is the test's.
  int32_t open_for_test(const std::string& name);
  // Closes such a handle, unrecorded.
  void close_for_test(int32_t handle) { handles_.erase(handle); }

  // Faults: the nth call (from 1) of `op` returns `result` instead. A read
  // then delivers min(result, count) bytes when result >= 0; a write stores
  // that many; a seek does not move; alloc returns null whatever `result`;
  // a close still ends the handle; a palette is not made (0: none).
  void fail(Op op, int nth, int64_t result = -1);
  void clear_faults();

  // What happened.
  const std::vector<Call>& calls() const { return calls_; }
  std::vector<std::string> trace() const;                    // every call
  std::vector<std::string> trace(std::initializer_list<Op> ops) const;  // only these
  int count(Op op) const;
  void note(const std::string& label);  // records a Note (callbacks use it)
  void clear_calls() {
    calls_.clear();
    counts_.clear();
  }

  // The ledger.
  int open_handles() const { return static_cast<int>(handles_.size()); }
  int live_blocks() const { return static_cast<int>(blocks_.size()); }
  const std::vector<std::string>& misuse() const { return misuse_; }  // double close, bad free, ...
  // Palettes made by krnCreatePalette, by handle.
  const std::vector<PaletteEntry>& palette(uintptr_t handle) const;
  // Blocks are filled with this byte when allocated, so stale heap contents
  // show up in rows.
  static constexpr uint8_t kFreshByte = 0xA5;
  // Larger requests fail as a real allocator's would, without taking memory.
  static constexpr uint32_t kAllocCap = 256u << 20;

  // Service implementations (called by the krn* functions).
  int32_t open(const char* name, int32_t flags, int32_t permission);
  int32_t read(int32_t handle, void* buffer, int32_t count);
  int32_t seek(int32_t handle, int32_t offset, int32_t origin);
  int32_t write(int32_t handle, const void* buffer, int32_t count);
  int32_t close(int32_t handle);
  void* alloc(uint32_t size);
  int32_t free(void* block);
  int32_t init_bitmap(BitmapRecord* bitmap, int32_t width, int32_t height, int32_t depth);
  uintptr_t create_palette(const void* entries, int32_t count);

 private:
  struct Handle {
    std::string name;
    int64_t position = 0;
    bool test_owned = false;
  };
  struct Block {
    int64_t id;
    // Exactly the size asked, so that ASan sees a read one byte past the
    // end; new[] gives a block of 0 bytes an address of its own.
    std::unique_ptr<uint8_t[]> bytes;
  };
  std::optional<int64_t> fault(Op op);
  Call& record(Call call);

  std::map<std::string, std::vector<uint8_t>> files_;
  std::map<int32_t, Handle> handles_;
  std::map<void*, Block> blocks_;
  std::map<uintptr_t, std::vector<PaletteEntry>> palettes_;
  std::map<std::pair<Op, int>, int64_t> faults_;
  std::map<Op, int> counts_;
  std::vector<Call> calls_;
  std::vector<std::string> misuse_;
  int32_t next_handle_ = 3;
  int64_t next_block_ = 1;
  uintptr_t next_palette_ = 0x1000;
  RecordingKernel* previous_;
};

}  // namespace tstest

#endif  // TSRASTER_TESTS_RECORDING_KERNEL_H
