#include "tui/update.h"

#include <vector>

#include "tui/localization_ui.h"

namespace kv::tui {

namespace {

// Inside the border: 54 columns, 4 of padding on each side.
constexpr int kBoxWidth = 54;
constexpr int kTextWidth = kBoxWidth - 8;

}  // namespace

UpdateRequiredScene::UpdateRequiredScene(Ref<Locale> locale, std::string site_url, Styles styles,
                                         std::optional<UpdateInfo> info)
    : locale_(std::move(locale)),
      site_url_(std::move(site_url)),
      styles_(std::move(styles)),
      info_(std::move(info)) {}

std::shared_ptr<UpdateRequiredScene> newUpdateRequiredScene(const Services& svc, Styles styles,
                                                            std::optional<UpdateInfo> info) {
  return std::make_shared<UpdateRequiredScene>(svc.locale, svc.site_url, std::move(styles),
                                               std::move(info));
}

Cmd UpdateRequiredScene::Update(const Msg& msg) {
  if (auto* s = msg.As<WindowSizeMsg>()) {
    width_ = s->width;
    height_ = s->height;
    return {};
  }
  if (auto* k = msg.As<KeyMsg>(); k && (k->key == "q" || k->key == "esc")) return quitApp();
  return {};
}

std::string UpdateRequiredScene::View() {
  const Locale& loc = *locale_;
  const Style bright = Style().Foreground(Hex("#F5F5F5")).Bold();
  std::string current = info_ ? info_->current : "";
  std::string latest = info_ ? info_->latest : "";
  // Each line is wrapped before it is styled, so a wrapped line keeps its colour.
  std::vector<std::string> lines;
  auto add = [&](const Style& style, const std::string& text) {
    for (const auto& l : Lines(Wrap(text, kTextWidth))) lines.push_back(style.Render(l));
  };
  add(styles_.accent_bold, uiText(loc, "New version"));
  lines.emplace_back();
  lines.push_back(styles_.mute_dim.Render("v" + current) + styles_.mute_dim.Render("   →   ") +
                  bright.Render("v" + latest));
  lines.emplace_back();
  add(bright, uiText(loc, "Time to update"));
  lines.emplace_back();
  add(styles_.mute, uiText(loc,
                           "You're running an older build of the Kestrova CLI.\nGrab the latest "
                           "version to keep using it."));
  lines.emplace_back();
  lines.push_back(styles_.accent.Render("↓ ") +
                  styles_.accent_bold.Render(site_url_ + "/download"));
  lines.emplace_back();
  add(styles_.mute_dim, uiText(loc, "Press q to quit"));
  std::string box_text;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) box_text += '\n';
    box_text += lines[i];
  }
  std::string box = Style()
                        .WithBorder(RoundedBorder(), Hex("#3B82F6"))
                        .Padding(1, 4)
                        .Width(kBoxWidth)
                        .Align(Pos::Center)
                        .Render(box_text);
  const int w = width_ < 40 ? 80 : width_;
  const int h = height_ < 10 ? 24 : height_;
  return Place(w, h, Pos::Center, Pos::Center, box);
}

}  // namespace kv::tui
