#include "tui/create.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "base/strings.h"
#include "games/catalogue.h"
#include "host/create.h"
#include "install/modpack_search.h"
#include "tui/localization_ui.h"
#include "tui/logo.h"
#include "tui/servers.h"
#include "tui/style/safe.h"
#include "tui/style/text.h"

namespace kv::tui {

namespace {

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

int clampIndex(int i, int n) { return n <= 0 ? 0 : std::clamp(i, 0, n - 1); }

template <std::size_t N>
std::vector<std::string> listOf(const std::string_view (&choices)[N]) {
  return {std::begin(choices), std::end(choices)};
}

}  // namespace

// --- Pure rules ---

std::vector<api::Game> sortCreateGames(const std::vector<api::Game>& games) {
  std::vector<api::Game> out;
  std::copy_if(games.begin(), games.end(), std::back_inserter(out),
               [](const api::Game& g) { return install::Supports(g.slug); });
  auto rank = [](const api::Game& g) { return g.order.Int() == 0 ? 999 : g.order.Int(); };
  std::stable_sort(out.begin(), out.end(), [&](const api::Game& a, const api::Game& b) {
    if (rank(a) != rank(b)) return rank(a) < rank(b);
    return a.name < b.name;
  });
  return out;
}

int defaultCreatePort(const api::Game& g) {
  return games::DefaultPort(g.slug, g.default_port.Int());
}

std::vector<CreateField> createFields(std::string_view slug, bool modpack) {
  using F = CreateField;
  if (games::IsDiscordBot(slug)) return {F::Game, F::Name, F::BotToken, F::Create};
  if (games::HasFxEdition(slug)) {
    return {F::Game, F::Name, F::Path, F::FxEdition, F::CfxKey, F::TxAdmin, F::Create};
  }
  if (games::IsCfx(slug)) return {F::Game, F::Name, F::Path, F::CfxKey, F::TxAdmin, F::Create};
  if (games::IsMinecraftJava(slug)) {
    if (modpack) return {F::Game, F::Name, F::Path, F::Modpack, F::Create};
    return {F::Game, F::Name, F::Path, F::Modpack, F::Loader, F::Version, F::Create};
  }
  if (games::IsWebServer(slug)) return {F::Game, F::Name, F::Path, F::Framework, F::Create};
  return {F::Game, F::Name, F::Path, F::Create};
}

std::string formatDownloads(std::int64_t n) {
  if (n > 999999) return fmt::format("{:.1f}M", static_cast<double>(n) / 1e6);
  if (n < 1000) return std::to_string(n);
  return fmt::format("{:.1f}k", static_cast<double>(n) / 1e3);
}

std::string cycleChoice(const std::vector<std::string>& list, std::string_view current, int delta) {
  if (list.empty()) return std::string(current);
  const int n = static_cast<int>(list.size());
  int pos = 0;
  for (int i = 0; i < n; ++i) {
    if (base::EqualFold(list[static_cast<size_t>(i)], current)) {
      pos = i;
      break;
    }
  }
  return list[static_cast<size_t>(((pos + delta) % n + n) % n)];
}

std::string modpackLabel(const Locale& loc, const install::ModpackItem& p) {
  std::vector<std::string> parts = {p.name};
  if (!base::TrimSpace(p.author).empty()) {
    parts.push_back(uiFormat(loc, "by {value1}", {{"value1", p.author}}));
  }
  parts.push_back(base::EqualFold(p.source, "modrinth") ? "Modrinth" : "CurseForge");
  if (p.downloads > 0) {
    parts.push_back(
        uiFormat(loc, "{value1} downloads", {{"value1", formatDownloads(p.downloads)}}));
  }
  return SafeLine(base::Join(parts, " \u00b7 "));
}

std::string progressBar(int width, double fraction, const Styles& styles) {
  const double f = std::isnan(fraction) ? 0 : std::clamp(fraction, 0.0, 1.0);
  const std::string pct = fmt::format("{:3.0f}%", f * 100);
  const int len = std::max(10, std::max(width, 20) - static_cast<int>(pct.size()) - 3);
  const int filled = static_cast<int>(f * len);
  return styles.accent_bold.Render(std::string(static_cast<size_t>(filled), '=')) +
         styles.mute_dim.Render(std::string(static_cast<size_t>(len - filled), '-')) + " " +
         styles.mute.Render(pct);
}

// --- The scene ---

ScenePtr newCreateScene(std::shared_ptr<const Services> svc, Styles styles,
                        std::optional<api::User> user, int width, int height) {
  return std::make_shared<CreateScene>(std::move(svc), std::move(styles), std::move(user), width,
                                       height);
}

CreateScene::CreateScene(std::shared_ptr<const Services> svc, Styles styles,
                         std::optional<api::User> user, int width, int height)
    : svc_(std::move(svc)),
      styles_(std::move(styles)),
      user_(std::move(user)),
      width_(width),
      height_(height) {
  pick_input_.prompt = "search ";
  pick_input_.char_limit = 64;
  pick_input_.width = 40;
  input_.prompt = "> ";
  input_.char_limit = 4096;
  input_.width = 80;
  std::tie(ctx_, cancel_) = WithCancel(svc_->ctx);
}

CreateScene::~CreateScene() { cancel_(); }

Cmd CreateScene::Init() {
  loading_ = true;
  return load();
}

api::Game CreateScene::Chosen() const {
  if (games_.empty()) return {};
  return games_[static_cast<size_t>(clampedGameIndex())];
}

int CreateScene::clampedGameIndex() const {
  return clampIndex(game_index_, static_cast<int>(games_.size()));
}

std::vector<CreateField> CreateScene::Fields() const {
  return createFields(Chosen().slug, modpack_.has_value());
}

int CreateScene::clampedCursor() const {
  return clampIndex(cursor_, static_cast<int>(Fields().size()));
}

CreateField CreateScene::FieldAtCursor() const {
  return Fields()[static_cast<size_t>(clampedCursor())];
}

void CreateScene::setStatus(std::string text, bool err) {
  status_ = std::move(text);
  status_err_ = err;
}

std::shared_ptr<const install::Installer> CreateScene::installer() { return svc_->installer; }

Cmd CreateScene::back() { return switchScene(newServersScene(svc_, styles_)); }

Cmd CreateScene::load() {
  return Cmd([svc = svc_] {
    CreateLoadedMsg m;
    putResult(svc->client->GetMe(svc->ctx), m.user, m.user_err);
    putResult(svc->client->GetGames(svc->ctx), m.games, m.games_err);
    return Msg(std::move(m));
  });
}

Cmd CreateScene::applyLoaded(const CreateLoadedMsg& m) {
  loading_ = false;
  if (!m.user_err && m.user && m.user->OK() && m.user->user) user_ = m.user->user;
  if (m.games_err) {
    setStatus(svc_->Format("games: {value1}", {{"value1", *m.games_err}}), true);
    return {};
  }
  if (!m.games || !m.games->OK()) {
    std::string why = m.games ? m.games->ErrText() : svc_->Text("Request failed.");
    setStatus(svc_->Format("games: {value1}", {{"value1", why}}), true);
    return {};
  }
  games_ = sortCreateGames(m.games->games);
  if (games_.empty()) {
    setStatus(svc_->Text("No games returned by the API."), true);
    return {};
  }
  applyGameDefaults(true);
  return maybeLoadVersions();
}

void CreateScene::applyGameDefaults(bool initial) {
  const api::Game g = Chosen();
  if (initial) name_.clear();
  if (initial || !path_custom_) path_ = install::UniquePathForGame(g.name, g.slug);
  port_ = std::to_string(defaultCreatePort(g));
  fx_edition_ = "legacy";
  tx_admin_ = false;
  if (!games::IsMinecraftJava(g.slug)) {
    version_.clear();
    versions_.clear();
    version_idx_ = 0;
    modpack_.reset();
  }
}

Cmd CreateScene::maybeLoadVersions() {
  if (!games::IsMinecraftJava(Chosen().slug) || modpack_) return {};
  return loadVersions();
}

Cmd CreateScene::loadVersions() {
  loading_ver_ = true;
  return Cmd([svc = svc_, in = installer(), loader = loader_] {
    CreateVersionsMsg m{.loader = loader};
    if (auto r = in->MinecraftVersions(svc->ctx, loader, false)) {
      m.versions = std::move(*r);
    } else {
      m.err = r.error();
    }
    return Msg(std::move(m));
  });
}

Cmd CreateScene::Update(const Msg& msg) {
  if (auto* s = msg.As<WindowSizeMsg>()) {
    width_ = s->width;
    height_ = s->height;
    input_.width = std::max(20, width_ - 30);
    return {};
  }
  if (auto* k = msg.As<KeyMsg>()) return onKey(k->key, msg);
  if (msg.Is<PasteMsg>()) {
    if (installing_ || checking_) return {};
    if (edit_field_) return input_.Update(msg);
    if (picking_ && pick_input_.Focused()) return pick_input_.Update(msg);
    return {};
  }
  if (msg.Is<BlinkMsg>()) return Batch({input_.Update(msg), pick_input_.Update(msg)});
  if (auto* m = msg.As<CreateLoadedMsg>()) return applyLoaded(*m);
  if (auto* m = msg.As<CreateVersionsMsg>()) {
    // Only the chosen loader's list is shown; an answer for an earlier loader is stale.
    if (m->loader != loader_) return {};
    loading_ver_ = false;
    if (modpack_ || !games::IsMinecraftJava(Chosen().slug)) return {};
    if (m->err) {
      version_.clear();
      versions_.clear();
      setStatus(svc_->Format("versions: {value1}", {{"value1", *m->err}}), true);
      return {};
    }
    versions_ = m->versions;
    if (!versions_.empty()) {
      version_idx_ = 0;
      for (size_t i = 0; !version_.empty() && i < versions_.size(); ++i) {
        if (base::EqualFold(versions_[i], version_)) {
          version_idx_ = static_cast<int>(i);
          break;
        }
      }
      version_ = versions_[static_cast<size_t>(version_idx_)];
    }
    setStatus("", false);
    return {};
  }
  if (auto* m = msg.As<CreateModpacksMsg>()) {
    pack_searching_ = false;
    packs_ = m->items;
    pack_notice_.clear();
    if (m->err) {
      pack_notice_ = m->err->What();
    } else if (!packs_.empty()) {
      pick_cursor_ = 1;
      pack_focus_ = "results";
      pick_input_.Blur();
    } else {
      pack_notice_ = svc_->Text("No modpacks matched that search.");
    }
    return {};
  }
  if (auto* m = msg.As<CreateProgressMsg>()) return onProgress(*m);
  if (auto* m = msg.As<CreateDoneMsg>()) return onDone(*m);
  if (auto* m = msg.As<CreateCheckedMsg>()) return onChecked(*m);
  return {};
}

Cmd CreateScene::onKey(const std::string& key, const Msg& msg) {
  if (installing_ || checking_) return {};
  if (edit_field_) return editKey(key, msg);
  if (picking_) return pick_kind_ == "modpack" ? modpackKey(key, msg) : pickerKey(key, msg);
  return formKey(key);
}

Cmd CreateScene::formKey(const std::string& key) {
  const int rows = static_cast<int>(Fields().size());
  if (key == "up" || key == "k") {
    cursor_ = std::max(0, clampedCursor() - 1);
  } else if (key == "down" || key == "j") {
    cursor_ = std::min(rows - 1, clampedCursor() + 1);
  } else if (key == "left" || key == "h") {
    return adjustOption(-1);
  } else if (key == "right" || key == "l") {
    return adjustOption(+1);
  } else if (key == "enter") {
    switch (FieldAtCursor()) {
      case CreateField::Game:
        return openPicker("game");
      case CreateField::Modpack:
        return openPicker("modpack");
      case CreateField::Loader:
        return openPicker("loader");
      case CreateField::Version:
        return openPicker("version");
      case CreateField::FxEdition:
      case CreateField::TxAdmin:
        return adjustOption(+1);
      case CreateField::Create:
        return startInstall();
      default:
        return beginEdit(FieldAtCursor());
    }
  } else if (key == "ctrl+s") {
    return startInstall();
  } else if (key == "r") {
    loading_ = true;
    return load();
  } else if (key == "esc" || key == "q") {
    return back();
  }
  return {};
}

Cmd CreateScene::adjustOption(int delta) {
  if (games_.empty()) return {};
  switch (FieldAtCursor()) {
    case CreateField::Game: {
      const int n = static_cast<int>(games_.size());
      game_index_ = ((clampedGameIndex() + delta) % n + n) % n;
      applyGameDefaults(false);
      return maybeLoadVersions();
    }
    case CreateField::Modpack:
      if (!modpack_) return openPicker("modpack");
      modpack_.reset();
      return maybeLoadVersions();
    case CreateField::Loader:
      loader_ = cycleChoice(listOf(kLoaderChoices), loader_, delta);
      version_.clear();
      version_idx_ = 0;
      return maybeLoadVersions();
    case CreateField::Version:
      if (!versions_.empty()) {
        const int n = static_cast<int>(versions_.size());
        version_idx_ = ((clampIndex(version_idx_, n) + delta) % n + n) % n;
        version_ = versions_[static_cast<size_t>(version_idx_)];
      }
      return {};
    case CreateField::Framework:
      framework_ = cycleChoice(listOf(kFrameworkChoices), framework_, delta);
      return {};
    case CreateField::FxEdition:
      fx_edition_ = cycleChoice(listOf(kFxEditionChoices), fx_edition_, delta);
      return {};
    case CreateField::TxAdmin:
      tx_admin_ = !tx_admin_;
      return {};
    default:
      return {};
  }
}

Cmd CreateScene::beginEdit(CreateField f) {
  edit_field_ = f;
  std::string value;
  input_.placeholder.clear();
  // Secrets are typed unseen and never drawn in the clear.
  input_.echo = (f == CreateField::CfxKey || f == CreateField::BotToken) ? EchoMode::Password
                                                                         : EchoMode::Normal;
  switch (f) {
    case CreateField::Name:
      value = name_;
      input_.placeholder = svc_->Format("optional; defaults to {name}", {{"name", Chosen().name}});
      break;
    case CreateField::Path:
      value = path_;
      break;
    case CreateField::Framework:
      value = framework_;
      break;
    case CreateField::CfxKey:
      value = cfx_key_;
      break;
    case CreateField::BotToken:
      value = bot_token_;
      input_.placeholder = svc_->Text("paste your Discord bot token");
      break;
    default:
      break;
  }
  input_.SetValue(value);
  return input_.Focus();
}

Cmd CreateScene::editKey(const std::string& key, const Msg& msg) {
  if (key == "enter" || key == "esc") {
    if (key == "enter") commitInput();
    edit_field_.reset();
    input_.Blur();
    return {};
  }
  return input_.Update(msg);
}

void CreateScene::commitInput() {
  const std::string text = trimmed(input_.Value());
  switch (*edit_field_) {
    case CreateField::Name:
      name_ = text;
      break;
    case CreateField::Path:
      path_ = text;
      path_custom_ = true;
      break;
    case CreateField::Framework:
      if (!text.empty()) framework_ = base::ToLower(text);
      break;
    case CreateField::CfxKey:
      cfx_key_ = text;
      break;
    case CreateField::BotToken:
      bot_token_ = text;
      break;
    default:
      break;
  }
}

std::vector<int> CreateScene::gameMatches() const {
  const std::string q = base::ToLower(base::TrimSpace(pick_input_.Value()));
  std::vector<int> out;
  for (size_t i = 0; i < games_.size(); ++i) {
    const auto& g = games_[i];
    if (q.empty() || base::ToLower(g.name).find(q) != std::string::npos ||
        base::ToLower(g.slug).find(q) != std::string::npos) {
      out.push_back(static_cast<int>(i));
    }
  }
  return out;
}

std::vector<std::string> CreateScene::PickerLabels() const {
  std::vector<std::string> out;
  if (pick_kind_ == "game") {
    for (int i : gameMatches()) out.push_back(games_[static_cast<size_t>(i)].name);
  } else if (pick_kind_ == "loader") {
    out = listOf(kLoaderChoices);
  } else if (pick_kind_ == "version") {
    out = versions_;
  } else if (pick_kind_ == "modpack") {
    out.push_back(svc_->Text("(no modpack, pick the loader and version myself)"));
    for (const auto& p : packs_) out.push_back(modpackLabel(*svc_->locale, p));
  }
  return out;
}

Cmd CreateScene::openPicker(const std::string& kind) {
  if (kind == "game" && games_.empty()) return {};
  if (kind == "version" && versions_.empty()) return {};
  picking_ = true;
  pick_kind_ = kind;
  pick_input_.SetValue("");
  pick_input_.Blur();
  if (kind == "game") {
    pick_cursor_ = clampedGameIndex();
    return pick_input_.Focus();
  }
  if (kind == "loader") {
    pick_cursor_ = 0;
    const auto choices = listOf(kLoaderChoices);
    for (size_t i = 0; i < choices.size(); ++i) {
      if (base::EqualFold(choices[i], loader_)) pick_cursor_ = static_cast<int>(i);
    }
    return {};
  }
  if (kind == "version") {
    pick_cursor_ = clampIndex(version_idx_, static_cast<int>(versions_.size()));
    return {};
  }
  pack_focus_ = "query";
  pack_notice_.clear();
  pick_cursor_ = 0;
  Cmd focus = pick_input_.Focus();
  if (packs_.empty()) return Batch({focus, searchModpacks()});
  return focus;
}

Cmd CreateScene::pickerKey(const std::string& key, const Msg& msg) {
  const int last = std::max(0, static_cast<int>(PickerLabels().size()) - 1);
  if (key == "up" || key == "left" || key == "ctrl+p") {
    pick_cursor_ = std::max(0, pick_cursor_ - 1);
  } else if (key == "down" || key == "right" || key == "ctrl+n") {
    pick_cursor_ = std::min(last, pick_cursor_ + 1);
  } else if (key == "enter") {
    return applyPick();
  } else if (key == "esc") {
    picking_ = false;
    pick_input_.Blur();
  } else if (pick_kind_ == "game") {
    Cmd c = pick_input_.Update(msg);
    const int now_last = std::max(0, static_cast<int>(gameMatches().size()) - 1);
    if (pick_cursor_ > now_last) pick_cursor_ = now_last;
    return c;
  }
  return {};
}

Cmd CreateScene::modpackKey(const std::string& key, const Msg& msg) {
  const int last = static_cast<int>(packs_.size());  // entry 0 is "no modpack"
  if (key == "esc") {
    picking_ = false;
    pick_input_.Blur();
    return {};
  }
  auto toResults = [&] {
    pack_focus_ = "results";
    pick_input_.Blur();
    if (pick_cursor_ == 0) pick_cursor_ = 1;
  };
  if (key == "tab") {
    if (pack_focus_ == "query" && !packs_.empty()) {
      toResults();
      return {};
    }
    pack_focus_ = "query";
    return pick_input_.Focus();
  }
  if (pack_focus_ == "results") {
    if (key == "up" || key == "ctrl+p") {
      pick_cursor_ = std::max(0, pick_cursor_ - 1);
    } else if (key == "down" || key == "ctrl+n") {
      pick_cursor_ = std::min(last, pick_cursor_ + 1);
    } else if (key == "enter") {
      return applyPick();
    } else if (key == "/") {
      pack_focus_ = "query";
      return pick_input_.Focus();
    }
    return {};
  }
  if (key == "down") {
    if (!packs_.empty()) toResults();
    return {};
  }
  if (key == "enter") return searchModpacks();
  return pick_input_.Update(msg);
}

Cmd CreateScene::applyPick() {
  picking_ = false;
  pick_input_.Blur();
  if (pick_kind_ == "game") {
    const auto matches = gameMatches();
    if (matches.empty()) return {};
    game_index_ =
        matches[static_cast<size_t>(clampIndex(pick_cursor_, static_cast<int>(matches.size())))];
    applyGameDefaults(false);
    return maybeLoadVersions();
  }
  if (pick_kind_ == "loader") {
    const auto choices = listOf(kLoaderChoices);
    loader_ =
        choices[static_cast<size_t>(clampIndex(pick_cursor_, static_cast<int>(choices.size())))];
    version_.clear();
    version_idx_ = 0;
    return maybeLoadVersions();
  }
  if (pick_kind_ == "version") {
    if (versions_.empty()) return {};
    version_idx_ = clampIndex(pick_cursor_, static_cast<int>(versions_.size()));
    version_ = versions_[static_cast<size_t>(version_idx_)];
    return {};
  }
  if (pick_kind_ == "modpack") {
    if (pick_cursor_ >= 1 && pick_cursor_ <= static_cast<int>(packs_.size())) {
      modpack_ = packs_[static_cast<size_t>(pick_cursor_ - 1)];
      version_.clear();
      versions_.clear();
      version_idx_ = 0;
      return {};
    }
    modpack_.reset();
    return maybeLoadVersions();
  }
  return {};
}

Cmd CreateScene::searchModpacks() {
  pack_searching_ = true;
  pack_notice_.clear();
  return Cmd([svc = svc_, in = installer(), q = trimmed(pick_input_.Value())] {
    CreateModpacksMsg m;
    if (auto r = install::SearchModpacks(*in, svc->ctx, q, 0, 30)) {
      m.items = std::move(r->items);
    } else {
      m.err = r.error();
    }
    return Msg(std::move(m));
  });
}

}  // namespace kv::tui
