// The general settings' schema, the strict decoding and validation of a change, and the
// per-user preference keys. Pure functions apart from the preference reads.
#pragma once

#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "host/access.h"
#include "session/store.h"
#include "webpanel/integration_settings.h"

namespace kv::webpanel::detail {

enum class GeneralType { kToggle, kSelect, kNumber, kAction };

// One row of the schema. The key is also the preference key.
struct GeneralSetting {
  std::string_view key;
  std::string_view label;
  std::string_view section;
  GeneralType type;
  std::string_view def;  // the stored text when nothing is stored
  bool host_scope;       // belongs to the PC: only the owner changes it, never per user
  bool desktop_only;     // only the desktop app changes it
  std::span<const std::string_view> options;
};

// The 24 rows in their fixed order.
std::span<const GeneralSetting> generalSettingsSchema();
// The row of `key`, or nullptr.
const GeneralSetting* generalSetting(std::string_view key);

inline constexpr std::size_t kGeneralPatchMaxBytes = 16384;

// Setting key → the value as sent.
using GeneralPatch = std::map<std::string, base::Json>;
// {"values": {...}} and nothing else: the only key "values", an object under it, no key twice
// anywhere, nothing after the closing brace but white space, at most kGeneralPatchMaxBytes.
Result<GeneralPatch> decodeGeneralPatch(std::string_view body);

struct GeneralRefusal {
  int status = 400;
  std::string message;
};
// Setting key → the text to store, or the reply for the first entry that fails.
std::expected<std::map<std::string, std::string>, GeneralRefusal> validateGeneralPatch(
    const GeneralPatch& patch, bool owner);

// The bare key for the owner and for host-scope rows; otherwise "web_user_" + hex SHA-256 of
// the trimmed, lower-cased e-mail + "_" + key, so no other user touches the owner's copy.
std::string generalPrefKey(const host::PanelSession& session, const GeneralSetting& row);
// The stored text for the session, or the row's default.
std::string generalPref(const session::Store& store, const host::PanelSession& session,
                        const GeneralSetting& row);
// generalPref typed: a boolean for toggles, an integer for numbers (8090 when the text is not
// one), the text otherwise.
base::OrderedJson generalValue(const session::Store& store, const host::PanelSession& session,
                               const GeneralSetting& row);

// False for a key outside the schema, else whether the session's stored text is "true".
bool generalBoolean(const session::Store& store, const host::PanelSession& session,
                    std::string_view key);

inline constexpr std::size_t kGeneralActionMaxBytes = 1024;
// The action of {"action": "<name>"}: that one key with non-empty text, nothing before or
// after, at most kGeneralActionMaxBytes.
Result<std::string> decodeGeneralAction(std::string_view body);
// An https address of the tunnelling service's link page (a listed host, no user information,
// the default port).
bool validFarwireConnectURL(std::string_view address, const IntegrationSettings& settings);
// The Discord link page's address written out again, when it is an https address on a listed
// Discord host without user information on the default port.
std::optional<std::string> validDiscordConnectURL(std::string_view address,
                                                  const IntegrationSettings& settings);

// The user's locale as a language tag ("pt-BR"), or "" when none is set.
std::string platformLocaleName();

}  // namespace kv::webpanel::detail
