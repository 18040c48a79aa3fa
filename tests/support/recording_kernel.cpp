// SPDX-License-Identifier: MIT
#include "tests/support/recording_kernel.h"

#include <string.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include <tsraster/kernel.h>

namespace tstest {
namespace {

// Stands in for the kernel: the krn* functions at the end forward each call to the RecordingKernel
// this pointer names on the calling thread. A service first records the call, then consults the
// planned faults, acts on the in-memory files, handles, blocks or palettes, and stores its result
// in the record. Wrong use by the caller is noted in misuse_ rather than thrown, so a test can
// check it afterwards. A kernel must exist on the thread before any service is called there.
thread_local RecordingKernel* g_current = nullptr;

// Negative values print as 64-bit two's complement, so -1 gives 0xffffffffffffffff; that is 18
// characters and fits the buffer.
std::string hex(int64_t value) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

}  // namespace

const char* op_name(Op op) {
  switch (op) {
    case Op::Open: return "open";
    case Op::Read: return "read";
    case Op::Seek: return "seek";
    case Op::Write: return "write";
    case Op::Close: return "close";
    case Op::Alloc: return "alloc";
    case Op::Free: return "free";
    case Op::InitBitmap: return "init_bitmap";
    case Op::CreatePalette: return "create_palette";
    case Op::Note: return "note";
  }
  return "?";
}

std::string describe(const Call& call) {
  const std::string r = std::to_string(call.result);
  switch (call.op) {
    case Op::Open: return "open(" + call.text + ", " + hex(call.a) + ", " + hex(call.b) + ") = " + r;
    case Op::Read:
    case Op::Write: return std::string(op_name(call.op)) + "(" + std::to_string(call.a) + ", " + std::to_string(call.b) + ") = " + r;
    case Op::Seek:
      return "seek(" + std::to_string(call.a) + ", " + std::to_string(call.b) + ", " + std::to_string(call.c) + ") = " + r;
    // Close, free, init_bitmap and create_palette lines leave the result out, so a forced result
    // of theirs has to be read from calls().
    case Op::Close: return "close(" + std::to_string(call.a) + ")";
    // Block ids start at 1, so a result of 0 can only mean that no block was given.
    case Op::Alloc: return "alloc(" + std::to_string(call.a) + ") = " + (call.result ? "#" + r : "null");
    case Op::Free: return "free(#" + std::to_string(call.a) + ")";
    case Op::InitBitmap:
      return "init_bitmap(" + std::to_string(call.a) + ", " + std::to_string(call.b) + ", " + std::to_string(call.c) + ")";
    case Op::CreatePalette: return "create_palette(" + std::to_string(call.a) + ")";
    case Op::Note: return "note: " + call.text;
  }
  return "?";
}

// Remembering the previous kernel lets one be nested inside another. They must be destroyed in
// reverse order on the thread that made them, or the pointer is restored to the wrong kernel.
RecordingKernel::RecordingKernel() : previous_(g_current) { g_current = this; }

RecordingKernel::~RecordingKernel() { g_current = previous_; }

RecordingKernel& RecordingKernel::current() {
  if (g_current == nullptr) throw std::logic_error("no RecordingKernel on this thread");
  return *g_current;
}

void RecordingKernel::add_file(const std::string& name, std::vector<uint8_t> bytes) { files_[name] = std::move(bytes); }

bool RecordingKernel::has_file(const std::string& name) const { return files_.count(name) != 0; }

const std::vector<uint8_t>& RecordingKernel::file(const std::string& name) const {
  auto it = files_.find(name);
  if (it == files_.end()) throw std::logic_error("no file " + name);
  return it->second;
}

// Takes its number from the same counter as open(), so the two kinds of handle never collide, but
// it adds no record and does not advance the fault count. The true marks the handle as the test's,
// which makes a close() by the codec a misuse.
int32_t RecordingKernel::open_for_test(const std::string& name) {
  if (!has_file(name)) throw std::logic_error("no file " + name);
  const int32_t handle = next_handle_++;
  handles_[handle] = Handle{name, 0, true};
  return handle;
}

// A second fault for the same op and nth replaces the first.
void RecordingKernel::fail(Op op, int nth, int64_t result) { faults_[{op, nth}] = result; }

void RecordingKernel::clear_faults() { faults_.clear(); }

std::optional<int64_t> RecordingKernel::fault(Op op) {
  // Counts even when no fault is planned, since nth refers to calls reaching this point. After
  // fail(Op::Read, 2, 5) the first read finds nothing and the second gets 5. Read, write and seek
  // return before this on an unknown handle, so such calls are not counted. clear_calls() restarts
  // the numbering but keeps the faults.
  const int nth = ++counts_[op];
  auto it = faults_.find({op, nth});
  if (it == faults_.end()) return std::nullopt;
  return it->second;
}

// The reference points into calls_ and is good only until the next record; each service uses it to
// fill in the result before returning.
Call& RecordingKernel::record(Call call) {
  calls_.push_back(std::move(call));
  return calls_.back();
}

std::vector<std::string> RecordingKernel::trace() const {
  std::vector<std::string> out;
  for (const Call& call : calls_) out.push_back(describe(call));
  return out;
}

std::vector<std::string> RecordingKernel::trace(std::initializer_list<Op> ops) const {
  std::vector<std::string> out;
  for (const Call& call : calls_)
    if (std::find(ops.begin(), ops.end(), call.op) != ops.end()) out.push_back(describe(call));
  return out;
}

int RecordingKernel::count(Op op) const {
  // Counts recorded calls, failed ones included, so it can exceed the number used to match faults.
  return static_cast<int>(std::count_if(calls_.begin(), calls_.end(), [op](const Call& c) { return c.op == op; }));
}

void RecordingKernel::note(const std::string& label) { record(Call{Op::Note, label}); }

const std::vector<PaletteEntry>& RecordingKernel::palette(uintptr_t handle) const {
  auto it = palettes_.find(handle);
  if (it == palettes_.end()) throw std::logic_error("no palette " + std::to_string(handle));
  return it->second;
}

int32_t RecordingKernel::open(const char* name, int32_t flags, int32_t permission) {
  // Recorded before any check, so refused opens appear in the trace too.
  Call& call = record(Call{Op::Open, name ? name : "(null)", flags, permission});
  // A forced result returns before the files are touched: a failed create neither makes nor
  // empties the file.
  if (auto forced = fault(Op::Open)) return static_cast<int32_t>(call.result = *forced);
  const std::string file_name = name ? name : "";
  if (flags == KRN_OPEN_READ_FLAGS && permission == KRN_OPEN_READ_PERMISSION) {
    if (!has_file(file_name)) return static_cast<int32_t>(call.result = -1);
  } else if (flags == KRN_OPEN_CREATE_FLAGS && permission == KRN_OPEN_CREATE_PERMISSION) {
    // Makes the file when it is new and empties it when it exists.
    files_[file_name].clear();
  } else {
    misuse_.push_back("open with flags " + hex(flags) + " permission " + hex(permission));
    return static_cast<int32_t>(call.result = -1);
  }
  const int32_t handle = next_handle_++;
  handles_[handle] = Handle{file_name, 0, false};
  call.result = handle;
  return handle;
}

int32_t RecordingKernel::read(int32_t handle, void* buffer, int32_t count) {
  Call& call = record(Call{Op::Read, "", handle, count});
  auto it = handles_.find(handle);
  if (it == handles_.end()) {
    misuse_.push_back("read of handle " + std::to_string(handle));
    return static_cast<int32_t>(call.result = -1);
  }
  if (count < 0) misuse_.push_back("read of a negative count");
  std::vector<uint8_t>& bytes = files_[it->second.name];
  // A seek may have gone past the end, where nothing is left. In a 10-byte file at position 8, a
  // read of 4 finds 2 left and delivers 2.
  const int64_t left = std::max<int64_t>(0, static_cast<int64_t>(bytes.size()) - it->second.position);
  int64_t deliver = std::min<int64_t>(std::max(count, 0), left);
  int64_t result = deliver;
  if (auto forced = fault(Op::Read)) {
    result = *forced;
    // The forced value is returned as it is, but the bytes copied stay within what was available.
    // With 10 available, a forced 3 delivers 3, and a forced -1 delivers none and leaves the
    // position alone.
    deliver = std::clamp<int64_t>(*forced, 0, deliver);
  }
  if (deliver > 0) memcpy(buffer, bytes.data() + it->second.position, static_cast<size_t>(deliver));
  it->second.position += deliver;
  call.result = result;
  return static_cast<int32_t>(result);
}

int32_t RecordingKernel::seek(int32_t handle, int32_t offset, int32_t origin) {
  Call& call = record(Call{Op::Seek, "", handle, offset, origin});
  auto it = handles_.find(handle);
  if (it == handles_.end()) {
    misuse_.push_back("seek of handle " + std::to_string(handle));
    return static_cast<int32_t>(call.result = -1);
  }
  if (auto forced = fault(Op::Seek)) return static_cast<int32_t>(call.result = *forced);
  const int64_t size = static_cast<int64_t>(files_[it->second.name].size());
  int64_t base = 0;
  if (origin == KRN_SEEK_CUR) base = it->second.position;
  else if (origin == KRN_SEEK_END) base = size;
  else if (origin != KRN_SEEK_SET) return static_cast<int32_t>(call.result = -1);
  // The sum is made in 64 bits, so it cannot overflow before the range check. Offset -4 from the
  // end of a 100-byte file gives 96. A target past the end is allowed; one below 0 or above
  // INT32_MAX fails and leaves the position as it was.
  const int64_t target = base + offset;
  if (target < 0 || target > INT32_MAX) return static_cast<int32_t>(call.result = -1);
  it->second.position = target;
  return static_cast<int32_t>(call.result = target);
}

int32_t RecordingKernel::write(int32_t handle, const void* buffer, int32_t count) {
  Call& call = record(Call{Op::Write, "", handle, count});
  auto it = handles_.find(handle);
  if (it == handles_.end()) {
    misuse_.push_back("write of handle " + std::to_string(handle));
    // Unlike read and seek, which return -1 here, a write to an unknown handle returns 0.
    return static_cast<int32_t>(call.result = 0);
  }
  if (count < 0) misuse_.push_back("write of a negative count");
  int64_t stored = std::max(count, 0);
  int64_t result = stored;
  if (auto forced = fault(Op::Write)) {
    result = *forced;
    // A forced short write stores just that many bytes, and a negative one stores none, though the
    // forced value is what the caller sees.
    stored = std::clamp<int64_t>(*forced, 0, stored);
  }
  std::vector<uint8_t>& bytes = files_[it->second.name];
  const size_t end = static_cast<size_t>(it->second.position + stored);
  // Grows but never shrinks: 4 bytes at position 6 of an 8-byte file make it 10 long, while a
  // write in the middle keeps the tail. A gap left by seeking past the end is filled with zeros.
  if (bytes.size() < end) bytes.resize(end);
  if (stored > 0) memcpy(bytes.data() + it->second.position, buffer, static_cast<size_t>(stored));
  it->second.position += stored;
  call.result = result;
  return static_cast<int32_t>(result);
}

int32_t RecordingKernel::close(int32_t handle) {
  record(Call{Op::Close, "", handle});
  // Taken before the handle is looked up, so closes of unknown handles count towards nth as well;
  // they return 0 even when a result is forced.
  const auto forced = fault(Op::Close);
  auto it = handles_.find(handle);
  if (it == handles_.end()) {
    misuse_.push_back("close of handle " + std::to_string(handle) + " not open");
    return 0;
  }
  if (it->second.test_owned) misuse_.push_back("close of the host's handle " + std::to_string(handle));
  // The handle goes even after a forced failure or a misuse, so a second close is reported as not
  // open.
  handles_.erase(it);
  return forced ? static_cast<int32_t>(*forced) : 1;
}

void* RecordingKernel::alloc(uint32_t size) {
  Call& call = record(Call{Op::Alloc, "", size});
  // Only the presence of a fault matters here. The record keeps its result of 0, which describe()
  // prints as null.
  if (fault(Op::Alloc)) return nullptr;
  if (size > kAllocCap) return nullptr;
  Block block{next_block_++, std::unique_ptr<uint8_t[]>(new uint8_t[size])};
  memset(block.bytes.get(), kFreshByte, size);
  // Taken before the block is moved into the map; moving the unique_ptr leaves the bytes where
  // they are, so the address remains the right key.
  void* address = block.bytes.get();
  call.result = block.id;
  blocks_.emplace(address, std::move(block));
  return address;
}

int32_t RecordingKernel::free(void* block) {
  // The id is not known yet; it is filled in once the block is found, so a bad free shows as #0.
  Call& call = record(Call{Op::Free, "", 0});
  // Advances the count only; a fault planned for free does not change what it does, and the same
  // holds for init_bitmap.
  fault(Op::Free);
  auto it = blocks_.find(block);
  // A block already freed is no longer in the map, so a double free ends here without touching
  // memory.
  if (it == blocks_.end()) {
    misuse_.push_back(block ? "free of a block not allocated" : "free of null");
    return 0;
  }
  call.a = it->second.id;
  blocks_.erase(it);
  return 1;
}

int32_t RecordingKernel::init_bitmap(BitmapRecord* bitmap, int32_t width, int32_t height, int32_t depth) {
  record(Call{Op::InitBitmap, "", width, height, depth});
  fault(Op::InitBitmap);
  bitmap->width = width;
  bitmap->height = height;
  bitmap->bits_per_pixel = depth;
  return 1;
}

uintptr_t RecordingKernel::create_palette(const void* entries, int32_t count) {
  Call& call = record(Call{Op::CreatePalette, "", count});
  const auto forced = fault(Op::CreatePalette);
  // Checked ahead of the forced result, so a bad count is noted even when the call is made to
  // fail.
  if (count < 1 || count > 256) misuse_.push_back("palette of " + std::to_string(count) + " entries");
  if (forced) return static_cast<uintptr_t>(call.result = *forced);
  const uintptr_t handle = next_palette_++;
  const auto* first = static_cast<const PaletteEntry*>(entries);
  // Copies the entries, at most 256 of them, so the caller's array may go away afterwards.
  palettes_[handle].assign(first, first + std::clamp(count, 0, 256));
  call.result = static_cast<int64_t>(handle);
  return handle;
}

}  // namespace tstest

