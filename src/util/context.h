#pragma once
// The request context every operation that may block takes first:
// cancellation, an optional deadline and request-scoped values. Copies are
// cheap and share the cancellation state; derived contexts see their parent's
// cancellation and the earlier of the two deadlines. It knows no database: a
// MongoDB session travels in the connection of the operation (mongo/conn.h).
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "util/error.h"

namespace fendal {

// A key of request-scoped values: a text of its own key type. Values stored
// under keys of different types never meet, even when the texts are equal.
template <class T>
concept ContextKey = requires(const T& key) {
  { key.text } -> std::convertible_to<std::string_view>;
};
// A key of a request-scoped object: a context key whose type names the
// object's type as `Object`.
template <class T>
concept ContextObjectKey = ContextKey<T> && requires { typename T::Object; };

// The type of the key under which a request context may carry the acting
// account's id.
struct ContextKeyCurrentUserIDType {
  std::string_view text;
};
// Nothing in this store sets it; handlers fall back to it when a call's
// metadata names no account.
inline constexpr ContextKeyCurrentUserIDType ContextKeyCurrentUserID{"currentUserID"};

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that is never cancelled and has no deadline or values.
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

  // The same context carrying a text value under `key`.
  template <ContextKey K>
  Context WithValue(const K& key, std::string value) const {
    Context c = *this;
    auto values = values_ ? std::make_shared<Values>(*values_) : std::make_shared<Values>();
    (*values)[{&kKeyType<K>, std::string(key.text)}] = std::move(value);
    c.values_ = std::move(values);
    return c;
  }
  template <ContextKey K>
  std::optional<std::string> Value(const K& key) const {
    if (!values_) return std::nullopt;
    auto it = values_->find({&kKeyType<K>, std::string(key.text)});
    if (it == values_->end()) return std::nullopt;
    return it->second;
  }

  // The same context carrying `object` under `key`, shared by its copies (an
  // operation's collector of what it did, which its caller reads afterwards).
  template <ContextObjectKey K>
  Context WithObject(const K& key, std::shared_ptr<typename K::Object> object) const {
    Context c = *this;
    auto objects = objects_ ? std::make_shared<Objects>(*objects_) : std::make_shared<Objects>();
    (*objects)[{&kKeyType<K>, std::string(key.text)}] = std::move(object);
    c.objects_ = std::move(objects);
    return c;
  }
  // The object under `key`; nullptr when there is none.
  template <ContextObjectKey K>
  typename K::Object* Object(const K& key) const {
    if (!objects_) return nullptr;
    auto it = objects_->find({&kKeyType<K>, std::string(key.text)});
    return it == objects_->end() ? nullptr : static_cast<typename K::Object*>(it->second.get());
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

 private:
  struct State {
    std::atomic<bool> canceled{false};
    std::shared_ptr<State> parent;
  };
  // One address per key type tells the types apart.
  template <class K>
  static constexpr char kKeyType = 0;
  using Values = std::map<std::pair<const void*, std::string>, std::string>;
  using Objects = std::map<std::pair<const void*, std::string>, std::shared_ptr<void>>;

  std::shared_ptr<State> state_;
  std::optional<Clock::time_point> deadline_;
  std::shared_ptr<const Values> values_;
  std::shared_ptr<const Objects> objects_;
};

}  // namespace fendal
