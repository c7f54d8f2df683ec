// The update-required notice: the installed and the latest version, where to get the new one,
// and nothing to do but quit.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "tui/app.h"

namespace kv::tui {

class UpdateRequiredScene : public Scene {
 public:
  UpdateRequiredScene(Ref<Locale> locale, std::string site_url, Styles styles,
                      std::optional<UpdateInfo> info);

  Cmd Init() override { return {}; }
  Cmd Update(const Msg& msg) override;
  std::string View() override;

 private:
  Ref<Locale> locale_;
  std::string site_url_;  // the maker's web site, where the download page is
  Styles styles_;
  std::optional<UpdateInfo> info_;
  int width_ = 0;
  int height_ = 0;
};

std::shared_ptr<UpdateRequiredScene> newUpdateRequiredScene(const Services& svc, Styles styles,
                                                            std::optional<UpdateInfo> info);

}  // namespace kv::tui
