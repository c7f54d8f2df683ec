#include "tui/server/extensions.h"

#include "local/server_settings.h"
#include "webpanel/detail/create.h"

namespace kv::tui {

namespace {

class BuildExtensions : public ServerExtensions {
 public:
  bool CatalogueAvailable() const override { return false; }
  bool CatalogueSupported(const api::Server&) const override { return false; }
  Result<std::vector<CatalogueHit>> SearchCatalogue(const Context&, const std::string&, int,
                                                    const api::Server&) override {
    return Fail("the plugin catalogue is not available");
  }
  Result<CatalogueInstalled> InstallCatalogue(const Context&, const api::Server&,
                                              const CatalogueHit&) override {
    return Fail("the plugin catalogue is not available");
  }
  Status UninstallPlugin(const api::Server&, const api::InstalledPluginInfo&) override {
    return Fail("the plugin catalogue is not available");
  }

  bool BotTokenAvailable() const override { return false; }
  Status ChangeBotToken(const Context&, const std::string&, const std::string&) override {
    return Fail("changing the bot token is not available");
  }
  std::string BotToken(const std::string& folder) override {
    return webpanel::detail::ReadBotToken(folder);
  }

  bool NetherNetAvailable() const override { return true; }
  Result<bool> ToggleNetherNet(const std::string& folder) override {
    bool next = !local::LoadServerConfig(folder).NetherNetSinglePort.value_or(true);
    if (auto st = local::SetBedrockSinglePortEnabled(folder, next); !st) return Fail(st.error());
    return next;
  }

  bool EditorAvailable() const override { return false; }
  std::string EditRefusal(const std::string&) override {
    return "The file editor is not available in this build yet.";
  }
  ScenePtr NewFileEditor(std::shared_ptr<const Services>, const Styles&, int, int,
                         const api::Server&, const std::string&) override {
    return nullptr;
  }
};

}  // namespace

std::shared_ptr<ServerExtensions> defaultServerExtensions() {
  return std::make_shared<BuildExtensions>();
}

}  // namespace kv::tui
