// The global settings: this PC's ports, the account links, the service tunnels, the language
// and the uninstall.
#pragma once

#include <memory>

#include "tui/app.h"

namespace kv::tui {

// A fresh settings screen.
ScenePtr newGlobalSettingsScene(std::shared_ptr<const Services> svc, Styles styles, int width,
                                int height);

}  // namespace kv::tui
