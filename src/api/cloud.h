// The account API's records of cloud backups, the assistant's AI chat and the audit log, and
// the two plain transfers to and from the cloud storage the account service points to. The
// endpoint wrappers are methods of Client (api/client.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api/records.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace kv::api {

// A tool the model asks to run.
struct AiToolCall {
  std::string id;    // "id"
  std::string name;  // "name"
  base::Json args;   // "args", omit empty: the arguments as the model gave them
};

// One message of a chat; every field but the role omitted when empty.
struct AiMessage {
  std::string role;                    // "role": "user", "assistant" or "tool"
  std::string content;                 // "content"
  std::vector<AiToolCall> tool_calls;  // "tool_calls"
  std::string tool_call_id;            // "tool_call_id": for a tool result, the call it answers
  std::string tool_name;               // "tool_name"
  std::string provider_state;          // "provider_state"
};

struct AiImageAttachment {
  std::string mime_type;    // "mime_type"
  std::string data_base64;  // "data_base64": the image bytes in standard base64
};

// What the service needs to trace one model turn.
struct AiDiagnosticContext {
  bool editor_context = false;  // not JSON: the turn comes from the file editor
  std::int64_t chat_id = 0;     // "chat_id"
  std::int64_t server_id = 0;   // "server_id"
  std::string turn_id;          // "turn_id"
  std::string request_id;       // "request_id"
  std::int64_t protocol = 0;    // "protocol"
};

// The assistant's token budget.
struct AiQuotaInfo {
  bool byok = false;                              // "byok": the account's own model key
  bool ai_enabled = false;                        // "ai_enabled"
  std::int64_t used_tokens = 0;                   // "used_tokens"
  std::optional<std::int64_t> limit_tokens;       // "limit_tokens": absent when none was sent
  std::optional<std::int64_t> base_weekly_limit;  // "base_weekly_limit", omit empty
  std::int64_t extra_tokens = 0;                  // "extra_tokens", omit empty
  std::string resets_at_utc;                      // "resets_at_utc", omit empty
};

struct AiChatResp : BaseResp {
  // "message": the model's answer; the key is not the head's sentence here
  std::optional<AiMessage> message;
  std::optional<AiQuotaInfo> quota;  // "quota"
};

// The budget's keys sit directly in the reply.
struct AiQuotaResp : BaseResp, AiQuotaInfo {};

struct AiChatSummary {
  FlexInt id;              // "id"
  std::string title;       // "title"
  std::string updated_at;  // "updated_at", omit empty
};

struct AiChatListResp : BaseResp {
  std::vector<AiChatSummary> chats;  // "chats"
};

struct AiChatCreateResp : BaseResp {
  FlexInt id;  // "id": the new chat's id
};

struct AiChatDetailResp : BaseResp {
  FlexInt id;                       // "id"
  std::string title;                // "title"
  std::vector<AiMessage> messages;  // "messages"
};

// One entry of the account's audit log.
struct AuditLog {
  std::int64_t id = 0;                    // "id"
  std::optional<std::int64_t> server_id;  // "server_id"
  std::string server_name;                // "server_name"
  std::string actor_email;                // "actor_email": who acted
  std::string action;                     // "action"
  base::Json meta;                        // "meta": details of the action (an object)
  std::string ip;                         // "ip"
  std::string created_at;                 // "created_at"
};

struct AuditLogsResp : BaseResp {
  std::vector<AuditLog> logs;  // "logs"
  std::int64_t total = 0;      // "total"
  std::int64_t page = 0;       // "page"
  std::int64_t limit = 0;      // "limit"
};

// One backup kept in the cloud.
struct BackupFileInfo {
  FlexInt id;               // "id"
  std::string server_id;    // "server_id"
  std::string file_name;    // "file_name"
  FlexInt size_bytes;       // "size_bytes"
  std::string status;       // "status"
  std::string backup_type;  // "backup_type"
  std::string uploaded_at;  // "uploaded_at"
  std::string created_at;   // "created_at"
};

