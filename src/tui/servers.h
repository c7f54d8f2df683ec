// The server list until its full scene lands: the account's own servers with their game and
// state, opening one in the web panel, the language picker, reload, sign-out and quit.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/records.h"
#include "tui/app.h"
#include "tui/language.h"
#include "tui/widgets/table.h"

namespace kv::tui {

struct ServersLoadedMsg {
  std::optional<api::UserResp> user;
  std::optional<Error> user_err;
  std::optional<api::ServersResp> servers;
  std::optional<Error> servers_err;
  std::vector<api::Server> cache;  // the offline copy, read when the list could not be loaded
};

class ServersScene : public LanguageParent, public std::enable_shared_from_this<ServersScene> {
 public:
  ServersScene(std::shared_ptr<const Services> svc, Styles styles);

  Cmd Init() override;
  Cmd Update(const Msg& msg) override;
  std::string View() override;

  const Styles& ParentStyles() const override { return styles_; }
  int ParentWidth() const override { return width_; }
  int ParentHeight() const override { return height_; }
  void SetParentSize(int width, int height) override;
  const api::User* ParentUser() const override { return user_ ? &*user_ : nullptr; }

  const std::vector<api::Server>& Servers() const { return servers_; }
  bool Loading() const { return loading_; }
  const std::string& Status() const { return status_; }

 private:
  Cmd reload();
  Cmd signOut();
  Cmd apply(const ServersLoadedMsg& m);
  void rebuildRows();
  void layout();
  std::string stateText(const api::Server& s) const;

  std::shared_ptr<const Services> svc_;
  Styles styles_;
  Table table_;
  std::optional<api::User> user_;
  std::vector<api::Server> servers_;
  std::string status_;
  bool status_err_ = false;
  bool loading_ = true;
  int width_ = 0;
  int height_ = 0;
};

std::shared_ptr<ServersScene> newServersScene(std::shared_ptr<const Services> svc, Styles styles);

}  // namespace kv::tui
