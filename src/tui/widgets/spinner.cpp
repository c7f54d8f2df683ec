#include "tui/widgets/spinner.h"

namespace kv::tui {

Spinner::Spinner() : token_(std::make_shared<int>(0)) {}

Cmd Spinner::next() {
  return Tick(interval, [owner = token_.get(), tag = tag_](auto) {
    return Msg(SpinnerTickMsg{.owner = owner, .tag = tag});
  });
}

Cmd Spinner::Start() {
  ++tag_;
  return next();
}

Cmd Spinner::Update(const Msg& msg) {
  auto* t = msg.As<SpinnerTickMsg>();
  if (t == nullptr || t->owner != token_.get() || t->tag != tag_ || frames.empty()) return {};
  frame_ = (frame_ + 1) % frames.size();
  return next();
}

std::string Spinner::View() const {
  if (frames.empty()) return "";
  return style.Render(frames[frame_ % frames.size()]);
}

}  // namespace kv::tui
