#include "base/error.h"

#include <cstring>

namespace kv {
namespace {

// By number, with no call into the error category: this runs where the process may be out of
// everything, descriptors included.
const ErrorKind* kindOfNumber(int err) {
  switch (static_cast<std::errc>(err)) {
    case std::errc::no_such_file_or_directory:
      return &ErrNotFound;
    case std::errc::file_exists:
      return &ErrExists;
    case std::errc::not_a_directory:
      return &ErrNotADirectory;
    case std::errc::is_a_directory:
      return &ErrIsADirectory;
    default:
      return nullptr;
  }
}

}  // namespace

Error Error::FromErrno(std::string_view context, int err) {
  std::string text(context);
  if (!text.empty()) text += ": ";
  text += std::strerror(err);
  const ErrorKind* kind = kindOfNumber(err);
  // A name already taken is ErrExists only where the caller knows that is what it means (a
  // clash of temporary names, say, is not).
  if (kind == &ErrExists) kind = nullptr;
  Error e(std::move(text), kind);
  e.errno_ = err;
  return e;
}

const ErrorKind* KindOf(const std::error_code& ec) {
  if (!ec) return nullptr;
  if (ec.category() == std::generic_category()) return kindOfNumber(ec.value());
  // A system's own codes (Windows error numbers, say) through the condition they stand for.
  const std::error_condition cond = ec.default_error_condition();
  return cond.category() == std::generic_category() ? kindOfNumber(cond.value()) : nullptr;
}

}  // namespace kv
