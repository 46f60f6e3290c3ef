// Preloaded into a server the benchmark starts (LD_PRELOAD): counts every
// allocation tcmalloc makes, by thread, into the file named by
// STORE_BENCH_ALLOC_COUNTS (store/alloc_counts.h). The hook must not
// allocate: its thread's slot is found once, in static thread storage.
#include <fcntl.h>
#include <gperftools/malloc_hook_c.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>

#include "store/alloc_counts.h"

namespace {

using fendal::bench::AllocSlot;
using fendal::bench::AllocTable;

AllocTable* table = nullptr;
__attribute__((tls_model("initial-exec"))) thread_local AllocSlot* slot = nullptr;

void OnNew(const void*, size_t size) {
  AllocSlot* s = slot;
  if (!s) {
    const uint32_t i = table->used.fetch_add(1, std::memory_order_relaxed);
    s = &table->slots[i < fendal::bench::kAllocSlots ? i : 0];
    if (i < fendal::bench::kAllocSlots) s->tid.store(static_cast<int64_t>(::syscall(SYS_gettid)));
    slot = s;
  }
  s->count.fetch_add(1, std::memory_order_relaxed);
  s->bytes.fetch_add(static_cast<int64_t>(size), std::memory_order_relaxed);
}

__attribute__((constructor)) void Start() {
  const char* path = std::getenv(fendal::bench::kAllocCountsVar);
  if (!path) return;
  const int fd = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0 || ::ftruncate(fd, sizeof(AllocTable)) != 0) return;
  void* p = ::mmap(nullptr, sizeof(AllocTable), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  if (p == MAP_FAILED) return;
  table = static_cast<AllocTable*>(p);
  table->used.store(1);  // slot 0 is for the threads past the last slot
  MallocHook_AddNewHook(&OnNew);
}

}  // namespace
