#pragma once
// The request context every operation that may block takes first:
// cancellation, an optional deadline and request-scoped values. Copies are
// cheap and share the cancellation state; derived contexts see their parent's
// cancellation and the earlier of the two deadlines. It knows no database: a
// MongoDB session travels in the connection of the operation (mongo/conn.h).
//
// A wait ends when the context does: WaitUntil and SleepFor sleep until then,
// and a hook (OnCancel) runs on the thread that cancels, so that a wait on
// something else (a condition variable, a socket) can be woken at once. Making,
// deriving and checking a context take no lock; only waits register.
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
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
    c.values_ = With<K>(values_, key.text, std::move(value));
    return c;
  }
  template <ContextKey K>
  std::optional<std::string> Value(const K& key) const {
    if (const std::string* value = Find<K>(values_, key.text)) return *value;
    return std::nullopt;
  }

  // The same context carrying `object` under `key`, shared by its copies (an
  // operation's collector of what it did, which its caller reads afterwards).
  template <ContextObjectKey K>
  Context WithObject(const K& key, std::shared_ptr<typename K::Object> object) const {
    Context c = *this;
    c.objects_ = With<K>(objects_, key.text, std::shared_ptr<void>(std::move(object)));
    return c;
  }
  // The object under `key`; nullptr when there is none.
  template <ContextObjectKey K>
  typename K::Object* Object(const K& key) const {
    const std::shared_ptr<void>* object = Find<K>(objects_, key.text);
    return object ? static_cast<typename K::Object*>(object->get()) : nullptr;
  }

  // Cancels this context, its copies and every context derived from them,
  // and runs the hooks of all of them.
  void Cancel() const {
    // With the hooks' registration, seq_cst: either this sees a hook or the
    // hook's registration sees the cancellation.
    if (state_ && !state_->canceled.exchange(true) && state_->hooks.load()) {
      // A hook may end whatever holds this context, and this context too.
      std::shared_ptr<State> keep = state_;
      keep->RunHooks();
    }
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

  // Sleeps until `until`, or less when the context is cancelled or its
  // deadline passes first: then the context's error, else empty.
  Error WaitUntil(Clock::time_point until) const;
  Error SleepFor(Clock::duration d) const;
  // Until the context ends (for good, when it cannot).
  Error Wait() const { return WaitUntil(Clock::time_point::max()); }

  class Hook;

 private:
  struct Link;
  // As small as it was before it had hooks: one is made per call.
  struct State {
    std::atomic<bool> canceled{false};
    // Guards the list of hooks (a spin lock: it is held for a few pointer
    // moves, and only by waits and by the first Cancel).
    std::atomic<bool> locked{false};
    // The hooks of this context and those derived from it, run by the first
    // Cancel.
    std::atomic<Link*> hooks{nullptr};
    std::shared_ptr<State> parent;

    void Lock();
    void Unlock() { locked.store(false, std::memory_order_release); }
    void RunHooks();
  };
  // One address per key type tells the types apart.
  template <class K>
  static constexpr char kKeyType = 0;
  using Values = std::map<std::pair<const void*, std::string>, std::string>;
  using Objects = std::map<std::pair<const void*, std::string>, std::shared_ptr<void>>;

  // A copy of `map` (a new map when there is none) with `value` under key
  // type K and `text`; what is under them in `map`, or nullptr.
  template <class K, class Map>
  static std::shared_ptr<const Map> With(const std::shared_ptr<const Map>& map, std::string_view text,
                                         typename Map::mapped_type value) {
    auto copy = map ? std::make_shared<Map>(*map) : std::make_shared<Map>();
    (*copy)[{&kKeyType<K>, std::string(text)}] = std::move(value);
    return copy;
  }
  template <class K, class Map>
  static const typename Map::mapped_type* Find(const std::shared_ptr<const Map>& map, std::string_view text) {
    if (!map) return nullptr;
    auto it = map->find({&kKeyType<K>, std::string(text)});
    return it == map->end() ? nullptr : &it->second;
  }

  std::shared_ptr<State> state_;
  std::optional<Clock::time_point> deadline_;
  std::shared_ptr<const Values> values_;
  std::shared_ptr<const Objects> objects_;
};

struct Context::Link {
  Link* prev = nullptr;
  Link* next = nullptr;
  State* state = nullptr;
  Hook* hook = nullptr;
  bool linked = false;
};

// What runs once when a context is cancelled, by itself or through any
// context it derives from: on the cancelling thread, or at once on this one
// when the context already is. A deadline runs nothing; a wait bounds itself
// by Deadline(). A hook must be short and must not take a lock that is held
// where its context is cancelled, nor one held where the hook is destroyed:
// once it is detached, the hook neither runs nor will. A hook may destroy
// itself (or what owns it) as it runs.
class Context::Hook {
 public:
  Hook(const Hook&) = delete;
  Hook& operator=(const Hook&) = delete;

 protected:
  Hook() = default;
  ~Hook() { Detach(); }
  // Registers with `ctx` and every context it derives from; the derived
  // hook calls it last in its constructor and Detach first in its destructor.
  void Attach(const Context& ctx);
  void Detach();

 private:
  friend struct Context::State;
  virtual void Run() = 0;
  bool Claim() { return !ran_.exchange(true, std::memory_order_acq_rel); }

  static constexpr size_t kInlineLinks = 4;  // deeper chains are rare
  std::shared_ptr<State> state_;             // keeps the states linked to alive
  std::atomic<bool> ran_{false};
  // Being run (outside the lock) by `runner_`; set under the lock of the
  // state that runs it, and let go last.
  std::atomic<bool> running_{false};
  std::thread::id runner_;
  // The runner's flag that the hook was destroyed by its own run; touched by
  // the runner only.
  bool* gone_ = nullptr;
  size_t links_size_ = 0;
  Link* links_ = nullptr;
  Link inline_links_[kInlineLinks];
  std::unique_ptr<Link[]> more_links_;
};

// A hook that calls `fn`.
template <class Fn>
class OnCancel final : public Context::Hook {
 public:
  OnCancel(const Context& ctx, Fn fn) : fn_(std::move(fn)) { Attach(ctx); }
  ~OnCancel() { Detach(); }

 private:
  void Run() override { fn_(); }
  Fn fn_;
};

}  // namespace fendal
