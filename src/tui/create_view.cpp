// Drawing the create-server wizard: the form, the pickers, the progress bar and the hints.
#include <algorithm>

#include "base/strings.h"
#include "games/catalogue.h"
#include "tui/create.h"
#include "tui/localization_ui.h"
#include "tui/logo.h"
#include "tui/style/safe.h"
#include "tui/style/text.h"

namespace kv::tui {

namespace {

// The text followed by blanks up to `width` cells.
std::string createPadRight(std::string_view text, int width) {
  return std::string(text) + Spaces(std::max(0, width - Width(text)));
}

}  // namespace

std::string CreateScene::labelFor(CreateField f) const {
  switch (f) {
    case CreateField::Game:
      return svc_->Text("Game");
    case CreateField::Name:
      return svc_->Text("Name");
    case CreateField::Path:
      return svc_->Text("Installation path");
    case CreateField::Modpack:
      return svc_->Text("Modpack");
    case CreateField::Loader:
      return svc_->Text("Minecraft loader");
    case CreateField::Version:
      return svc_->Text("Minecraft version");
    case CreateField::Framework:
      return svc_->Text("Web framework");
    case CreateField::FxEdition:
      return svc_->Text("FiveM edition");
    case CreateField::CfxKey:
      return svc_->Text("CFX license key");
    case CreateField::TxAdmin:
      return "txAdmin";
    case CreateField::BotToken:
      return svc_->Text("Bot token");
    case CreateField::Create:
      return "";
  }
  return "";
}

std::string CreateScene::valueFor(CreateField f) const {
  const std::string kMask =
      "\u25cf\u25cf\u25cf\u25cf\u25cf\u25cf\u25cf\u25cf\u25cf\u25cf\u25cf\u25cf";
  switch (f) {
    case CreateField::Game:
      return SafeLine(Chosen().name);  // the account's catalogue
    case CreateField::Name:
      if (!name_.empty()) return name_;
      return styles_.mute_dim.Render(
          svc_->Format("(optional; defaults to {value1})", {{"value1", SafeLine(Chosen().name)}}));
    case CreateField::Path:
      return path_;
    case CreateField::Modpack:
      if (modpack_) return modpackLabel(*svc_->locale, *modpack_);
      return styles_.mute_dim.Render(svc_->Text("(none; Enter to search CurseForge and Modrinth)"));
    case CreateField::Loader:
      return loader_;
    case CreateField::Version:
      if (loading_ver_) return svc_->Text("loading...");
      return version_.empty() ? svc_->Text("no versions loaded") : SafeLine(version_);
    case CreateField::Framework:
      return framework_;
    case CreateField::FxEdition:
      return fx_edition_ == "enhanced" ? svc_->Text("enhanced (FiveM for GTAV Enhanced)")
                                       : svc_->Text("legacy");
    case CreateField::CfxKey:
      return cfx_key_.empty() ? "" : kMask;
    case CreateField::TxAdmin:
      return tx_admin_ ? svc_->Text("on (boots txAdmin's web panel)") : svc_->Text("off");
    case CreateField::BotToken:
      return bot_token_.empty() ? svc_->Text("(paste your Discord bot token)") : kMask;
    case CreateField::Create:
      return "";
  }
  return "";
}

std::string CreateScene::body(int w) const {
  if (loading_ || games_.empty()) {
    std::string note = loading_ ? styles_.mute.Render(svc_->Text("Loading games..."))
                                : styles_.err.Render(svc_->Text("No games available."));
    return styles_.panel.Width(w - 4).Render(
        styles_.card_title.Render(svc_->Text("Create Server")) + "\n\n" + note);
  }
  std::vector<std::string> lines = {
      styles_.card_title.Render(svc_->Text("Create Server")),
      styles_.mute_dim.Render(
          svc_->Text("Install files locally first, then register the server in your account.")),
      ""};
  const auto fields = Fields();
  const int at = clampedCursor();
  const int box = std::min(w - 2, 110);
  // The highlight spans the row, never wider than the box holds.
  const int row_width = std::min(w - 6, box - 4);
  const api::Game g = Chosen();
  // The values stand in one column, two blanks at least after the longest label, which a
  // translation may make longer than the English ones.
  int label_w = 18;
  for (CreateField f : fields) label_w = std::max(label_w, Width(labelFor(f)) + 1);
  for (size_t i = 0; i < fields.size(); ++i) {
    const CreateField f = fields[i];
    std::string text;
    if (f == CreateField::Create) {
      text = styles_.accent_bold.Render(svc_->Text("Create Server"));
    } else {
      std::string value = edit_field_ == f ? input_.View() : valueFor(f);
      text = createPadRight(labelFor(f), label_w) + " " + value;
      if (f == CreateField::Game && g.platform_windows.Int() == 0 &&
          (g.platform_linux.Int() != 0 || g.platform_macos.Int() != 0)) {
        text +=
            "  " + styles_.err.Render(svc_->Format("not for {value1}", {{"value1", "Windows"}}));
      }
    }
    if (static_cast<int>(i) == at && !edit_field_) {
      lines.push_back(styles_.nav_active.Width(row_width).Render("> " + text));
    } else {
      lines.push_back("  " + text);
    }
  }
  if (installing_) {
    lines.push_back("");
    lines.push_back(progressBar(w - 8, progress_, styles_));
  }
  lines.push_back("");
  lines.push_back(styles_.mute_dim.Render(
      games::IsMinecraftJava(g.slug)
          ? svc_->Text("Enter on Modpack searches CurseForge and Modrinth. A pack picks the loader "
                       "and the version for you.")
          : svc_->Text("Left/right changes game, loader and framework. Enter edits text fields.")));
  return centerBlock(styles_.panel.Width(box - 2).Render(base::Join(lines, "\n")), w);
}

std::string CreateScene::pickerView(int w) const {
  const int p = std::min(w - 2, 70);
  std::string title = pick_kind_ == "game"      ? uiKey("Select a game")
                      : pick_kind_ == "loader"  ? uiKey("Select a loader")
                      : pick_kind_ == "version" ? uiKey("Select a version")
                      : pick_kind_ == "modpack" ? uiKey("Search modpacks")
                                                : uiKey("Select");
  std::vector<std::string> lines = {styles_.card_title.Render(svc_->Text(title))};
  if (pick_kind_ == "game" || pick_kind_ == "modpack") lines.push_back(pick_input_.View());
  if (pick_kind_ == "modpack") {
    lines.push_back(styles_.mute_dim.Render(svc_->Text(
        "CurseForge and Modrinth. The pack picks the loader and the Minecraft version.")));
    if (pack_searching_) {
      lines.push_back(styles_.mute.Render(svc_->Text("Searching...")));
    } else if (!pack_notice_.empty()) {
      lines.push_back(styles_.warn.Render(SafeLine(pack_notice_)));
    }
  }
  lines.push_back("");
  const auto labels = PickerLabels();
  if (labels.empty()) lines.push_back(styles_.mute.Render(svc_->Text("Nothing to choose.")));
  const int first = pick_cursor_ < kCreatePickerRows ? 0 : pick_cursor_ - (kCreatePickerRows - 1);
  for (int i = first; i < static_cast<int>(labels.size()) && i < first + kCreatePickerRows; ++i) {
    // Names and versions from the account and the mod catalogues.
    const std::string label = SafeLine(labels[static_cast<size_t>(i)]);
    if (i == pick_cursor_) {
      lines.push_back(styles_.nav_active.Width(p - 4).Render("> " + label));
    } else {
      lines.push_back("  " + label);
    }
  }
  return centerBlock(styles_.panel.Width(p - 2).Render(base::Join(lines, "\n")), w);
}

std::vector<Hint> CreateScene::hints() const {
  if (installing_ || checking_) return {{"wait", "installing"}};
  if (picking_) {
    if (pick_kind_ == "game") {
      return {{"↑↓", "select"}, {"type", "search"}, {"Enter", "choose"}, {"Esc", "cancel"}};
    }
    if (pick_kind_ == "modpack") {
      if (pack_focus_ == "results") {
        return {{"↑↓", "select"}, {"Enter", "choose"}, {"/", "search again"}, {"Esc", "cancel"}};
      }
      return {{"type", "search"}, {"Enter", "run search"}, {"↓", "results"}, {"Esc", "cancel"}};
    }
    return {{"↑↓", "select"}, {"Enter", "choose"}, {"Esc", "cancel"}};
  }
  if (edit_field_) return {{"Enter", "save"}, {"Esc", "cancel"}};
  return {{"Up/Down", "field"}, {"Left/Right", "change"}, {"Enter", "edit/create"},
          {"Ctrl-S", "create"}, {"r", "reload"},          {"Esc", "back"}};
}

std::string CreateScene::View() {
  const int w = std::max(82, width_ - 4);
  AppShellParams p{.styles = &styles_,
                   .crumbs = {svc_->Text("Servers"), svc_->Text("New")},
                   .user = user_ ? &*user_ : nullptr,
                   .body = picking_ ? pickerView(w) : body(w),
                   .status = status_,
                   .status_err = status_err_,
                   .hints = hints()};
  return renderAppShell(svc_->Shell(), width_, height_, p);
}

}  // namespace kv::tui
