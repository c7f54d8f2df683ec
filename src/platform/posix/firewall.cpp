#include "platform/firewall.h"

namespace kv::platform {

namespace {

// No PowerShell firewall here: a probe has nothing to look at, and a rule nowhere to go.
class PosixFirewallProbe : public FirewallProbe {
 public:
  Result<std::string> Probe(const std::string&, std::chrono::milliseconds) override {
    return std::string("unknown");
  }
  Result<int> Run(const std::string&) override {
    return Fail("the system firewall is not available on this system");
  }
};

}  // namespace

std::shared_ptr<FirewallProbe> NativeFirewallProbe() {
  return std::make_shared<PosixFirewallProbe>();
}

}  // namespace kv::platform
