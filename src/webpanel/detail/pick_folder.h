// The host's own folder dialog for the create dialog, for a browser on this PC (pick_folder.cpp).
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "net/http_server.h"
#include "webpanel/detail/gate.h"
#include "webpanel/detail/sessions.h"

namespace kv::webpanel::detail {

class RouteTable;

// The request comes from this PC and names it by a local name in its Host header.
bool isNativeFolderRequest(const net::Request& req);

// The folder dialog: whether one can be shown, and showing it (platform/folder_picker.h).
struct FolderPicker {
  std::function<bool()> available;
  std::function<Result<std::string>(const Context& ctx, const std::string& start)> pick;
  static FolderPicker Native();
};

class PickFolderRoutes {
 public:
  explicit PickFolderRoutes(FolderPicker picker);
  void Register(RouteTable& t);

 private:
  void handlePickFolder(net::Request& req, net::ResponseWriter& w, const Caller& caller);

  const FolderPicker picker_;
  // Held while a dialog is open; only ever tried, so a second request is refused at once.
  std::mutex pick_mu_;
};

}  // namespace kv::webpanel::detail
