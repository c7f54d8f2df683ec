#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace kv {

Error Error::FromErrno(std::string_view context, int err) {
  std::string text(context);
  if (!text.empty()) text += ": ";
  text += std::strerror(err);
  const ErrorKind* kind = nullptr;
  if (err == ENOENT) kind = &ErrNotFound;
  Error e(std::move(text), kind);
  e.errno_ = err;
  return e;
}

}  // namespace kv
