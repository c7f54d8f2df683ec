// What the settings screen's source files share: the labels its parts compare, the spinner's
// interval, and putting a call's outcome into a message.
#pragma once

#include <chrono>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "tui/localization_ui.h"
#include "tui/runtime/msg.h"

namespace kv::tui::settings_detail {

inline constexpr auto kSpinnerEvery = std::chrono::milliseconds(150);
inline constexpr std::string_view kUninstallBusy = uiKey("uninstalling Kestrova");
inline constexpr std::string_view kFarwireDisconnect = uiKey("farwire disconnect");
inline constexpr std::string_view kPanelTunnel = uiKey("Web Panel tunnel");

// A background call's reply, or its error, carried in the message `m`.
template <class M, class R>
Msg withReply(M m, Result<R> r) {
  if (r) {
    m.resp = std::move(*r);
  } else {
    m.err = r.error();
  }
  return Msg(std::move(m));
}

}  // namespace kv::tui::settings_detail
