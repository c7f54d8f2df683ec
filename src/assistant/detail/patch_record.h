// The recovery record of one patch and its JSON form: the proposal's keys first, then what it
// takes to finish or undo the change after a crash.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "assistant/patch_store.h"
#include "base/error.h"
#include "platform/file_modes.h"

namespace kv::assistant {

// Microseconds reach back to the zero time of a record (year 1), which nanoseconds do not.
using AiPatchTime = std::chrono::sys_time<std::chrono::microseconds>;

struct AiPatchRecord {
  AiPatchProposal proposal;
  int version = 1;               // "version"
  std::string root;              // "root": the store's root when proposed
  std::string original;          // "original": bytes before (base64 in JSON)
  std::string replacement;       // "replacement": bytes after (base64 in JSON)
  bool original_exists = false;  // "original_exists"
  int mode = platform::kPrivateFileMode;  // "mode": the nine permission bits
  AiPatchTime created;           // "created_utc"
};

namespace detail {

std::string encodePatchRecord(const AiPatchRecord& record);
// The record of `text`; an error (whose text callers replace) when it does not decode into the
// record's shape: wrong types, bad base64 or time.
Result<AiPatchRecord> decodePatchRecord(std::string_view text);

// RFC 3339 in UTC with the fraction of a second, trailing zeros dropped.
std::string formatPatchTime(AiPatchTime t);
// RFC 3339 with "Z" or an offset; an error when malformed.
Result<AiPatchTime> parsePatchTime(std::string_view text);
// The zero time of a record that never had one: 0001-01-01T00:00:00Z.
AiPatchTime zeroPatchTime();

}  // namespace detail

}  // namespace kv::assistant
