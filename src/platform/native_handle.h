// One owned handle of the operating system (a file descriptor here, a HANDLE on Windows), so
// that the portable headers never spell out what the system hands back.
#pragma once

#include <cstdint>

namespace kv::platform {

// Move-only; closes what it holds when it goes away. Not thread-safe.
class NativeHandle {
 public:
  using Raw = std::intptr_t;
  static constexpr Raw kInvalid = -1;

  NativeHandle() = default;
  explicit NativeHandle(Raw raw) : raw_(raw) {}
  ~NativeHandle() { Reset(); }
  NativeHandle(NativeHandle&& o) noexcept : raw_(o.Release()) {}
  NativeHandle& operator=(NativeHandle&& o) noexcept {
    if (this != &o) Reset(o.Release());
    return *this;
  }
  NativeHandle(const NativeHandle&) = delete;
  NativeHandle& operator=(const NativeHandle&) = delete;

  bool Valid() const { return raw_ != kInvalid; }
  Raw Get() const { return raw_; }
  // Gives the handle up without closing it.
  Raw Release() {
    Raw r = raw_;
    raw_ = kInvalid;
    return r;
  }
  // Closes the handle held (if any) and holds `raw` instead.
  void Reset(Raw raw = kInvalid);

 private:
  Raw raw_ = kInvalid;
};

}  // namespace kv::platform
