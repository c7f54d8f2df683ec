#include "tui/server/power.h"

#include "base/json.h"
#include "base/strings.h"
#include "base/task_group.h"
#include "host/server_control.h"
#include "local/manager.h"
#include "local/process.h"
#include "local/server_settings.h"

namespace kv::tui {

std::pair<std::string, bool> LocalActionResultMsg::StatusLine(const Services& svc) const {
  std::string word = svc.Text(action);
  if (err) {
    return {svc.Format("{value1} failed: {value2}", {{"value1", word}, {"value2", err->What()}}),
            true};
  }
  return {svc.Format("{value1} complete.", {{"value1", word}}), false};
}

Cmd localPowerCmd(std::shared_ptr<const Services> svc, const api::Server& server,
                  const std::string& action) {
  // A start may download a Java runtime, a restart waits for the stop, and in front of a
  // daemon every action waits for it.
  return Cmd::Wait([svc = std::move(svc), id = server.id.Int(), path = server.path,
                    slug = server.game_slug, port = static_cast<int>(server.port.Int()), action] {
    LocalActionResultMsg out{.server_id = id, .action = action};
    if (!svc->procs || !svc->control) {
      out.err = Error(svc->Text("the server manager is not running"));
      return Msg(std::move(out));
    }
    auto power = host::ParsePowerAction(action);
    if (!power) {
      out.err = Error("unknown action " + base::Quote(action));
      return Msg(std::move(out));
    }
    int use = port;
    if (action == "start" || action == "restart") {
      int configured = local::ConfiguredServerPort(*svc->procs->Store(), id, path, slug, port);
      if (configured > 0 && configured != port) {
        use = configured;
        out.port = configured;
        if (svc->tasks && svc->client) {
          (void)svc->tasks->Spawn([client = svc->client, id, configured](const Context& ctx) {
            (void)client->UpdateServer(ctx, id, base::Json{{"port", configured}});
          });
        }
      }
    }
    // The record must exist, with the port in use, before the one power switch acts on it.
    (void)svc->procs->GetOrCreate(id, path, slug, use);
    if (auto st = svc->control->Power(id, *power); !st) out.err = st.error();
    return Msg(std::move(out));
  });
}

}  // namespace kv::tui
