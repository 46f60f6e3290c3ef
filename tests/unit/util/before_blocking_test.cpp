#include "util/before_blocking.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "util/context.h"
#include "util/executor.h"

namespace fendal {
namespace {

using namespace std::chrono_literals;

void Count(void* given) { ++*static_cast<int*>(given); }

TEST(ThreadLoan, GivenBackOnceAtTheFirstWaitOfItsThread) {
  Executor executor(1);
  int given = 0;
  {
    ThreadLoan loan(&Count, &given);
    EXPECT_TRUE(HoldingLoan());
    // Waits with nothing to wait for keep it.
    EXPECT_FALSE(Context::Background().SleepFor(0ms));
    EXPECT_FALSE(TaskGroup(executor).Wait());
    // Another thread's wait is its own.
    std::thread([] {
      EXPECT_FALSE(HoldingLoan());
      EXPECT_FALSE(Context::Background().SleepFor(1ms));
    }).join();
    EXPECT_EQ(given, 0);

    EXPECT_FALSE(Context::Background().SleepFor(1ms));
    EXPECT_EQ(given, 1);
    EXPECT_FALSE(HoldingLoan());
    BeforeBlocking();
    EXPECT_EQ(given, 1);
  }
  {
    ThreadLoan loan(&Count, &given);
    TaskGroup group(executor);
    group.Go([] {
      std::this_thread::sleep_for(10ms);
      return Error();
    });
    EXPECT_FALSE(group.Wait());
    EXPECT_EQ(given, 2);
  }
  // With the loan gone, a wait gives nothing back.
  EXPECT_FALSE(HoldingLoan());
  EXPECT_FALSE(Context::Background().SleepFor(1ms));
  EXPECT_EQ(given, 2);
}

}  // namespace
}  // namespace fendal
