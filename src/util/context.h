#pragma once
// The request context every data-access operation takes first: cancellation,
// an optional deadline and, inside a transaction, the MongoDB client session
// that every read and write of the operation must join. Copies are cheap and
// share the cancellation state; derived contexts see their parent's
// cancellation and the earlier of the two deadlines.
#include <atomic>
#include <chrono>
#include <memory>
#include <map>
#include <optional>
#include <string>

#include "util/error.h"

struct _mongoc_client_session_t;

namespace fendal {

// The key under which a request context may carry the acting account's id.
// Nothing in this store sets it; handlers fall back to it when a call's
// metadata names no account.
inline constexpr const char* ContextKeyCurrentUserID = "currentUserID";

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that is never cancelled and has no deadline or session.
  static Context Background() { return Context(); }

  // A child that can be cancelled on its own (through Cancel() of the child or
  // of any copy of it) and is cancelled whenever its parent is.
  Context WithCancel() const {
    Context c = *this;
    c.state_ = std::make_shared<State>();
    c.state_->parent = state_;
    return c;
  }
  Context WithDeadline(Clock::time_point deadline) const {
    Context c = WithCancel();
    c.deadline_ = deadline_ && *deadline_ < deadline ? *deadline_ : deadline;
    return c;
  }
  Context WithTimeout(Clock::duration timeout) const { return WithDeadline(Clock::now() + timeout); }
  // The same context carrying a client session (not owned).
  Context WithSession(_mongoc_client_session_t* session) const {
    Context c = *this;
    c.session_ = session;
    return c;
  }

  // The same context carrying a text value under `key` (request-scoped values
  // such as "currentUserID").
  Context WithValue(const std::string& key, std::string value) const {
    Context c = *this;
    auto values = values_ ? std::make_shared<std::map<std::string, std::string>>(*values_)
                          : std::make_shared<std::map<std::string, std::string>>();
    (*values)[key] = std::move(value);
    c.values_ = std::move(values);
    return c;
  }
  std::optional<std::string> Value(const std::string& key) const {
    if (!values_) return std::nullopt;
    auto it = values_->find(key);
    if (it == values_->end()) return std::nullopt;
    return it->second;
  }

  // Cancels this context, its copies and every context derived from them.
  void Cancel() const {
    if (state_) state_->canceled.store(true, std::memory_order_release);
  }

  // ErrCanceled once cancelled, ErrDeadlineExceeded once the deadline passed,
  // otherwise empty.
  Error Err() const {
    for (const State* s = state_.get(); s; s = s->parent.get())
      if (s->canceled.load(std::memory_order_acquire)) return ErrCanceled;
    if (deadline_ && Clock::now() >= *deadline_) return ErrDeadlineExceeded;
    return {};
  }
  bool Done() const { return static_cast<bool>(Err()); }
  std::optional<Clock::time_point> Deadline() const { return deadline_; }
  _mongoc_client_session_t* Session() const { return session_; }

 private:
  struct State {
    std::atomic<bool> canceled{false};
    std::shared_ptr<State> parent;
  };
  std::shared_ptr<State> state_;
  std::optional<Clock::time_point> deadline_;
  _mongoc_client_session_t* session_ = nullptr;
  std::shared_ptr<const std::map<std::string, std::string>> values_;
};

}  // namespace fendal