// The services the codec imports, bound to the current recording kernel.
extern "C" {
// The current kernel is looked up on every call, so a nested one takes over at once. Handles and
// blocks belong to the kernel that gave them out; passing them to another counts as misuse there,
// unless the same number is in use.
int32_t TS_CALL krnOpen(const char* name, int32_t flags, int32_t permission) {
  return tstest::RecordingKernel::current().open(name, flags, permission);
}
int32_t TS_CALL krnRead(int32_t handle, void* buffer, int32_t count) {
  return tstest::RecordingKernel::current().read(handle, buffer, count);
}
int32_t TS_CALL krnSeek(int32_t handle, int32_t offset, int32_t origin) {
  return tstest::RecordingKernel::current().seek(handle, offset, origin);
}
int32_t TS_CALL krnWrite(int32_t handle, const void* buffer, int32_t count) {
  return tstest::RecordingKernel::current().write(handle, buffer, count);
}
int32_t TS_CALL krnClose(int32_t handle) { return tstest::RecordingKernel::current().close(handle); }
void* TS_CALL krnAlloc(uint32_t size) { return tstest::RecordingKernel::current().alloc(size); }
int32_t TS_CALL krnFree(void* block) { return tstest::RecordingKernel::current().free(block); }
int32_t TS_CALL krnInitBitmap(BitmapRecord* bitmap, int32_t width, int32_t height, int32_t bits_per_pixel) {
  return tstest::RecordingKernel::current().init_bitmap(bitmap, width, height, bits_per_pixel);
}
uintptr_t TS_CALL krnCreatePalette(const void* entries, int32_t count) {
  return tstest::RecordingKernel::current().create_palette(entries, count);
}
}
