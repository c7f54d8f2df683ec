// The general settings of the panel: what the browser's settings dialog reads and changes, the
// per-user copies of user-scope settings and the cached state of the account integrations.
#include "webpanel/detail/general_settings.h"

#include <set>
#include <vector>

#include "base/crypto.h"
#include "base/strings.h"
#include "base/version.h"
#include "localization/localization.h"
#include "platform/host.h"
#include "platform/locale.h"
#include "session/store.h"
#include "webpanel/detail/panel.h"
#include "webpanel/detail/routes.h"

namespace kv::webpanel::detail {

namespace {

using enum GeneralType;

constexpr std::string_view kThemes[] = {"oled", "dark", "light"};
constexpr std::string_view kPanelModes[] = {"app", "web"};
constexpr std::string_view kLanguages[] = {"en", "pt-PT", "pt-BR", "de", "zh-CN", "fr", "es", "ru",
                                           "uk", "hi",    "ja",    "ko", "it",    "tr", "ar"};

// clang-format off
constexpr GeneralSetting kSchema[] = {
    {"app_theme", "Theme", "appearance", kSelect, "oled", false, false, kThemes},
    {"telemetry_enabled", "Send anonymous diagnostics", "about", kToggle, "true", true, false, {}},
    {"ui_language", "Language", "appearance", kSelect, "en", false, false, kLanguages},
    {"launch_at_login", "Launch app with operating system", "general", kToggle, "false", true, true, {}},
    {"hide_remote_servers", "Hide servers from other devices", "general", kToggle, "false", false, false, {}},
    {"show_ai_assistant", "Show AI Assistant", "general", kToggle, "true", false, false, {}},
    {"discord_rich_presence", "Discord Rich Presence", "general", kToggle, "true", true, true, {}},
    {"server_panel_mode", "Default server experience", "appearance", kSelect, "web", true, true, kPanelModes},
    {"hide_public_ip", "Hide public IP", "server-panel", kToggle, "false", false, false, {}},
    {"show_console_errors", "Show console errors", "server-panel", kToggle, "false", false, false, {}},
    {"show_console_warnings", "Show console warnings", "server-panel", kToggle, "false", false, false, {}},
    {"console_stat_cpu", "CPU statistics", "server-panel", kToggle, "true", false, false, {}},
    {"console_stat_ram", "RAM statistics", "server-panel", kToggle, "true", false, false, {}},
    {"console_stat_network", "Network statistics", "server-panel", kToggle, "true", false, false, {}},
    {"console_stat_disk", "Disk statistics", "server-panel", kToggle, "true", false, false, {}},
    {"auto_restart_on_crash", "Auto-restart on crash", "server-panel", kToggle, "false", true, true, {}},
    {"auto_return_filemanager", "Return to file manager after saving", "server-panel", kToggle, "true", false, false, {}},
    {"editor_prefer_external", "Prefer external editor", "server-panel", kToggle, "true", true, true, {}},
    {"hide_system_files", "Hide system files", "server-panel", kToggle, "true", false, false, {}},
    {"webpanel_port", "Web panel port", "integrations", kNumber, "8090", true, false, {}},
    {"webpanel_open_on_launch", "Open panel on app launch", "integrations", kToggle, "false", true, true, {}},
    {"webpanel_open", "Open web panel", "integrations", kAction, "", true, false, {}},
    {"farwire_account", "Port Forward account", "integrations", kAction, "", true, false, {}},
    {"discord_account", "Discord account", "integrations", kAction, "", true, false, {}},
};
// clang-format on

constexpr int kMinPort = 1024;
constexpr int kMaxPort = 65535;

// Checks the shape of a change as the parser walks it, which is where repeated keys are still
// visible: one object, its only key "values", an object under that, no key twice anywhere.
class PatchShape : public nlohmann::json_sax<base::Json> {
 public:
  // No setting takes a nested value; the bound keeps a hostile body from exhausting the stack
  // of whatever walks the document later.
  static constexpr std::size_t kMaxDepth = 16;

