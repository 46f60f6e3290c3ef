#include "service/server_call_info.h"

#include <grpcpp/server_context.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "util/call_holds.h"

namespace fendal::service {
namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(50);

}  // namespace

// It polls while calls come, and sleeps once a whole interval has passed with
// nothing to watch; only then does a new call wake it. So a steady stream of
// calls, even one at a time, never pays for waking it (a wake for every call
// cost each call tens of microseconds, and under load ran a pass over every
// call for each new one, under the lock they all share).
CallWatcher::~CallWatcher() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

uint64_t CallWatcher::Watch(::grpc::ServerContext* call, const Context& ctx) {
  std::lock_guard lock(mu_);
  if (!thread_.joinable() && !stopping_) thread_ = std::thread([this] { Run(); });
  uint64_t id = ++last_id_;
  calls_.emplace(id, Entry{call, ctx});
  watched_since_pass_ = true;
  if (sleeping_) cv_.notify_one();
  return id;
}

void CallWatcher::Unwatch(uint64_t id) {
  std::lock_guard lock(mu_);
  calls_.erase(id);
}

void CallWatcher::Run() {
  std::vector<Context> ended;
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (calls_.empty() && !watched_since_pass_) {
      sleeping_ = true;
      cv_.wait(lock, [this] { return !calls_.empty() || stopping_; });
      sleeping_ = false;
      if (stopping_) return;
    }
    watched_since_pass_ = false;
    for (auto it = calls_.begin(); it != calls_.end();) {
      if (it->second.call->IsCancelled()) {
        ended.push_back(std::move(it->second.ctx));
        it = calls_.erase(it);
      } else {
        ++it;
      }
    }
    if (!ended.empty()) {
      // Outside the lock: a cancellation runs the hooks of the calls' waits.
      lock.unlock();
      for (const Context& ctx : ended) ctx.Cancel();
      ended.clear();
      lock.lock();
    }
    cv_.wait_for(lock, kPollInterval, [this] { return stopping_; });
  }
}

namespace {

Context CallDeadline(::grpc::ServerContext* call) {
  Context ctx = Context::Background().WithCancel();
  auto deadline = call->deadline();
  if (deadline == std::chrono::system_clock::time_point::max()) return ctx;
  auto left = deadline - std::chrono::system_clock::now();
  // Further than a century counts as none (and cannot overflow the clock).
  if (left > std::chrono::hours(24 * 365 * 100)) return ctx;
  return ctx.WithDeadline(Context::Clock::now() + std::chrono::duration_cast<Context::Clock::duration>(left));
}

}  // namespace

ServerCallInfo::ServerCallInfo(::grpc::ServerContext* call, CallWatcher& watcher)
    : call_(call), watcher_(watcher), ctx_(CallDeadline(call)), slot_(CallHolds::TakeFor(Metadata(kCallHoldKey))) {
  watch_ = watcher_.Watch(call, ctx_);
}

ServerCallInfo::~ServerCallInfo() { watcher_.Unwatch(watch_); }

std::optional<std::string_view> ServerCallInfo::Metadata(std::string_view key) const {
  const auto& metadata = call_->client_metadata();
  // lower_bound: the first of several values, in the order they arrived.
  auto it = metadata.lower_bound(::grpc::string_ref(key.data(), key.size()));
  if (it == metadata.end() || it->first != ::grpc::string_ref(key.data(), key.size())) return std::nullopt;
  return std::string_view(it->second.data(), it->second.size());
}

}  // namespace fendal::service
