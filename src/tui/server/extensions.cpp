#include "tui/server/extensions.h"

#include "base/strings.h"
#include "bot/discord.h"
#include "bot/installer.h"
#include "catalogue/catalogue.h"
#include "local/server_settings.h"
#include "tui/localization_ui.h"
#include "tui/server/editor.h"

namespace kv::tui {

namespace {

CatalogueHit extHit(const catalogue::CatalogueItem& i) {
  return CatalogueHit{.source = i.source,
                      .external_id = i.external_id,
                      .slug = i.slug,
                      .name = i.name,
                      .description = i.description,
                      .icon_url = i.icon_url,
                      .author = i.author,
                      .downloads = i.downloads,
                      .content_type = i.content_type,
                      .version = i.version,
                      .download_url = i.download_url,
                      .file_name = i.file_name,
                      .is_zip = i.is_zip,
                      .website_url = i.website_url,
                      .curseforge_file_id = i.curseforge_file_id,
                      .is_paid = i.is_paid,
                      .install_unavailable_reason = i.install_unavailable_reason};
}

catalogue::CatalogueItem extItem(const CatalogueHit& h) {
  return catalogue::CatalogueItem{.source = h.source,
                                  .external_id = h.external_id,
                                  .slug = h.slug,
                                  .name = h.name,
                                  .description = h.description,
                                  .icon_url = h.icon_url,
                                  .author = h.author,
                                  .downloads = h.downloads,
                                  .content_type = h.content_type,
                                  .version = h.version,
                                  .download_url = h.download_url,
                                  .file_name = h.file_name,
                                  .is_zip = h.is_zip,
                                  .website_url = h.website_url,
                                  .curseforge_file_id = h.curseforge_file_id,
                                  .is_paid = h.is_paid,
                                  .install_unavailable_reason = h.install_unavailable_reason};
}

class BuildExtensions : public ServerExtensions {
 public:
  BuildExtensions(std::shared_ptr<const catalogue::Catalogue> cat, std::string discord_api_url)
      : cat_(cat ? std::move(cat) : std::make_shared<const catalogue::Catalogue>()),
        discord_(discord_api_url.empty()
                     ? bot::DiscordOptions{}
                     : bot::DiscordOptions{.api_url = std::move(discord_api_url)}) {}

  bool CatalogueAvailable() const override { return true; }
  bool CatalogueSupported(const api::Server& server) const override {
    return catalogue::Supported(server);
  }
  Result<std::vector<CatalogueHit>> SearchCatalogue(const Context& ctx, const std::string& query,
                                                    int limit, const api::Server& server) override {
    auto found = cat_->Search(ctx, query, limit, server);
    if (!found) return std::unexpected(found.error());
    std::vector<CatalogueHit> out;
    for (const auto& i : *found) out.push_back(extHit(i));
    return out;
  }
  Result<CatalogueInstalled> InstallCatalogue(const Context& ctx, const api::Server& server,
                                              const CatalogueHit& item) override {
    auto r = cat_->Install(ctx, server, extItem(item));
    if (!r) return std::unexpected(r.error());
    return CatalogueInstalled{
        .file_path = r->file_path, .plugin_type = r->plugin_type, .version = r->version};
  }
  Status UninstallPlugin(const api::Server& server,
                         const api::InstalledPluginInfo& plugin) override {
    return cat_->Uninstall(server, plugin);
  }

  bool BotTokenAvailable() const override { return true; }
  Status ChangeBotToken(const Context& ctx, const std::string& folder,
                        const std::string& token) override {
    // Only a token Discord accepts reaches the disk.
    if (auto st = discord_.BotPresence(ctx, token).second; !st) {
      return Fail(uiKey("Discord rejected the token"));
    }
    return bot::WriteBotToken(folder, base::TrimSpace(token));
  }
  std::string BotToken(const std::string& folder) override { return bot::ReadBotToken(folder); }

  bool NetherNetAvailable() const override { return true; }
  Result<bool> ToggleNetherNet(const std::string& folder) override {
    bool next = !local::LoadServerConfig(folder).NetherNetSinglePort.value_or(true);
    if (auto st = local::SetBedrockSinglePortEnabled(folder, next); !st) return Fail(st.error());
    return next;
  }

  bool EditorAvailable() const override { return true; }
  std::string EditRefusal(const Services& svc, const std::string& folder,
                          const std::string& path) override {
    return isEditableFile(svc, folder, path).second;
  }
  ScenePtr NewFileEditor(std::shared_ptr<const Services> svc, const Styles& styles, int width,
                         int height, const api::Server& server, const std::string& path,
                         const std::optional<api::User>& user) override {
    return newFileEditorScene(std::move(svc), styles, width, height, server, path, user);
  }

 private:
  std::shared_ptr<const catalogue::Catalogue> cat_;
  bot::DiscordClient discord_;
};

}  // namespace

std::shared_ptr<ServerExtensions> defaultServerExtensions(
    std::shared_ptr<const catalogue::Catalogue> catalogue, std::string discord_api_url) {
  return std::make_shared<BuildExtensions>(std::move(catalogue), std::move(discord_api_url));
}

}  // namespace kv::tui
