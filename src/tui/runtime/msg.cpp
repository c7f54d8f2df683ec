#include "tui/runtime/msg.h"

namespace kv::tui {

namespace {

std::vector<Cmd> nonEmpty(std::vector<Cmd> cmds) {
  std::vector<Cmd> out;
  for (auto& c : cmds) {
    if (c) out.push_back(std::move(c));
  }
  return out;
}

}  // namespace

Cmd Cmd::Of(Msg m) {
  Cmd c;
  c.value_ = std::move(m);
  return c;
}

Cmd Cmd::Wait(Fn fn) {
  Cmd c(std::move(fn));
  c.waits_ = true;
  return c;
}

Cmd Batch(std::vector<Cmd> cmds) {
  // A batch inside a batch is its commands.
  std::vector<Cmd> flat;
  for (auto& c : cmds) {
    if (c.Immediate()) {
      if (auto* inner = c.Run().As<BatchMsg>()) {
        flat.insert(flat.end(), inner->cmds.begin(), inner->cmds.end());
        continue;
      }
    }
    flat.push_back(std::move(c));
  }
  auto kept = nonEmpty(std::move(flat));
  if (kept.empty()) return {};
  if (kept.size() == 1) return kept[0];
  return Cmd::Of(BatchMsg{std::move(kept)});
}

Cmd Sequence(std::vector<Cmd> cmds) {
  auto kept = nonEmpty(std::move(cmds));
  if (kept.empty()) return {};
  if (kept.size() == 1) return kept[0];
  return Cmd::Of(SequenceMsg{std::move(kept)});
}

Cmd Tick(std::chrono::steady_clock::duration d,
         std::function<Msg(std::chrono::steady_clock::time_point)> fire) {
  return Cmd::Of(TimerMsg{d, std::move(fire)});
}

Cmd Quit() { return Cmd::Of(ProgramQuitMsg{}); }

}  // namespace kv::tui