  bool ok() const { return saw_values_; }

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t&) override { return value(); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    if (frames_.size() >= kMaxDepth) return false;
    if (expect_values_) {
      expect_values_ = false;
      saw_values_ = true;
    }
    frames_.emplace_back();
    return true;
  }
  bool key(string_t& k) override {
    Frame& f = frames_.back();
    if (frames_.size() == 1) {
      if (!f.keys.empty() || k != "values") return false;
      expect_values_ = true;
    }
    return f.keys.insert(k).second;
  }
  bool end_object() override {
    frames_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    if (!value() || frames_.size() >= kMaxDepth) return false;
    frames_.emplace_back();
    return true;
  }
  bool end_array() override {
    frames_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  struct Frame {
    std::set<std::string> keys;  // of an object; an array's stays empty
  };
  // Any value but an object: refused at the top and directly under "values".
  bool value() const { return !frames_.empty() && !expect_values_; }

  std::vector<Frame> frames_;
  bool expect_values_ = false;
  bool saw_values_ = false;
};

std::string_view optionLabel(std::string_view value) {
  static constexpr std::pair<std::string_view, std::string_view> kLabels[] = {{"oled", "OLED"},
                                                                              {"dark", "Dark"},
                                                                              {"light", "Light"},
                                                                              {"app", "App panel"},
                                                                              {"web", "Web panel"}};
  for (auto [v, label] : kLabels) {
    if (v == value) return label;
  }
  return value;
}

}  // namespace

std::span<const GeneralSetting> generalSettingsSchema() { return kSchema; }

const GeneralSetting* generalSetting(std::string_view key) {
  for (const auto& row : kSchema) {
    if (row.key == key) return &row;
  }
  return nullptr;
}

Result<GeneralPatch> decodeGeneralPatch(std::string_view body) {
  if (body.size() > kGeneralPatchMaxBytes) return Fail("settings change is too large");
  try {
    PatchShape shape;
    if (!base::Json::sax_parse(body, &shape) || !shape.ok()) {
      return Fail("settings change is not {\"values\": {...}}");
    }
    auto doc = base::ParseJson(body);
    if (!doc) return Fail(doc.error());
    GeneralPatch patch;
    // Moved, not copied: copying a document walks it recursively.
    base::Json& values = (*doc)["values"];
    for (auto it = values.begin(); it != values.end(); ++it) {
      patch.emplace(it.key(), std::move(*it));
    }
    return patch;
  } catch (const base::Json::exception& e) {
    return Fail(std::string("settings change: ") + e.what());
  }
}

std::expected<std::map<std::string, std::string>, GeneralRefusal> validateGeneralPatch(
    const GeneralPatch& patch, bool owner) {
  auto refuse = [](int status, const char* message) {
    return std::unexpected(GeneralRefusal{status, message});
  };
  if (patch.empty()) return refuse(400, "Expected a nonempty values object.");
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : patch) {
    const GeneralSetting* row = generalSetting(key);
    if (row == nullptr || row->type == kAction) return refuse(400, "Unknown setting.");
    if (row->host_scope && !owner) {
      return refuse(403, "Only the host owner can change this setting.");
    }
    std::optional<std::string> stored;
    switch (row->type) {
      case kNumber:
        if (value.is_number_unsigned()) {
          auto n = value.get<std::uint64_t>();
          if (n >= kMinPort && n <= kMaxPort) stored = std::to_string(n);
        } else if (value.is_number_integer()) {
          auto n = value.get<std::int64_t>();
          if (n >= kMinPort && n <= kMaxPort) stored = std::to_string(n);
        }
        break;
      case kSelect:
        if (value.is_string()) {
          const auto& text = value.get_ref<const std::string&>();
          for (std::string_view option : row->options) {
            if (option == text) stored = text;
          }
        }
        break;
      case kToggle:
        if (value.is_boolean()) stored = value.get<bool>() ? "true" : "false";
        break;
      case kAction:
        break;
    }
    if (!stored) return refuse(400, "Invalid setting value.");
    if (row->desktop_only) return refuse(409, "This setting requires the desktop app.");
    out.emplace(key, std::move(*stored));
  }
  return out;
}

std::string generalPrefKey(const host::PanelSession& session, const GeneralSetting& row) {
  if (session.is_owner || row.host_scope) return std::string(row.key);
  std::string email = base::ToLower(base::TrimSpace(session.email));
  return "web_user_" + base::HexLower(base::Sha256(email)) + "_" + std::string(row.key);
}

std::string generalPref(const session::Store& store, const host::PanelSession& session,
                        const GeneralSetting& row) {
  return store.GetPref(generalPrefKey(session, row), std::string(row.def))
      .value_or(std::string(row.def));
}