struct BackupQuota {
  double quota_gb = 0;      // "quota_gb"
  FlexInt quota_bytes;      // "quota_bytes"
  FlexInt used_bytes;       // "used_bytes"
  FlexInt remaining_bytes;  // "remaining_bytes"
  double used_percent = 0;  // "used_percent"
  bool over_quota = false;  // "over_quota"
  bool configured = false;  // "configured"

  // quota_bytes when set, else quota_gb in bytes (truncated).
  std::int64_t TotalBytes() const;
  // used_percent when above 0, else used_bytes of TotalBytes in percent, else 0.
  double Percent() const;
};

// Whether cloud backups may be read and uploaded now.
struct BackupAccess {
  bool can_read = false;    // "can_read"
  bool can_upload = false;  // "can_upload"
  std::string mode;         // "mode"
  std::string reason;       // "reason"
};

struct BackupQuotaResp : BaseResp {
  std::optional<BackupAccess> access;  // "access"
  std::optional<BackupQuota> quota;    // "quota"
};

struct BackupFilesResp : BaseResp {
  std::vector<BackupFileInfo> files;  // "files"
  std::optional<BackupQuota> quota;   // "quota"
};

// An upload slot: where and how to send the archive.
struct BackupUploadResp : BaseResp {
  FlexInt file_id;                             // "file_id"
  std::string upload_url;                      // "upload_url"
  std::string method;                          // "method"
  std::map<std::string, std::string> headers;  // "headers"
  std::optional<BackupQuota> quota;            // "quota"
};

struct BackupCompleteResp : BaseResp {
  std::optional<BackupFileInfo> file;  // "file"
  std::optional<BackupQuota> quota;    // "quota"
};

struct BackupDownloadResp : BaseResp {
  std::optional<BackupFileInfo> file;  // "file"
  std::string download_url;            // "download_url"
};

KV_API_DECLARE_RECORD(AiToolCall)
KV_API_DECLARE_RECORD(AiMessage)
KV_API_DECLARE_RECORD(AiImageAttachment)
KV_API_DECLARE_RECORD(AiDiagnosticContext)
KV_API_DECLARE_RECORD(AiQuotaInfo)
KV_API_DECLARE_RECORD(AiChatResp)
KV_API_DECLARE_RECORD(AiQuotaResp)
KV_API_DECLARE_RECORD(AiChatSummary)
KV_API_DECLARE_RECORD(AiChatListResp)
KV_API_DECLARE_RECORD(AiChatCreateResp)
KV_API_DECLARE_RECORD(AiChatDetailResp)
KV_API_DECLARE_RECORD(AuditLog)
KV_API_DECLARE_RECORD(AuditLogsResp)
KV_API_DECLARE_RECORD(BackupFileInfo)
KV_API_DECLARE_RECORD(BackupQuota)
KV_API_DECLARE_RECORD(BackupAccess)
KV_API_DECLARE_RECORD(BackupQuotaResp)
KV_API_DECLARE_RECORD(BackupFilesResp)
KV_API_DECLARE_RECORD(BackupUploadResp)
KV_API_DECLARE_RECORD(BackupCompleteResp)
KV_API_DECLARE_RECORD(BackupDownloadResp)

// Limits of the two storage transfers.
struct TransferOptions {
  // A transfer that moves no byte for this long is abandoned, however long it has run.
  std::chrono::milliseconds stall_timeout{60'000};
};

// Sends the file at `path` to the storage address with `method` ("" is PUT) and `headers`,
// streamed from disk. Redirects are not followed: a redirect is a refusal. The storage address
// carries its own authorisation, so no account header is added.
Status UploadToPresignedURL(const Context& ctx, const std::string& url, const std::string& method,
                            const std::map<std::string, std::string>& headers,
                            const std::string& path, const TransferOptions& opts = {});

// Fetches the storage address into `path`, streamed to disk, following redirects over http and
// https only. The file is readable by its owner alone; a refused, failed or cut transfer
// leaves no file of its own behind (an earlier file at `path` stays as it was).
Status DownloadURLToFile(const Context& ctx, const std::string& url, const std::string& path,
                         const TransferOptions& opts = {});

}  // namespace kv::api
