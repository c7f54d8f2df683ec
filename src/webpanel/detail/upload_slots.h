// The count of uploads each panel session has in progress, bounded so that one session's slow
// uploads cannot hold every handler worker.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "webpanel/file_limits.h"

namespace kv::webpanel::detail {

class UploadSlots {
 public:
  // One upload in progress; the slot is given back when this goes.
  class Slot {
   public:
    Slot(Slot&& o) noexcept
        : owner_(std::exchange(o.owner_, nullptr)), session_(std::move(o.session_)) {}
    Slot& operator=(Slot&&) = delete;
    ~Slot() {
      if (owner_ != nullptr) owner_->release(session_);
    }

   private:
    friend class UploadSlots;
    Slot(UploadSlots* owner, std::string session) : owner_(owner), session_(std::move(session)) {}
    UploadSlots* owner_;
    std::string session_;
  };

  explicit UploadSlots(int per_session = kMaxUploadsPerSession) : per_session_(per_session) {}

  // A slot for one more upload of the session, or nothing when it already has its share.
  std::optional<Slot> Take(const std::string& session) {
    std::lock_guard lock(mu_);
    int& held = held_[session];
    if (held >= per_session_) return std::nullopt;
    ++held;
    return Slot(this, session);
  }

 private:
  void release(const std::string& session) {
    std::lock_guard lock(mu_);
    auto it = held_.find(session);
    if (it != held_.end() && --it->second <= 0) held_.erase(it);
  }

  const int per_session_;
  std::mutex mu_;
  std::map<std::string, int> held_;
};

// What a request over its session's share of uploads is told.
inline constexpr const char* kTooManyUploads =
    "Too many uploads in progress for this session; wait for one to finish.";

}  // namespace kv::webpanel::detail
