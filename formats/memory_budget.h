// SPDX-License-Identifier: MIT
// The memory that inputs held whole (interlaced PNG) may take together: the
// conversions of a batch share one budget, so --max-memory bounds the
// process, not each input. A counting semaphore over bytes.
#ifndef TSRASTER_FORMATS_MEMORY_BUDGET_H
#define TSRASTER_FORMATS_MEMORY_BUDGET_H

#include <stdint.h>

#include <condition_variable>
#include <mutex>

namespace tsras_tool {

class MemoryBudget {
 public:
  explicit MemoryBudget(uint64_t total) : total_(total), free_(total) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  uint64_t total() const { return total_; }

  // Bytes taken from the budget, given back when the Hold ends.
  class Hold {
   public:
    Hold() = default;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    Hold(Hold&& other) noexcept : budget_(other.budget_), bytes_(other.bytes_) { other.budget_ = nullptr; }
    Hold& operator=(Hold&& other) noexcept {
      if (this != &other) {
        release();
        budget_ = other.budget_;
        bytes_ = other.bytes_;
        other.budget_ = nullptr;
      }
      return *this;
    }
    ~Hold() { release(); }

   private:
    friend class MemoryBudget;
    Hold(MemoryBudget* budget, uint64_t bytes) : budget_(budget), bytes_(bytes) {}
    void release() {
      if (budget_ != nullptr) budget_->give(bytes_);
      budget_ = nullptr;
    }
    MemoryBudget* budget_ = nullptr;
    uint64_t bytes_ = 0;
  };

  // Takes `bytes` into *hold, waiting while other holds leave too little
  // free. Every hold ends with its conversion, so the wait ends: at worst
  // when all the others have finished and the budget is whole again. More
  // than total() can never be taken: false, at once.
  bool take(uint64_t bytes, Hold* hold) {
    if (bytes > total_) return false;
    std::unique_lock<std::mutex> lock(mutex_);
    freed_.wait(lock, [&] { return free_ >= bytes; });
    free_ -= bytes;
    lock.unlock();
    *hold = Hold(this, bytes);
    return true;
  }

 private:
  void give(uint64_t bytes) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      free_ += bytes;
    }
    freed_.notify_all();
  }

  const uint64_t total_;
  std::mutex mutex_;
  std::condition_variable freed_;
  uint64_t free_;
};

}  // namespace tsras_tool

#endif  // TSRASTER_FORMATS_MEMORY_BUDGET_H
