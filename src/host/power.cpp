#include "host/power.h"

#include <string>

#include "host/servers.h"
#include "local/process.h"

namespace kv::host {

std::optional<PowerAction> ParsePowerAction(std::string_view text) {
  for (auto a :
       {PowerAction::kStart, PowerAction::kStop, PowerAction::kRestart, PowerAction::kKill}) {
    if (text == PowerActionName(a)) return a;
  }
  return std::nullopt;
}

std::string_view PowerActionName(PowerAction action) {
  switch (action) {
    case PowerAction::kStart:
      return "start";
    case PowerAction::kStop:
      return "stop";
    case PowerAction::kRestart:
      return "restart";
    case PowerAction::kKill:
      return "kill";
  }
  return "";
}

Status RunPowerAction(local::Process& p, PowerAction action) {
  switch (action) {
    case PowerAction::kStart:
      RefreshStartScript(p);
      return p.Start();
    case PowerAction::kStop:
      return p.Stop();
    case PowerAction::kRestart:
      RefreshStartScript(p);
      return p.Restart();
    case PowerAction::kKill:
      return p.Kill();
  }
  return Fail("unknown power action");
}

Status RunPowerAction(local::Process& p, std::string_view action) {
  auto parsed = ParsePowerAction(action);
  if (!parsed) return Fail("unknown power action: " + std::string(action));
  return RunPowerAction(p, *parsed);
}

}  // namespace kv::host
