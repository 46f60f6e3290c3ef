#pragma once
// Allocations counted by thread in a process started with the counting
// library preloaded (alloc_count.cpp, through tcmalloc's new-hook; see
// AllocCountEnv): the counts live in a file that the process and this
// benchmark both map. Nothing of the process changes but one hook call per
// allocation.
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <map>
#include <string>

namespace fendal::bench {

struct AllocSlot {
  std::atomic<int64_t> tid, count, bytes;
};

// Slot 0 takes the threads that find no slot of their own.
constexpr size_t kAllocSlots = 1024;
struct AllocTable {
  std::atomic<uint32_t> used;
  AllocSlot slots[kAllocSlots];
};

// The variable that names the file to the preloaded library.
constexpr const char* kAllocCountsVar = "STORE_BENCH_ALLOC_COUNTS";

// The environment that makes a process count its allocations into `path`;
// empty when the library was not built (the sanitizer builds run without
// tcmalloc).
std::map<std::string, std::string> AllocCountEnv(const std::string& path);

// The counts of a process so far.
struct AllocUse {
  double count = 0, bytes = 0;
  std::map<pid_t, std::pair<double, double>> by_thread;  // count, bytes
};

class AllocCounts {
 public:
  explicit AllocCounts(std::string path) : path_(std::move(path)) {}
  ~AllocCounts();
  AllocCounts(const AllocCounts&) = delete;
  AllocCounts& operator=(const AllocCounts&) = delete;

  // False until the process has made and mapped its file.
  bool Now(AllocUse* use);
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  const AllocTable* table_ = nullptr;
};

}  // namespace fendal::bench
