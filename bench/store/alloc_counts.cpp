/*
 * Reads the allocation counters that another process keeps in a shared file: the first Now that
 * can map the file keeps the mapping for later ones, and the destructor unmaps and deletes it.
 */
#include "store/alloc_counts.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace fendal::bench {

std::map<std::string, std::string> AllocCountEnv(const std::string& path) {
#ifdef STORE_BENCH_ALLOC_COUNT_LIB
  return {{"LD_PRELOAD", STORE_BENCH_ALLOC_COUNT_LIB}, {kAllocCountsVar, path}};
#else
  (void)path;
  return {};
#endif
}

AllocCounts::~AllocCounts() {
  if (table_) ::munmap(const_cast<AllocTable*>(table_), sizeof(AllocTable));
  ::unlink(path_.c_str());
}

bool AllocCounts::Now(AllocUse* use) {
  if (!table_) {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // A file still shorter than the table is not ready: touching a mapped page past its end would
    // raise SIGBUS.
    void* p = sizeof(AllocTable) <= static_cast<size_t>(::lseek(fd, 0, SEEK_END))
                  ? ::mmap(nullptr, sizeof(AllocTable), PROT_READ, MAP_SHARED, fd, 0)
                  : MAP_FAILED;
    ::close(fd);
    if (p == MAP_FAILED) return false;
    table_ = static_cast<const AllocTable*>(p);
  }
  *use = {};
  // Threads without a slot raise used too, so 1030 still means 1024 slots to read.
  const size_t used = std::min<size_t>(table_->used.load(), kAllocSlots);
  for (size_t i = 0; i < used; ++i) {
    const AllocSlot& s = table_->slots[i];
    const double count = static_cast<double>(s.count.load(std::memory_order_relaxed));
    const double bytes = static_cast<double>(s.bytes.load(std::memory_order_relaxed));
    use->count += count;
    use->bytes += bytes;
    auto& t = use->by_thread[static_cast<pid_t>(s.tid.load(std::memory_order_relaxed))];
    t.first += count;
    t.second += bytes;
  }
  return true;
}

}  // namespace fendal::bench
