#include "tui/server/extensions.h"

#include "local/server_settings.h"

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

  bool BotTokenAvailable() const override { return false; }
  Status ChangeBotToken(const Context&, const std::string&, const std::string&) override {
    return Fail("changing the bot token is not available");
  }

  bool NetherNetAvailable() const override { return true; }
  Result<bool> ToggleNetherNet(const std::string& folder) override {
    bool next = !local::LoadServerConfig(folder).NetherNetSinglePort.value_or(true);
    if (auto st = local::SetBedrockSinglePortEnabled(folder, next); !st) return Fail(st.error());
    return next;
  }
};

}  // namespace

std::shared_ptr<ServerExtensions> defaultServerExtensions() {
  return std::make_shared<BuildExtensions>();
}

}  // namespace kv::tui
