#pragma once
// Lets the code that serves a call keep something of the code that let the
// call in, until serving ends: the front hands the slot of its budget that a
// call passed to gRPC's own server holds to the handler that serves it, which
// keeps it for as long as it runs, so that a client that leaves does not give
// back a slot whose handler still works.
//
// Of a call, gRPC's in-process channel carries only its metadata, messages
// and deadline to the server's side, so no object travels with it: the slot
// waits in a table of the process under a token that the call's metadata
// carries (random, so that a client that reaches the server on a port of its
// own guesses none; the front drops the key from what clients send). The
// table is never destroyed: a hold let go while the process ends finds it
// there.
#include <array>
#include <charconv>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace fendal {

// The metadata key of the token.
inline constexpr std::string_view kCallHoldKey = "fendal-call-hold";

class CallHolds {
 public:
  // The front's side: `hold` on offer for as long as this lives, or until
  // Withdraw.
  class Offer {
   public:
    Offer() = default;
    explicit Offer(std::shared_ptr<void> hold) : token_(Register(std::move(hold))) {}
    Offer(Offer&& other) noexcept : token_(std::exchange(other.token_, 0)) {}
    Offer& operator=(Offer&& other) noexcept {
      if (this != &other) {
        Withdraw();
        token_ = std::exchange(other.token_, 0);
      }
      return *this;
    }
    Offer(const Offer&) = delete;
    Offer& operator=(const Offer&) = delete;
    ~Offer() { Withdraw(); }

    // The value that goes with the call under kCallHoldKey.
    std::string Token() const { return std::to_string(token_); }
    // Drops what the handler did not take.
    void Withdraw() {
      if (token_) Take(std::exchange(token_, 0)).reset();
    }

   private:
    uint64_t token_ = 0;
  };

  // The handler's side: what was offered under the token the call carries
  // (its metadata's value under kCallHoldKey), taken away; null when the call
  // carries none, or what it names was taken or withdrawn.
  static std::shared_ptr<void> TakeFor(std::optional<std::string_view> token) {
    if (!token) return nullptr;
    uint64_t t = 0;
    const char* end = token->data() + token->size();
    if (std::from_chars(token->data(), end, t).ptr != end || t == 0) return nullptr;
    return Take(t);
  }

 private:
  struct Shard {
    std::mutex mu;
    std::unordered_map<uint64_t, std::shared_ptr<void>> holds;
  };
  static Shard& ShardOf(uint64_t token) {
    static auto* shards = new std::array<Shard, 16>();
    return (*shards)[token % shards->size()];
  }
  // Registers `hold` under a new token (never 0).
  static uint64_t Register(std::shared_ptr<void> hold) {
    thread_local std::mt19937_64 random(std::random_device{}());
    uint64_t token = 0;
    while (token == 0) token = random();
    Shard& s = ShardOf(token);
    std::lock_guard lock(s.mu);
    s.holds.emplace(token, std::move(hold));
    return token;
  }
  static std::shared_ptr<void> Take(uint64_t token) {
    Shard& s = ShardOf(token);
    std::lock_guard lock(s.mu);
    auto it = s.holds.find(token);
    if (it == s.holds.end()) return nullptr;
    std::shared_ptr<void> hold = std::move(it->second);
    s.holds.erase(it);
    return hold;
  }
};

}  // namespace fendal
