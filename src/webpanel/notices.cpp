#include "webpanel/detail/notices.h"

#include <fmt/format.h>

#include "local/process.h"

namespace kv::webpanel::detail {

void emitServerSystem(host::Host& host, std::int64_t id, const std::string& text) {
  const auto& mgr = host.Manager();
  if (!mgr) return;
  auto p = mgr->Get(id);
  if (!p) {
    auto s = host.ServerByID(id);
    if (!s) return;
    p = mgr->GetOrCreate(id, s->path, s->game_slug, static_cast<int>(s->port.Int()));
  }
  p->EmitSystem(text);
}

}  // namespace kv::webpanel::detail
