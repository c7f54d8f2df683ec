// Cross-play for Minecraft Java servers of the Paper or Purpur kind: the newest official Spigot
// builds of Geyser (the Bedrock protocol bridge) and Floodgate (Bedrock sign-in) in the server's
// plugins folder, each checked against the SHA-256 digest its project publishes. The plugins
// write their own configuration on the server's first start.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "install/install.h"

namespace kv::install {

// Installs Geyser, then Floodgate, into "<server_folder>/plugins". The first failure ends the
// call (an installed Geyser stays); a jar that fails its check leaves no file behind. A verified
// jar replaces one of the same name; older jars of other names stay.
Status InstallBedrockCrossplay(const Installer& in, const Context& ctx,
                               const std::string& server_folder);

}  // namespace kv::install
