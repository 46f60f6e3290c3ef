#pragma once
// Gives the memory the allocator holds free back to the system, so that the
// process shrinks again after a peak. tcmalloc keeps the pages freed in its
// page heap for reuse and hands them back only bit by bit as later frees go
// by, so a process that falls idle after a peak would keep it. A thread of
// its own looks every few seconds and releases what the page heap holds free
// beyond a little kept for reuse, which costs the calls nothing.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

namespace fendal::app {

class MemoryRelease {
 public:
  // How often the page heap is looked at, and what it may keep free.
  static constexpr auto kPeriod = std::chrono::seconds(5);
  static constexpr size_t kKeptFree = size_t{16} << 20;

  // Starts the thread when the process runs on tcmalloc (the sanitizer
  // builds do not), else nothing.
  MemoryRelease();
  // Stops the thread and joins it.
  ~MemoryRelease();
  MemoryRelease(const MemoryRelease&) = delete;
  MemoryRelease& operator=(const MemoryRelease&) = delete;

 private:
  void Run();

  std::mutex mu_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace fendal::app
