// The web panel of this process as the terminal UI uses it: the panel service for its
// addresses, port and start, and the Host for publishing where it is reached from outside.
#pragma once

#include <string>

#include "host/host.h"
#include "tui/services.h"
#include "webpanel/service.h"

namespace kv::cli {

class TerminalPanel final : public tui::WebPanel {
 public:
  // Both outlive this object.
  TerminalPanel(webpanel::Service& panel, host::Host& host) : panel_(panel), host_(host) {}

  int Port() const override { return panel_.Port(); }
  bool IsRunning() const override { return panel_.IsRunning(); }
  std::string LocalURL() const override { return panel_.LocalURL(); }
  std::string BaseURL() const override { return panel_.BaseURL(); }
  std::string RemoteURL() const override { return host_.Reachability().RemoteURL(); }
  Status Start() override { return panel_.Start(); }
  Status SetPort(int port) override { return panel_.SetPort(port); }
  void PublishReachability(const Context& ctx) override { host_.Reachability().Publish(ctx); }

 private:
  webpanel::Service& panel_;
  host::Host& host_;
};

}  // namespace kv::cli