base::OrderedJson generalValue(const session::Store& store, const host::PanelSession& session,
                               const GeneralSetting& row) {
  std::string text = generalPref(store, session, row);
  switch (row.type) {
    case kToggle:
      return text == "true";
    case kNumber: {
      auto n = base::ParseInt(text);
      return n ? *n : kDefaultPort;
    }
    case kSelect:
    case kAction:
      break;
  }
  return text;
}

bool generalBoolean(const session::Store& store, const host::PanelSession& session,
                    std::string_view key) {
  const GeneralSetting* row = generalSetting(key);
  return row != nullptr && generalPref(store, session, *row) == "true";
}

std::string platformLocaleName() { return platform::LocaleName(); }

namespace {

constexpr std::string_view kHostKind = "Kestrova host panel";

constexpr std::pair<std::string_view, std::string_view> kSections[] = {
    {"appearance", "Appearance"},
    {"general", "General"},
    {"server-panel", "Server panel"},
    {"integrations", "Integrations"},
};

std::string_view description(std::string_view key) {
  if (key == "app_theme") return "Choose the appearance of Kestrova.";
  if (key == "ui_language") return "Choose the interface language.";
  if (key == "webpanel_port") return "Applied when the host panel next starts.";
  if (key == "server_panel_mode") return "Choose how a server opens from the server list.";
  return "";
}

std::string_view typeName(GeneralType t) {
  switch (t) {
    case kToggle:
      return "toggle";
    case kSelect:
      return "select";
    case kNumber:
      return "number";
    case kAction:
      return "action";
  }
  return "";
}

base::OrderedJson options(const GeneralSetting& row) {
  base::OrderedJson out = base::OrderedJson::array();
  const auto& languages = localization::Languages();
  for (std::string_view value : row.options) {
    std::string label(optionLabel(value));
    if (row.key == "ui_language") {
      for (const auto& l : languages) {
        if (l.code == value) label = l.label;
      }
    }
    out.push_back({{"value", value}, {"label", label}});
  }
  return out;
}

base::OrderedJson connectedJson(const std::optional<bool>& state) {
  return state ? base::OrderedJson(*state) : base::OrderedJson(nullptr);
}

}  // namespace

SettingsRoutes::SettingsRoutes(host::Host& host,
                               std::shared_ptr<localization::Translator> translator,
                               AccountLinkRoutes& links)
    : host_(host), translator_(std::move(translator)), links_(links) {}

void SettingsRoutes::Register(RouteTable& t) {
  t.Add("GET /api/general-settings", RouteGate::SignedIn(),
        [this](auto& req, auto& w, auto& caller) { handleGeneralSettings(req, w, caller); });
  t.Add("PATCH /api/general-settings", RouteGate::SignedIn(),
        [this](auto& req, auto& w, auto& caller) { handleGeneralSettingsPatch(req, w, caller); });
  t.Add("GET /api/general-settings/mysql", RouteGate::HostOwner(),
        [this](auto& req, auto& w, auto& caller) { handleMySQLSettings(req, w, caller); });
  t.Add("POST /api/general-settings/mysql", RouteGate::HostOwner(),
        [this](auto& req, auto& w, auto& caller) { handleMySQLSettingsSave(req, w, caller); });
}

std::optional<std::pair<std::string, std::string>> SettingsRoutes::generalLinkState(
    const host::PanelSession& session) {
  return links_.LinkState(session);
}

