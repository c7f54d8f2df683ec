// Local backups: zip archives of a whole server folder kept in the configuration folder, made by
// hand or by the schedule runner (whose archives are pruned), and restored into a server folder.
//
// Backup folders are private to the user, and so are the archives: they hold the servers'
// RCON passwords and bot tokens.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/confined.h"

namespace kv::local {

// The schedule runner's lock file in a server folder; never backed up.
inline constexpr std::string_view kScheduleLockName = ".kestrova-schedule.lock";
// The prefix of the staging folder of a restore inside the destination.
inline constexpr std::string_view kRestoreStagingPrefix = ".kestrova-restore-";

struct LocalBackupEntry {
  std::string name;  // file name
  std::string path;
  std::int64_t size = 0;
  std::int64_t mod_time = 0;  // Unix nanoseconds
};

// "kestrova/backups/<id>" in the application-data folder (the home folder when that is unknown);
// created on every call.
Result<std::string> BackupDir(std::int64_t server_id);
// The scheduled backups: "scheduled" inside BackupDir.
Result<std::string> ScheduledBackupDir(std::int64_t server_id);
// "<name>-<local time>-<8 random base32 characters>.zip", the name reduced to ASCII letters,
// digits, "-" and "_".
std::string BackupFileName(std::string_view server_name);

// Both folders' archives, newest first.
Result<std::vector<LocalBackupEntry>> ListLocalBackups(std::int64_t server_id);
// The ".zip" files of one folder, in name order.
Result<std::vector<LocalBackupEntry>> listZipBackups(const std::string& folder);

// Zips `source` into the new archive `dest` (which must not exist). Links, special files, the
// schedule lock, files that cannot be opened and `dest` itself are left out; the relative paths
// of files that could not be opened are added to `unreadable` when it is given. A failure leaves
// no archive. Names are stored in the portable form of archive/names.h: whatever this system lets
// a folder hold (bytes that are not UTF-8, a colon, "aux.json", a trailing dot, names that
// differ only in letter case) is stored in a form every system can hold and ExtractZip takes
// back.
Status CreateZip(const std::string& source, const std::string& dest,
                 std::vector<std::string>* unreadable = nullptr);

// The entries to delete so that `keep` (the newest) remain, oldest first.
std::vector<LocalBackupEntry> SelectBackupsToDelete(const std::vector<LocalBackupEntry>& entries,
                                                    int keep);
// Prunes the scheduled backups to `keep`; the number of archives deleted.
int PruneBackups(std::int64_t server_id, int keep);
inline constexpr int kScheduledBackupsKept = 10;

// Restores the archive into `dest`. Every entry is checked before anything is written; the files
// are unpacked into a staging folder inside `dest` and then moved into place. Files of `dest`
// that the archive does not hold stay. Portable names come back as they were where the system
// can hold them (on Windows a name it cannot hold keeps its stored form).
Status ExtractZip(const std::string& archive_path, const std::string& dest);
// Refuses `rel` when an existing element of it below `root` is a link or special file.
Status validateBackupDestination(const platform::ConfinedDir& root, const std::string& rel);

}  // namespace kv::local
