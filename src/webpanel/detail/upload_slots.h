// The uploads in progress (file and support ones together), bounded per account and in total so
// that one account's uploads cannot take the panel's connections and disk, and ended with the
// session that started them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "host/access.h"
#include "webpanel/file_limits.h"

namespace kv::webpanel::detail {

// Thread-safe.
class UploadSlots {
 public:
  // One upload in progress; the slot is given back when this goes.
  class Slot {
   public:
    Slot(Slot&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), id_(o.id_) {}
    Slot& operator=(Slot&&) = delete;
    ~Slot() {
      if (owner_ != nullptr) owner_->release(id_);
    }

   private:
    friend class UploadSlots;
    Slot(UploadSlots* owner, std::uint64_t id) : owner_(owner), id_(id) {}
    UploadSlots* owner_;
    std::uint64_t id_;
  };

  explicit UploadSlots(int per_account = kMaxUploadsPerAccount, int total = kMaxUploadsInTotal)
      : per_account_(per_account), total_(total) {}

  // A slot for one more upload of the session's account, or nothing when that account or the
  // panel as a whole has its share already. `abort` ends the upload should the session end
  // before the slot is given back; it is called under the slots' lock, so it must only signal
  // (it may run while the slot is being given back, never after).
  std::optional<Slot> Take(const host::PanelSession& session, std::function<void()> abort) {
    std::lock_guard lock(mu_);
    int& held = per_account_held_[session.user_id];
    if (held >= per_account_ || static_cast<int>(uploads_.size()) >= total_) {
      if (held == 0) per_account_held_.erase(session.user_id);
      return std::nullopt;
    }
    ++held;
    std::uint64_t id = next_id_++;
    uploads_.emplace(id, Upload{session.user_id, session.id, std::move(abort)});
    return Slot(this, id);
  }

  // The session is over (signed out, replaced, evicted by its account's cap, expired): its
  // uploads end with it.
  void EndSession(const std::string& session_id) {
    std::lock_guard lock(mu_);
    for (auto& [id, u] : uploads_) {
      if (u.session == session_id && u.abort) std::exchange(u.abort, nullptr)();
    }
  }

  int Held() {
    std::lock_guard lock(mu_);
    return static_cast<int>(uploads_.size());
  }

 private:
  struct Upload {
    std::int64_t account = 0;
    std::string session;
    std::function<void()> abort;
  };

  void release(std::uint64_t id) {
    std::lock_guard lock(mu_);
    auto it = uploads_.find(id);
    if (it == uploads_.end()) return;
    auto held = per_account_held_.find(it->second.account);
    if (held != per_account_held_.end() && --held->second <= 0) per_account_held_.erase(held);
    uploads_.erase(it);
  }

  const int per_account_;
  const int total_;
  std::mutex mu_;
  std::map<std::uint64_t, Upload> uploads_;       // mu_
  std::map<std::int64_t, int> per_account_held_;  // mu_
  std::uint64_t next_id_ = 1;                     // mu_
};

// What a request over its account's or the panel's share of uploads is told.
inline constexpr const char* kTooManyUploads =
    "Too many uploads in progress for this account; wait for one to finish.";

}  // namespace kv::webpanel::detail
