#include "util/executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace fendal {
namespace {

using namespace std::chrono_literals;

TEST(Executor, RunsTasksAtOnceUpToItsBound) {
  Executor executor(3);
  std::atomic<int> running{0}, peak{0}, done{0};
  {
    TaskGroup group(executor);
    for (int i = 0; i < 12; i++) {
      group.Go([&] {
        int now = ++running;
        for (int p = peak.load(); now > p && !peak.compare_exchange_weak(p, now);) {
        }
        std::this_thread::sleep_for(20ms);
        --running;
        ++done;
      });
    }
    group.Wait();
    EXPECT_EQ(done.load(), 12) << "Wait returns once every task has ended";
  }
  EXPECT_EQ(peak.load(), 3) << "three at once, never more";
}

TEST(Executor, GroupsOfOneExecutorWaitOnlyForTheirOwnTasks) {
  Executor executor(4);
  std::atomic<bool> release{false};
  TaskGroup slow(executor);
  slow.Go([&] {
    while (!release) std::this_thread::sleep_for(1ms);
  });
  std::atomic<int> quick_done{0};
  {
    TaskGroup quick(executor);
    for (int i = 0; i < 3; i++) quick.Go([&] { ++quick_done; });
  }  // the destructor waits too
  EXPECT_EQ(quick_done.load(), 3);
  release = true;
  slow.Wait();
}

TEST(Executor, DestructionRunsWhatIsQueued) {
  std::atomic<int> done{0};
  {
    Executor executor(1);
    for (int i = 0; i < 5; i++)
      executor.Submit([&] {
        std::this_thread::sleep_for(2ms);
        ++done;
      });
  }
  EXPECT_EQ(done.load(), 5);
}

}  // namespace
}  // namespace fendal
