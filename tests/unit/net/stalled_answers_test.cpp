// When a stream's answer counts as stalled on a window its client keeps shut:
// sweeps at times of the test's own, with the frames sent between them.
#include "net/stalled_answers.h"

#include <gtest/gtest.h>

namespace fendal::net {
namespace {

using namespace std::chrono_literals;

constexpr Clock::duration kLimit = 400ms;
const Clock::time_point kStart = Clock::time_point() + 1000h;
constexpr int32_t kOpen = 65535;

// One sweep of a case's stream, after the DATA frames sent since the last.
struct Look {
  Clock::duration at;  // since the first
  int sent_before = 0;
  bool waiting = true;
  int32_t window = 0;
  int32_t connection_window = kOpen;
};

TEST(StalledAnswers, ResetsAnAnswerWhoseWindowStaysShutForTheLimit) {
  struct Case {
    const char* name;
    std::vector<Look> looks;
    bool reset;  // at the last look, and never before
  } cases[] = {
      {"its window stays shut for the limit", {{0ms}, {kLimit}}, true},
      {"past the limit", {{0ms}, {kLimit / 2}, {3 * kLimit}}, true},
      {"shut for less than the limit", {{0ms}, {kLimit - 1ns}}, false},
      {"its answer progressed meanwhile", {{0ms}, {kLimit, 1}}, false},
      {"a frame went out, then the limit passed from the sweep after it",
       {{0ms}, {kLimit / 2, 1}, {kLimit}, {2 * kLimit}},
       true},
      {"its window opened", {{0ms}, {kLimit, 0, true, kOpen}}, false},
      {"its window opened a while, then shut again", {{0ms}, {kLimit / 2, 0, true, kOpen}, {kLimit}}, false},
      {"its window was open at first", {{0ms, 0, true, kOpen}, {kLimit / 2}, {3 * kLimit / 2}}, true},
      {"closing, or no output waiting", {{0ms, 0, false}, {kLimit, 0, false}, {3 * kLimit, 0, false}}, false},
      {"its output came after the first look", {{0ms, 0, false}, {kLimit}}, false},
      {"the connection's window shut, its own open", {{0ms, 0, true, kOpen, 0}, {kLimit, 0, true, kOpen, 0}}, true},
      {"its own shut, the connection's open", {{0ms, 0, true, 0, kOpen}, {kLimit, 0, true, 0, kOpen}}, true},
      {"the connection's window shut, then opened",
       {{0ms, 0, true, kOpen, 0}, {kLimit, 0, true, kOpen, kOpen}}, false},
      {"a window overdrawn by a smaller setting", {{0ms, 0, true, -100}, {kLimit, 0, true, -100}}, true},
  };
  for (const Case& c : cases) {
    StalledAnswers answers(kLimit);
    for (size_t i = 0; i < c.looks.size(); ++i) {
      const Look& look = c.looks[i];
      const auto reset = answers.Sweep(kStart + look.at, look.connection_window,
                                       {{7, look.waiting, look.window, look.sent_before > 0}});
      const bool last = i + 1 == c.looks.size();
      EXPECT_EQ(reset, last && c.reset ? std::vector<int32_t>{7} : std::vector<int32_t>{}) << c.name << ", look " << i;
    }
  }
}

// Each stream is judged on its own frames; a sweep gives only the stalled.
TEST(StalledAnswers, EachStreamOnItsOwn) {
  StalledAnswers answers(kLimit);
  EXPECT_TRUE(answers.Sweep(kStart, kOpen, {{1, true, 0}, {3, true, 0}, {5, true, 0}}).empty());
  EXPECT_EQ(answers.Sweep(kStart + kLimit, kOpen, {{1, true, 0}, {3, true, 0, true}, {5, true, 0}}),
            (std::vector<int32_t>{1, 5}));
}

// A stream that closed is forgotten: the time its window was first found
// shut counts for nothing later.
TEST(StalledAnswers, AClosedStreamIsForgotten) {
  StalledAnswers answers(kLimit);
  EXPECT_TRUE(answers.Sweep(kStart, kOpen, {{1, true, 0}}).empty());
  answers.Closed(1);
  EXPECT_TRUE(answers.Sweep(kStart + kLimit, kOpen, {{1, true, 0}}).empty());
  EXPECT_EQ(answers.Sweep(kStart + 2 * kLimit, kOpen, {{1, true, 0}}), std::vector<int32_t>{1});
}

}  // namespace
}  // namespace fendal::net
