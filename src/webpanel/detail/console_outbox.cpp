#include "webpanel/detail/console_outbox.h"

#include <string_view>
#include <vector>

namespace kv::webpanel::detail {

ConsoleOutbox::ConsoleOutbox(std::shared_ptr<net::WebSocket> ws, std::function<bool()> still_valid)
    : ws_(std::move(ws)), still_valid_(std::move(still_valid)) {}

void ConsoleOutbox::Push(std::span<const std::string> lines) {
  if (dropped_.load() || lines.empty()) return;
  // Once per batch rather than per line: a flood then costs one check per batch.
  if (still_valid_ && !still_valid_()) return Drop();
  std::vector<std::string_view> views(lines.begin(), lines.end());
  if (!ws_->QueueTexts(views)) Drop();
}

void ConsoleOutbox::PushBacklog(std::span<const std::string> lines) {
  size_t bytes = 0;
  size_t first = lines.size();
  while (first > 0 && bytes + lines[first - 1].size() <= kMaxBacklogBytes) {
    bytes += lines[--first].size();
  }
  Push(lines.subspan(first));
}

void ConsoleOutbox::Drop() {
  dropped_.store(true);
  ws_->Abort();
}

void ConsoleOutbox::End(int code, std::string_view reason) {
  if (dropped_.exchange(true)) return;
  ws_->Close(code, reason);
}

}  // namespace kv::webpanel::detail
