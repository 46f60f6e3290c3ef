#pragma once
// The error value every operation returns beside its result. An empty Error is
// success. Errors are immutable and shared; the process-wide singletons
// (ErrEOF, ErrCanceled, the storage errors of dao/errors.h) are recognised by
// identity through Is(), never by their text. An error may carry a cause (the
// error it wraps) and a gRPC status (code and message).
#include <cassert>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace fendal {

class [[nodiscard]] Error {
 public:
  Error() = default;

  // A new error with its own identity.
  static Error New(std::string text) { return Error(std::make_shared<Impl>(Impl{std::move(text), {}, {}})); }
  // A new error with its own text that wraps `cause` (Go's fmt.Errorf("...: %w")).
  static Error Wrap(const Error& cause, std::string text) {
    return Error(std::make_shared<Impl>(Impl{std::move(text), cause.impl_, {}}));
  }
  // A gRPC status error; its text is the status message.
  static Error Status(int code, std::string message) {
    return Error(std::make_shared<Impl>(Impl{std::move(message), {}, code}));
  }

  explicit operator bool() const { return impl_ != nullptr; }
  bool ok() const { return impl_ == nullptr; }

  const std::string& Text() const {
    static const std::string kEmpty;
    return impl_ ? impl_->text : kEmpty;
  }
  Error Cause() const { return impl_ ? Error(impl_->cause) : Error(); }

  // Identity: the very same error value (both empty counts as the same).
  bool Is(const Error& other) const { return impl_ == other.impl_; }
  bool operator==(const Error& other) const { return Is(other); }

  // True when this error itself is a gRPC status error.
  bool IsStatus() const { return impl_ && impl_->code.has_value(); }
  // The gRPC code of this error or of the nearest cause that is a status error.
  std::optional<int> StatusCode() const {
    for (const Impl* p = impl_.get(); p; p = p->cause.get())
      if (p->code) return p->code;
    return std::nullopt;
  }
  // The nearest status error in the chain (this error first), or an empty error.
  Error FindStatus() const {
    for (Error e = *this; e; e = e.Cause())
      if (e.IsStatus()) return e;
    return {};
  }
  // True when `target` is this error or any of its causes.
  bool Wraps(const Error& target) const {
    for (Error e = *this; e; e = e.Cause())
      if (e.Is(target)) return true;
    return false;
  }

 private:
  struct Impl {
    std::string text;
    std::shared_ptr<const Impl> cause;
    std::optional<int> code;
  };
  explicit Error(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// End of input of a stream or reader.
inline const Error ErrEOF = Error::New("EOF");
// The request was cancelled by its caller.
inline const Error ErrCanceled = Error::New("context canceled");
// The request's deadline passed.
inline const Error ErrDeadlineExceeded = Error::New("context deadline exceeded");

// A value or the error that prevented it.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  // A value of another type that converts to T (an object for a pointer to
  // its contract, one alternative of a variant), made in place: no temporary
  // T is moved from.
  template <class U>
    requires(!std::is_same_v<std::decay_t<U>, T> && !std::is_convertible_v<U, Error> && std::is_convertible_v<U, T>)
  Result(U&& value) : value_(std::in_place, std::forward<U>(value)) {}  // NOLINT
  Result(Error err) : err_(std::move(err)) { assert(err_); }  // NOLINT
  // A blank value made in place, to be filled in there.
  explicit Result(std::in_place_t) : value_(std::in_place) {}

  bool ok() const { return !err_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return err_; }

  T& value() & { assert(value_); return *value_; }
  const T& value() const& { assert(value_); return *value_; }
  T&& value() && { assert(value_); return std::move(*value_); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

 private:
  std::optional<T> value_;
  Error err_;
};

}  // namespace fendal
