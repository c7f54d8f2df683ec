#include "host/deletion.h"

#include "api/client.h"
#include "base/strings.h"
#include "local/manager.h"

namespace kv::host {

Result<local::ServerDeletion> DeleteServer(const Context& ctx, api::Client& client,
                                           local::Manager& manager, const api::Server& server) {
  const std::int64_t id = server.id.Int();
  const bool here =
      server.device_id.empty() || base::EqualFold(server.device_id, client.DeviceID());
  return local::DeleteServer(manager, server, here, [&](bool stopped_here) -> Status {
    if (stopped_here) {
      auto off = client.UpdateServer(ctx, id, {{"status", "offline"}, {"process_id", 0}});
      if (!off) return Fail(off.error());
      if (!off->OK()) return Fail("couldn't confirm the server is offline");
    }
    auto del = client.DeleteServer(ctx, id);
    if (!del) return Fail(del.error());
    if (!del->OK()) return Fail(del->ErrText());
    return Ok();
  });
}

}  // namespace kv::host