base::OrderedJson SettingsRoutes::generalPayload(const host::PanelSession& session) {
  const bool owner = session.is_owner;
  const auto& client = host_.Client();
  std::optional<bool> discord;
  std::optional<bool> farwire;
  std::optional<api::DiscordStatusResp> profile;
  if (owner && client) {
    auto known = host_.Integrations().Read();
    discord = known.discord;
    farwire = known.farwire;
    profile = known.discord_profile;
  }

  base::OrderedJson values = base::OrderedJson::object();
  base::OrderedJson sections = base::OrderedJson::array();
  for (auto [section_id, section_label] : kSections) {
    base::OrderedJson settings = base::OrderedJson::array();
    for (const GeneralSetting& row : generalSettingsSchema()) {
      if (row.section != section_id) continue;
      base::OrderedJson o = base::OrderedJson::object();
      o["key"] = row.key;
      o["label"] = row.label;
      o["type"] = typeName(row.type);
      if (row.type == kAction) {
        o["value"] = generalPref(*host_.Store(), session, row);
      } else {
        base::OrderedJson v = generalValue(*host_.Store(), session, row);
        values[std::string(row.key)] = v;
        o["value"] = std::move(v);
      }
      o["scope"] = row.host_scope ? "host" : "user";
      o["options"] = options(row);
      o["requiresRestart"] = row.key == "webpanel_port";
      if (row.type == kAction) {
        o["enabled"] = owner;
        o["reason"] = "";
      } else if (row.desktop_only) {
        o["enabled"] = false;
        o["reason"] = "Available in the desktop app.";
      } else if (row.host_scope && !owner) {
        o["enabled"] = false;
        o["reason"] = "Only the host owner can change this setting.";
      } else {
        o["enabled"] = true;
        o["reason"] = "";
      }
      if (auto d = description(row.key); !d.empty()) o["description"] = d;
      if (row.type == kNumber) {
        o["min"] = 1024;
        o["max"] = 65535;
      }
      if (row.section == "server-panel") {
        bool file_manager = row.key == "auto_return_filemanager" ||
                            row.key == "editor_prefer_external" || row.key == "hide_system_files";
        o["group"] = file_manager ? "file-manager" : "console";
      }
      if (row.key == "webpanel_open") {
        o["action"] = {{"href", "/servers"}};
      } else if (row.key == "discord_account") {
        o["action"] = {{"id", discord.value_or(false) ? "discord_disconnect" : "discord_connect"}};
        o["connected"] = connectedJson(discord);
        if (discord.value_or(false) && profile) {
          o["profile"] = {{"username", profile->discord_username},
                          {"userId", profile->discord_user_id},
                          {"avatar", profile->discord_avatar}};
        }
      } else if (row.key == "farwire_account") {
        o["action"] = {{"id", farwire.value_or(false) ? "farwire_disconnect" : "farwire_connect"}};
        o["connected"] = connectedJson(farwire);
        if (owner) {
          if (auto link = generalLinkState(session)) {
            o["link_status"] = link->first;
            o["link_error"] = link->second;
          }
        }
      }
      settings.push_back(std::move(o));
    }
    sections.push_back(
        {{"id", section_id}, {"label", section_label}, {"settings", std::move(settings)}});
  }

  bool telemetry = host_.Store()->GetPref("telemetry_enabled", "true").value_or("true") == "true";
  values["telemetry_enabled"] = telemetry;

  base::OrderedJson out = base::OrderedJson::object();
  out["owner"] = owner;
  out["host"] = kHostKind;
  out["version"] = 1;
  out["values"] = std::move(values);
  out["sections"] = std::move(sections);
  out["device"] = {{"name", owner ? platform::HostName() : ""},
                   {"operatingSystem", platform::OperatingSystemName()},
                   {"appVersion", kShortVersion},
                   {"id", owner && client ? client->DeviceID() : ""}};
  base::OrderedJson privacy = {{"key", "telemetry_enabled"},
                               {"label", "Send anonymous diagnostics"},
                               {"type", "toggle"},
                               {"value", telemetry},
                               {"enabled", owner}};
  out["privacy"] = base::OrderedJson::array({std::move(privacy)});
  return out;
}

void SettingsRoutes::handleGeneralSettings(net::Request&, net::ResponseWriter& w,
                                           const Caller& caller) {
  writeJSON(w, 200, generalPayload(caller.session));
}

void SettingsRoutes::handleGeneralSettingsPatch(net::Request& req, net::ResponseWriter& w,
                                                const Caller& caller) {
  auto patch = decodeGeneralPatch(req.body);
  if (!patch) return writeError(w, 400, "Invalid settings JSON.");
  auto values = validateGeneralPatch(*patch, caller.session.is_owner);
  if (!values) return writeError(w, values.error().status, values.error().message);

  std::lock_guard save(save_mu_);
  if (host_.CurrentFarwireOwner(caller.session.email) != caller.session.is_owner) {
    return writeError(w, 403, "Account changed. Please sign in again.");
  }
  std::map<std::string, std::string> entries;
  for (const GeneralSetting& row : generalSettingsSchema()) {
    if (auto it = values->find(std::string(row.key)); it != values->end()) {
      entries.emplace(generalPrefKey(caller.session, row), it->second);
    }
  }
  if (!host_.Store()->SetPrefs(entries)) return writeError(w, 500, "Could not save settings.");
  if (auto it = values->find("ui_language"); it != values->end() && caller.session.is_owner) {
    // Already stored above; only this process's language is switched here.
    if (translator_) (void)translator_->SetLanguage(it->second, false);
  }
  writeJSON(w, 200, generalPayload(caller.session));
}

}  // namespace kv::webpanel::detail
