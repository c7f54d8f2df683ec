#include "tui/local_state.h"

#include "host/host.h"

namespace kv::tui {

LocalStateMsg readLocalState(const Services& svc) {
  LocalStateMsg m{.panel_port = host::kDefaultPanelPort};
  if (auto pref = svc.prefs->Read("ui_pref")) m.ui_pref = std::move(*pref);
  if (const WebPanel* panel = &*svc.panel; panel->Available()) {
    m.panel_port = panel->Port();
    m.panel_running = panel->IsRunning();
    if (m.panel_running) {
      m.local_url = panel->LocalURL();
      m.base_url = panel->BaseURL();
    }
  }
  return m;
}

Cmd readLocalStateCmd(std::shared_ptr<const Services> svc) {
  // With the store locked for long, reads of every screen would only pile up behind it.
  if (svc->local_reads->exchange(true)) return {};
  return Cmd::Wait([svc = std::move(svc)] {
    Msg m(readLocalState(*svc));
    svc->local_reads->store(false);
    return m;
  });
}

}  // namespace kv::tui
