#include "util/executor.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <stdexcept>
#include <string>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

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
        return Error();
      });
    }
    EXPECT_FALSE(group.Wait());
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
    return Error();
  });
  std::atomic<int> quick_done{0};
  {
    TaskGroup quick(executor);
    for (int i = 0; i < 3; i++)
      quick.Go([&] {
        ++quick_done;
        return Error();
      });
  }  // the destructor waits too
  EXPECT_EQ(quick_done.load(), 3);
  release = true;
  EXPECT_FALSE(slow.Wait());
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

// A group's failure is the one recorded last, by a task or by the request
// itself; every task still runs.
TEST(Executor, AGroupGivesTheFailureRecordedLast) {
  Executor executor(4);
  const Error first = Error::New("first"), second = Error::New("second"), own = Error::New("own");
  TaskGroup group(executor);
  std::atomic<int> ran{0};
  group.Go([&] {
    ++ran;
    return first;
  });
  EXPECT_TRUE(group.Wait().Is(first));
  group.Go([&] {
    std::this_thread::sleep_for(30ms);
    ++ran;
    return second;
  });
  group.Go([&] {
    ++ran;
    return Error();
  });
  EXPECT_TRUE(group.Wait().Is(second)) << "a success replaces no failure";
  group.Fail(own);
  EXPECT_TRUE(group.Wait().Is(own));
  EXPECT_EQ(ran.load(), 3);
}

// A bounded queue refuses what does not fit, a stopped executor everything;
// a group then runs its task on the caller's thread.
TEST(Executor, RefusedTasksAreLeftToTheCaller) {
  Executor executor(1, 1);
  std::atomic<bool> started{false}, release{false};
  std::atomic<int> ran{0};
  ASSERT_TRUE(executor.Submit([&] {
    started = true;
    while (!release) std::this_thread::sleep_for(1ms);
  }));
  while (!started) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(executor.Submit([&] { ++ran; })) << "the one place in the queue";
  std::function<void()> refused = [&] { ran += 10; };
  EXPECT_FALSE(executor.Submit(std::move(refused)));
  ASSERT_TRUE(refused) << "a refused task is left as it was";
  const std::thread::id caller = std::this_thread::get_id();
  std::thread::id ran_on;
  {
    TaskGroup group(executor);
    group.Go([&] {
      ran_on = std::this_thread::get_id();
      return Error();
    });
    EXPECT_FALSE(group.Wait());
  }
  EXPECT_EQ(ran_on, caller);
  release = true;
  executor.Stop();
  EXPECT_EQ(ran.load(), 1) << "what was queued ran, what was refused did not";
  EXPECT_FALSE(executor.Submit([] {}));
}

// Tasks given a time run at it, in time order, on the executor's own workers
// (a thousand waiting tasks hold no thread each); a cancelled one is destroyed
// at once and never runs; stopping drops those still waiting.
TEST(Executor, TimedTasksRunAtTheirTimeWithoutAThreadEach) {
  Executor executor(2);
  using Clock = Executor::Clock;
  const auto start = Clock::now();
  std::mutex mu;
  std::vector<std::pair<int, Clock::time_point>> ran;
  auto record = [&](int n) {
    return [&, n] {
      std::lock_guard lock(mu);
      ran.emplace_back(n, Clock::now());
    };
  };
  // Given out of order; a later earliest time wakes the timekeeper.
  ASSERT_NE(executor.SubmitAt(start + 300ms, record(3)), 0u);
  ASSERT_NE(executor.SubmitAt(start + 100ms, record(1)), 0u);
  auto held = std::make_shared<int>(0);
  const uint64_t cancelled = executor.SubmitAt(start + 200ms, [held, r = record(2)] { r(); });
  ASSERT_NE(executor.SubmitAt(start - 1s, record(0)), 0u) << "a time that has come runs at once";
  std::atomic<int> many{0};
  for (int i = 0; i < 1000; ++i) ASSERT_NE(executor.SubmitAt(start + 150ms, [&] { ++many; }), 0u);
  EXPECT_TRUE(executor.Cancel(cancelled));
  EXPECT_EQ(held.use_count(), 1) << "the cancelled task is gone";
  EXPECT_FALSE(executor.Cancel(cancelled));
  ASSERT_NE(executor.SubmitAt(start + 10s, record(99)), 0u);
  std::this_thread::sleep_for(450ms);
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(ran.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(ran[i].first, i == 0 ? 0 : i == 1 ? 1 : 3);
    EXPECT_NEAR(std::chrono::duration<double>(ran[1].second - start).count(), 0.1, 0.05);
    EXPECT_NEAR(std::chrono::duration<double>(ran[2].second - start).count(), 0.3, 0.05);
  }
  EXPECT_EQ(many.load(), 1000);
  executor.Stop();
  std::lock_guard lock(mu);
  EXPECT_EQ(ran.size(), 3u) << "stopping drops what waits for its time";
  EXPECT_EQ(executor.SubmitAt(start, [] {}), 0u);
}

