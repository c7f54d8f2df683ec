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
  UpdateRequiredScene(std::shared_ptr<const Services> svc, Styles styles,
                      std::optional<UpdateInfo> info);

  Cmd Init() override { return {}; }
  Cmd Update(const Msg& msg) override;
  std::string View() override;

 private:
  std::shared_ptr<const Services> svc_;
  Styles styles_;
  std::optional<UpdateInfo> info_;
  int width_ = 0;
  int height_ = 0;
};

std::shared_ptr<UpdateRequiredScene> newUpdateRequiredScene(std::shared_ptr<const Services> svc,
                                                            Styles styles,
                                                            std::optional<UpdateInfo> info);

}  // namespace kv::tui
