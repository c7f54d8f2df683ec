// devcloud's scripted model of the assistant.
#pragma once

#include "base/json.h"
#include "support/fake_http_server.h"

namespace devcloud {

// "set KEY to VALUE" reads server.properties, proposes the line "KEY=VALUE" in place of the key's
// line and applies it once approved; "roll back" rolls the last applied patch back; anything
// else gets a short answer.
kv::testing::FakeResponse DemoModel(const kv::base::Json& req);

}  // namespace devcloud
