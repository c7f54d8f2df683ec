// Errors as values: a message, an optional kind compared by identity, and the wrapped cause.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace kv {

// A sentinel that classifies errors. Compare by address: `Is(err, ErrNotFound)`.
struct ErrorKind {
  const char* name;
};

inline constexpr ErrorKind ErrCanceled{"context canceled"};
inline constexpr ErrorKind ErrDeadlineExceeded{"context deadline exceeded"};
inline constexpr ErrorKind ErrNotFound{"not found"};
inline constexpr ErrorKind ErrLockViolation{"lock violation"};
// "file exists": the target of an operation that never replaces is already taken.
inline constexpr ErrorKind ErrExists{"file exists"};
inline constexpr ErrorKind ErrNotADirectory{"not a directory"};
inline constexpr ErrorKind ErrIsADirectory{"is a directory"};

class Error {
 public:
  // An error whose text is `text`, optionally of kind `kind`.
  explicit Error(std::string text, const ErrorKind* kind = nullptr)
      : text_(std::move(text)), kind_(kind) {}
  // An error of a kind whose text is the kind's name.
  explicit Error(const ErrorKind& kind) : text_(kind.name), kind_(&kind) {}

  // An error whose full text is `text` and that keeps `cause` in its chain (fmt "%w" style).
  static Error Wrapping(std::string text, Error cause) {
    Error e(std::move(text));
    e.cause_ = std::make_shared<Error>(std::move(cause));
    return e;
  }
  // An error from errno `err`, "<context>: <strerror>".
  static Error FromErrno(std::string_view context, int err);

  const std::string& What() const { return text_; }
  const ErrorKind* Kind() const { return kind_; }
  const Error* Cause() const { return cause_.get(); }
  // The system error number when this error came from a system call, else 0.
  int Errno() const { return errno_; }

 private:
  std::string text_;
  const ErrorKind* kind_ = nullptr;
  std::shared_ptr<const Error> cause_;
  int errno_ = 0;
};

// A value or an error. [[nodiscard]] so that an ignored failure does not compile; `(void)` marks
// the few results that are deliberately dropped.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  Result() = default;
  Result(const Base& b) : Base(b) {}
  Result(Base&& b) : Base(std::move(b)) {}
};
using Status = Result<void>;

// Ok() reads better than `Status{}` at a return site.
inline Status Ok() { return {}; }

// "<msg>: <cause>", keeping the cause for Is().
inline Error Wrap(Error cause, std::string_view msg) {
  std::string text(msg);
  text += ": ";
  text += cause.What();
  return Error::Wrapping(std::move(text), std::move(cause));
}

// True when `err` or any error it wraps has kind `kind`.
inline bool Is(const Error& err, const ErrorKind& kind) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->Kind() == &kind) return true;
  }
  return false;
}

// The kind of a standard library error (ErrNotFound, ErrExists, ErrNotADirectory or
// ErrIsADirectory), the same on every system; null for any other error and for none.
const ErrorKind* KindOf(const std::error_code& ec);
inline bool Is(const std::error_code& ec, const ErrorKind& kind) { return KindOf(ec) == &kind; }

inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected(Error(std::move(text)));
}
inline std::unexpected<Error> Fail(Error err) { return std::unexpected(std::move(err)); }

}  // namespace kv
