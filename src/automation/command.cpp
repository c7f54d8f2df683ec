#include "automation/command.h"

#include "base/strings.h"

namespace kv::automation {

namespace {

constexpr std::string_view kPolicyPrefix = "@kv-policy:";
constexpr std::string_view kBackupPrefix = "@backup:";

std::string commandKnownPolicy(std::string_view word) {
  std::string p = base::ToLower(base::TrimSpace(word));
  return p == kPolicySkipIfPlayers || p == kPolicyWaitForEmpty ? p : "";
}

}  // namespace

ScheduleCommand ParseScheduleCommand(std::string_view command_text) {
  std::string text;
  text.reserve(command_text.size());
  for (size_t i = 0; i < command_text.size(); ++i) {
    if (command_text[i] == '\r' && i + 1 < command_text.size() && command_text[i + 1] == '\n') {
      continue;
    }
    text += command_text[i];
  }
  size_t lf = text.find('\n');
  std::string first = base::ToLower(base::TrimSpace(std::string_view(text).substr(0, lf)));
  if (first.size() <= 10 || !first.starts_with(kPolicyPrefix)) return {"", std::move(text)};
  ScheduleCommand out;
  out.policy = commandKnownPolicy(std::string_view(first).substr(kPolicyPrefix.size()));
  if (lf != std::string::npos) out.command = text.substr(lf + 1);
  return out;
}

std::string EncodeScheduleCommand(std::string_view policy, std::string_view command) {
  std::string known = commandKnownPolicy(policy);
  if (known.empty()) return std::string(command);
  return std::string(kPolicyPrefix) + known + "\n" + std::string(command);
}

BackupMarker ParseBackupCommand(std::string_view command) {
  std::string_view c = base::TrimSpace(command);
  if (!base::StartsWithFold(c, kBackupPrefix)) return {};
  std::string_view target = base::TrimSpace(c.substr(kBackupPrefix.size()));
  return {.is_backup = true, .cloud = base::EqualFold(target, "cloud")};
}

}  // namespace kv::automation