// A task handed to the only idle worker, the one that keeps the time, does
// not lose the timed ones: the worker takes the time up again once done.
TEST(Executor, TimedTasksRunWhenTheirKeeperWasGivenATask) {
  // On a loaded machine this thread may wake only after the time has come,
  // and the worker has run the timed task already: then it is tried again.
  for (int attempt = 0; attempt < 20; ++attempt) {
    Executor executor(1);
    std::atomic<bool> timed{false}, busy_done{false}, ran{false};
    ASSERT_NE(executor.SubmitAt(Executor::Clock::now() + 50ms,
                                [&] {
                                  timed = busy_done.load();
                                  ran = true;
                                }),
              0u);
    std::this_thread::sleep_for(10ms);  // the worker waits for the time
    const bool handed = executor.TryRunIdle([&] {
      std::this_thread::sleep_for(100ms);
      busy_done = true;
    });
    if (!handed || ran) continue;  // the time came first
    for (int i = 0; i < 500 && !timed; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(timed.load()) << "it ran, after the task that held its only worker";
    return;
  }
  FAIL() << "the worker never waited for the time when the task came";
}

// TryRun starts a task at once or not at all (an event loop must never wait
// in line), TryRunIdle only on a thread that is there and idle; Submit queues
// a task while every thread is busy; all refuse once stopped, and Stop waits
// for the tasks in progress.
TEST(Executor, TryRunStartsAtOnceOrNotAtAllAndSubmitQueues) {
  Executor threads(2);
  EXPECT_FALSE(threads.TryRunIdle([] { ADD_FAILURE() << "no thread was idle"; }));
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> started{0}, finished{0};
  auto blocked = [&] {
    ++started;
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
    ++finished;
  };
  ASSERT_TRUE(threads.TryRun(blocked));
  ASSERT_TRUE(threads.TryRun(blocked));
  std::atomic<bool> ran{false};
  EXPECT_FALSE(threads.TryRun([&] { ran = true; }));
  EXPECT_TRUE(threads.Submit([&] { ran = true; }));  // in line
  for (int i = 0; i < 500 && started.load() < 2; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(started.load(), 2);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(ran.load());
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  for (int i = 0; i < 500 && !ran.load(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(ran.load());
  // Idle threads take new tasks at once.
  std::atomic<bool> again{false};
  for (int i = 0; i < 500 && !threads.TryRunIdle([&] { again = true; }); ++i) std::this_thread::sleep_for(1ms);
  threads.Stop();
  EXPECT_TRUE(again.load());
  EXPECT_EQ(finished.load(), 2);
  EXPECT_FALSE(threads.TryRun([] {}));
  EXPECT_FALSE(threads.TryRunIdle([] {}));
  EXPECT_FALSE(threads.Submit([] {}));
}

// A task goes to the worker that went idle last; idle workers above the kept
// number leave after the idle time, and new ones are made when work comes
// again; the workers carry the executor's name, and one whose task threw
// goes on after the failure was told.
TEST(Executor, ReusesTheLastIdleWorkerAndLetsTheSpareOnesGo) {
  std::atomic<int> failures{0};
  Executor::Options options;
  options.name = "test-pool";
  options.kept_idle = 1;
  options.idle_time = 300ms;  // long enough for the look at two idle ones
  options.on_failure = [&](const std::exception& e) {
    EXPECT_STREQ(e.what(), "thrown");
    ++failures;
  };
  Executor executor(3, options);
  std::mutex mu;
  std::condition_variable cv;
  int released = 0;  // the first `released` tasks may end
  std::vector<std::thread::id> ids(3);
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(executor.TryRun([&, i] {
      std::unique_lock lock(mu);
      ids[i] = std::this_thread::get_id();
      cv.wait(lock, [&] { return released > i; });
    }));
  auto release = [&](int n) {
    {
      std::lock_guard lock(mu);
      released = n;
    }
    cv.notify_all();
  };
  auto wait_idle = [&](size_t n) {
    for (int i = 0; i < 500 && executor.IdleThreads() != n; ++i) std::this_thread::sleep_for(1ms);
    return executor.IdleThreads();
  };
  release(1);
  ASSERT_EQ(wait_idle(1), 1u);
  release(2);
  ASSERT_EQ(wait_idle(2), 2u);
  std::thread::id on;
  std::string name;
  std::atomic<bool> done{false};
  ASSERT_TRUE(executor.TryRunIdle([&] {
    on = std::this_thread::get_id();
    char text[16] = {};
    pthread_getname_np(pthread_self(), text, sizeof text);
    name = text;
    done = true;
  }));
  for (int i = 0; i < 500 && !done; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(on, ids[1]) << "the worker that went idle last";
  EXPECT_EQ(name, "test-pool");
  release(3);
  EXPECT_EQ(executor.Threads(), 3u);
  for (int i = 0; i < 1000 && executor.Threads() > 1; ++i) std::this_thread::sleep_for(3ms);
  EXPECT_EQ(executor.Threads(), 1u) << "the spare idle workers left";
  ASSERT_TRUE(executor.Submit([] { throw std::runtime_error("thrown"); }));
  std::atomic<int> ran{0};
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(executor.Submit([&] { ++ran; }));
  executor.Stop();
  EXPECT_EQ(failures.load(), 1);
  EXPECT_EQ(ran.load(), 3);
}

// The process's address space in KiB, which a thread's stack is part of until
// the thread is joined.
long VmSizeKiB() {
  std::ifstream status("/proc/self/status");
  std::string key;
  long value = 0;
  while (status >> key) {
    if (key == "VmSize:") {
      status >> value;
      return value;
    }
    status.ignore(256, '\n');
  }
  return 0;
}

// The threads of a burst that leave for idleness are joined as they go, not
// only once a later burst needs a new thread: their stacks are given back.
TEST(Executor, ThreadsThatLeaveAfterABurstGiveBackTheirStacks) {
  constexpr size_t kBurst = 64;
  Executor::Options options;
  options.kept_idle = 1;
  options.idle_time = 500ms;
  Executor executor(kBurst, options);
  std::mutex mu;
  std::condition_variable cv;
  size_t running = 0;
  bool released = false;
  const long before = VmSizeKiB();
  for (size_t i = 0; i < kBurst; ++i)
    ASSERT_TRUE(executor.TryRun([&] {
      std::unique_lock lock(mu);
      ++running;
      cv.notify_all();
      cv.wait(lock, [&] { return released; });
    }));
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return running == kBurst; });
  }
  const long stacks = VmSizeKiB() - before;
  ASSERT_GT(stacks, static_cast<long>(kBurst) * 1024) << "the burst's stacks";
  {
    std::lock_guard lock(mu);
    released = true;
  }
  cv.notify_all();
  // Idle, each has what else a thread of its own makes (the C library's
  // memory arenas), which stays.
  for (int i = 0; i < 1000 && executor.IdleThreads() < kBurst; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(executor.IdleThreads(), kBurst);
  const long peak = VmSizeKiB();
  for (int i = 0; i < 1000 && executor.Threads() > 1; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(executor.Threads(), 1u);
  std::this_thread::sleep_for(100ms);  // the last to leave joins the others
  // The C library keeps some stacks for reuse; far from all of them.
  EXPECT_GT(peak - VmSizeKiB(), stacks / 2);
}

}  // namespace
}  // namespace fendal
