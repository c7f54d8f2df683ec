// The text conventions inside a schedule's command text: an optional first line naming the
// player policy ("@kv-policy:skip_if_players" or "@kv-policy:wait_for_empty") and the backup
// marker ("@backup:local" or "@backup:cloud") that makes a command schedule a backup.
#pragma once

#include <string>
#include <string_view>

namespace kv::automation {

inline constexpr std::string_view kPolicySkipIfPlayers = "skip_if_players";
inline constexpr std::string_view kPolicyWaitForEmpty = "wait_for_empty";

struct ScheduleCommand {
  std::string policy;   // "skip_if_players", "wait_for_empty" or "" (none)
  std::string command;  // the rest, with LF line ends
};
// Splits a stored command text into its policy and its command. A policy line is always
// removed, also one naming no known policy.
ScheduleCommand ParseScheduleCommand(std::string_view command_text);
// The command text for a policy and a command: the policy line only for a known policy.
std::string EncodeScheduleCommand(std::string_view policy, std::string_view command);

struct BackupMarker {
  bool is_backup = false;
  bool cloud = false;  // the target is "cloud"; any other target stays on this PC
};
// Reads a command (already without its policy line) as a backup marker.
BackupMarker ParseBackupCommand(std::string_view command);

}  // namespace kv::automation
