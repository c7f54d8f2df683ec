// The create-server wizard: a form for a new server, then its install and registration.
#pragma once

#include <memory>
#include <optional>

#include "api/records.h"
#include "tui/app.h"

namespace kv::tui {

// A fresh wizard; `user` is the signed-in profile when the list had one.
ScenePtr newCreateScene(std::shared_ptr<const Services> svc, Styles styles,
                        std::optional<api::User> user, int width, int height);

}  // namespace kv::tui
