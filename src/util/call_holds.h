#pragma once
// Lets the code that serves a call keep something of the code that let the
// call in, until serving ends: the front offers a call's slot of its budget
// under a token that travels with the call as metadata, and the handler
// takes it for as long as it runs, so that a client that leaves does not give
// back a slot whose handler still works.
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <string_view>
#include <unordered_map>

namespace fendal {

// The metadata key of the token. The front drops it from what clients send.
inline constexpr std::string_view kCallHoldKey = "fendal-call-hold";

class CallHolds {
 public:
  // Registers `hold` under a new token (random, so that no client guesses
  // one, and never 0).
  static uint64_t Offer(std::shared_ptr<void> hold) {
    thread_local std::mt19937_64 random(std::random_device{}());
    uint64_t token = 0;
    while (token == 0) token = random();
    Shard& s = ShardOf(token);
    std::lock_guard lock(s.mu);
    s.holds.emplace(token, std::move(hold));
    return token;
  }
  // What was offered under `token`, taken away; null once taken or withdrawn.
  static std::shared_ptr<void> Take(uint64_t token) {
    Shard& s = ShardOf(token);
    std::lock_guard lock(s.mu);
    auto it = s.holds.find(token);
    if (it == s.holds.end()) return nullptr;
    std::shared_ptr<void> hold = std::move(it->second);
    s.holds.erase(it);
    return hold;
  }
  // Drops an offer nobody took.
  static void Withdraw(uint64_t token) { Take(token).reset(); }

 private:
  struct Shard {
    std::mutex mu;
    std::unordered_map<uint64_t, std::shared_ptr<void>> holds;
  };
  static Shard& ShardOf(uint64_t token) {
    // Never destroyed: a hold let go while the process ends finds it there.
    static auto* shards = new std::array<Shard, 16>();
    return (*shards)[token % shards->size()];
  }
};

}  // namespace fendal
