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

std::string humanBytes(std::int64_t n) {
  static constexpr const char* kUnits[] = {"B", "KB", "MB", "GB", "TB"};
  double v = static_cast<double>(n);
  int unit = 0;
  while (v >= 1024 && unit < 4) {
    v /= 1024;
    ++unit;
  }
  if (unit == 0) return fmt::format("{} {}", n, kUnits[0]);
  return fmt::format("{:.1f} {}", v, kUnits[unit]);
}

}  // namespace kv::webpanel::detail
