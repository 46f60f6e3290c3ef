#include "util/id.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <set>
#include <thread>

using namespace fendal;

TEST(ID, EncodingOfKnownBytes) {
  std::array<uint8_t, 12> zero{};
  EXPECT_EQ(id_internal::EncodeID(zero), "00000000000000000000");
  std::array<uint8_t, 12> ones;
  ones.fill(0xFF);
  EXPECT_EQ(id_internal::EncodeID(ones), "vvvvvvvvvvvvvvvvvvvg");  // last digit: the 96th bit + four zero bits
  std::array<uint8_t, 12> seq = {0x4d, 0x88, 0xe1, 0x5b, 0x60, 0xf4, 0x86, 0xe4, 0x28, 0x41, 0x2d, 0xc9};
  EXPECT_EQ(id_internal::EncodeID(seq), "9m4e2mr0ui3e8a215n4g");
}

TEST(ID, FormatAndLayout) {
  const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  auto a = id_internal::NewRawID();
  auto b = id_internal::NewRawID();
  uint32_t secs = (a[0] << 24) | (a[1] << 16) | (a[2] << 8) | a[3];
  EXPECT_LE(std::abs(static_cast<long long>(secs) - before), 2);
  // Same machine and process; the counter moves by one.
  EXPECT_TRUE(std::equal(a.begin() + 4, a.begin() + 9, b.begin() + 4));
  uint32_t ca = (a[9] << 16) | (a[10] << 8) | a[11], cb = (b[9] << 16) | (b[10] << 8) | b[11];
  EXPECT_EQ((ca + 1) & 0xFFFFFF, cb);
  std::string id = NewID();
  ASSERT_EQ(id.size(), 20u);
  for (char c : id) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'v')) << id;
}

TEST(ID, UniqueAcrossThreads) {
  constexpr int kThreads = 8, kPer = 20000;
  std::vector<std::vector<std::string>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPer; ++i) ids[t].push_back(NewID());
    });
  for (auto& th : threads) th.join();
  std::set<std::string> all;
  for (auto& v : ids) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), size_t{kThreads} * kPer);
}
