// Cloud backups, the assistant's AI chat and the audit log: records, endpoint wrappers and the
// storage transfers.
#include "api/cloud.h"

#include <fmt/format.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "api/client.h"
#include "api/detail/codec.h"
#include "net/http_client.h"
#include "net/idle_watch.h"
#include "platform/paths.h"
#include "platform/private_file.h"
#include "platform/stdio_file.h"

namespace kv::api {

namespace {

namespace fs = std::filesystem;
using base::OrderedJson;
using detail::kEmpty;
using detail::Omit;

// A record's own field of the same key takes the place of the head's.
template <class V>
void cloudHeadFields(V& v, BaseResp& r, bool with_id = true, bool with_message = true) {
  if (with_id) v.Field("id", r.id, kEmpty);
  v.Field("error", r.error, kEmpty);
  if (with_message) v.Field("message", r.message, kEmpty);
  v.Field("error_code", r.error_code, kEmpty);
}

template <class V>
void quotaFields(V& v, AiQuotaInfo& r) {
  v.Field("byok", r.byok);
  v.Field("ai_enabled", r.ai_enabled);
  v.Field("used_tokens", r.used_tokens);
  v.Field("limit_tokens", r.limit_tokens);
  v.Field("base_weekly_limit", r.base_weekly_limit, kEmpty);
  v.Field("extra_tokens", r.extra_tokens, kEmpty);
  v.Field("resets_at_utc", r.resets_at_utc, kEmpty);
}

}  // namespace

template <class V>
void fields(V& v, AiToolCall& r) {
  v.Field("id", r.id);
  v.Field("name", r.name);
  v.Field("args", r.args, kEmpty);
}

template <class V>
void fields(V& v, AiMessage& r) {
  v.Field("role", r.role);
  v.Field("content", r.content, kEmpty);
  v.Field("tool_calls", r.tool_calls, kEmpty);
  v.Field("tool_call_id", r.tool_call_id, kEmpty);
  v.Field("tool_name", r.tool_name, kEmpty);
  v.Field("provider_state", r.provider_state, kEmpty);
}

template <class V>
void fields(V& v, AiImageAttachment& r) {
  v.Field("mime_type", r.mime_type);
  v.Field("data_base64", r.data_base64);
}

template <class V>
void fields(V& v, AiDiagnosticContext& r) {
  v.Field("chat_id", r.chat_id);
  v.Field("server_id", r.server_id);
  v.Field("turn_id", r.turn_id);
  v.Field("request_id", r.request_id);
  v.Field("protocol", r.protocol);
}

template <class V>
void fields(V& v, AiQuotaInfo& r) {
  quotaFields(v, r);
}

template <class V>
void fields(V& v, AiChatResp& r) {
  cloudHeadFields(v, r, /*with_id=*/true, /*with_message=*/false);
  v.Field("message", r.message);
  v.Field("quota", r.quota);
}

template <class V>
void fields(V& v, AiQuotaResp& r) {
  cloudHeadFields(v, r);
  quotaFields(v, static_cast<AiQuotaInfo&>(r));
}

template <class V>
void fields(V& v, AiChatSummary& r) {
  v.Field("id", r.id);
  v.Field("title", r.title);
  v.Field("updated_at", r.updated_at, kEmpty);
}

template <class V>
void fields(V& v, AiChatListResp& r) {
  cloudHeadFields(v, r);
  v.Field("chats", r.chats);
}

template <class V>
void fields(V& v, AiChatCreateResp& r) {
  cloudHeadFields(v, r, /*with_id=*/false);
  v.Field("id", r.id);
}

template <class V>
void fields(V& v, AiChatDetailResp& r) {
  cloudHeadFields(v, r, /*with_id=*/false);
  v.Field("id", r.id);
  v.Field("title", r.title);
  v.Field("messages", r.messages);
}

template <class V>
void fields(V& v, AuditLog& r) {
  v.Field("id", r.id);
  v.Field("server_id", r.server_id);
  v.Field("server_name", r.server_name);
  v.Field("actor_email", r.actor_email);
  v.Field("action", r.action);
  v.Field("meta", r.meta);
  v.Field("ip", r.ip);
  v.Field("created_at", r.created_at);
}

template <class V>
void fields(V& v, AuditLogsResp& r) {
  cloudHeadFields(v, r);
  v.Field("logs", r.logs);
  v.Field("total", r.total);
  v.Field("page", r.page);
  v.Field("limit", r.limit);
}

template <class V>
void fields(V& v, BackupFileInfo& r) {
  v.Field("id", r.id);
  v.Field("server_id", r.server_id);
  v.Field("file_name", r.file_name);
  v.Field("size_bytes", r.size_bytes);
  v.Field("status", r.status);
  v.Field("backup_type", r.backup_type);
  v.Field("uploaded_at", r.uploaded_at);
  v.Field("created_at", r.created_at);
}

template <class V>
void fields(V& v, BackupQuota& r) {
  v.Field("quota_gb", r.quota_gb);
  v.Field("quota_bytes", r.quota_bytes);
  v.Field("used_bytes", r.used_bytes);
  v.Field("remaining_bytes", r.remaining_bytes);
  v.Field("used_percent", r.used_percent);
  v.Field("over_quota", r.over_quota);
  v.Field("configured", r.configured);
}

template <class V>
void fields(V& v, BackupAccess& r) {
  v.Field("can_read", r.can_read);
  v.Field("can_upload", r.can_upload);
  v.Field("mode", r.mode);
  v.Field("reason", r.reason);
}

template <class V>
void fields(V& v, BackupQuotaResp& r) {
  cloudHeadFields(v, r);
  v.Field("access", r.access);
  v.Field("quota", r.quota);
}

template <class V>
void fields(V& v, BackupFilesResp& r) {
  cloudHeadFields(v, r);
  v.Field("files", r.files);
  v.Field("quota", r.quota);
}

template <class V>
void fields(V& v, BackupUploadResp& r) {
  cloudHeadFields(v, r);
  v.Field("file_id", r.file_id);
  v.Field("upload_url", r.upload_url);
  v.Field("method", r.method);
  v.Field("headers", r.headers);
  v.Field("quota", r.quota);
}

template <class V>
void fields(V& v, BackupCompleteResp& r) {
  cloudHeadFields(v, r);
  v.Field("file", r.file);
  v.Field("quota", r.quota);
}

template <class V>
void fields(V& v, BackupDownloadResp& r) {
  cloudHeadFields(v, r);
  v.Field("file", r.file);
  v.Field("download_url", r.download_url);
}

KV_API_DEFINE_RECORD(AiToolCall)
KV_API_DEFINE_RECORD(AiMessage)
KV_API_DEFINE_RECORD(AiImageAttachment)
KV_API_DEFINE_RECORD(AiDiagnosticContext)
KV_API_DEFINE_RECORD(AiQuotaInfo)
KV_API_DEFINE_RECORD(AiChatResp)
KV_API_DEFINE_RECORD(AiQuotaResp)
KV_API_DEFINE_RECORD(AiChatSummary)
KV_API_DEFINE_RECORD(AiChatListResp)
KV_API_DEFINE_RECORD(AiChatCreateResp)
KV_API_DEFINE_RECORD(AiChatDetailResp)
KV_API_DEFINE_RECORD(AuditLog)
KV_API_DEFINE_RECORD(AuditLogsResp)
KV_API_DEFINE_RECORD(BackupFileInfo)
KV_API_DEFINE_RECORD(BackupQuota)
KV_API_DEFINE_RECORD(BackupAccess)
KV_API_DEFINE_RECORD(BackupQuotaResp)
KV_API_DEFINE_RECORD(BackupFilesResp)
KV_API_DEFINE_RECORD(BackupUploadResp)
KV_API_DEFINE_RECORD(BackupCompleteResp)
KV_API_DEFINE_RECORD(BackupDownloadResp)

std::int64_t BackupQuota::TotalBytes() const {
  if (quota_bytes.Int() >= 1) return quota_bytes.Int();
  return static_cast<std::int64_t>(quota_gb * 1024.0 * 1024.0 * 1024.0);
}

double BackupQuota::Percent() const {
  if (used_percent > 0) return used_percent;
  if (auto total = TotalBytes(); total > 0) {
    return static_cast<double>(used_bytes.Int()) / static_cast<double>(total) * 100.0;
  }
  return 0;
}

// ---- Endpoint wrappers ------------------------------------------------------------------

namespace {

template <class T>
OrderedJson list(const std::vector<T>& items) {
  OrderedJson arr = OrderedJson::array();
  for (const auto& item : items) arr.push_back(ToJson(item));
  return arr;
}

}  // namespace

Result<AiChatResp> Client::AiChat(const Context& ctx, const std::string& system_prompt,
                                  const std::vector<AiMessage>& messages,
                                  const std::optional<AiDiagnosticContext>& diagnostic,
                                  const std::vector<base::Json>& tools,
                                  const std::vector<AiImageAttachment>& images) {
  OrderedJson body = OrderedJson::object();
  body["system"] = system_prompt;
  body["messages"] = list(messages);
  OrderedJson tool_list = OrderedJson::array();
  for (const auto& t : tools) tool_list.push_back(OrderedJson::parse(t.dump()));
  body["tools"] = std::move(tool_list);
  if (diagnostic) {
    body["diagnostic"] = ToJson(*diagnostic);
    if (diagnostic->editor_context) body["editor_context"] = true;
  }
  if (!images.empty()) body["images"] = list(images);
  return call<AiChatResp>(ctx, "POST", "/api/v1/ai/chat", &body);
}

Result<AiQuotaResp> Client::AiQuota(const Context& ctx) {
  return call<AiQuotaResp>(ctx, "GET", "/api/v1/ai/quota");
}

Result<AiChatListResp> Client::AiListChats(const Context& ctx, std::int64_t server_id) {
  return call<AiChatListResp>(ctx, "GET", fmt::format("/api/v1/ai/chats?server_id={}", server_id));
}

Result<AiChatCreateResp> Client::AiCreateChat(const Context& ctx, std::int64_t server_id,
                                              const std::string& title) {
  OrderedJson body = {{"server_id", server_id}, {"title", title}};
  return call<AiChatCreateResp>(ctx, "POST", "/api/v1/ai/chats", &body);
}

Result<AiChatDetailResp> Client::AiGetChat(const Context& ctx, std::int64_t chat_id) {
  return call<AiChatDetailResp>(ctx, "GET", fmt::format("/api/v1/ai/chat-detail?id={}", chat_id));
}

Result<BaseResp> Client::AiSaveChat(const Context& ctx, std::int64_t chat_id,
                                    const std::vector<AiMessage>& messages,
                                    const std::string& title) {
  OrderedJson body = OrderedJson::object();
  body["id"] = chat_id;
  body["messages"] = list(messages);
  if (!title.empty()) body["title"] = title;
  return call<BaseResp>(ctx, "PUT", "/api/v1/ai/chats", &body);
}

Result<AuditLogsResp> Client::GetAuditLogs(const Context& ctx, std::int64_t server_id,
                                           std::int64_t page, std::int64_t limit) {
  // Keys in alphabetical order, as the standard query encoding writes them.
  std::string query;
  for (auto [key, value] :
       {std::pair{"limit", limit}, std::pair{"page", page}, std::pair{"server_id", server_id}}) {
    if (value <= 0) continue;
    query += fmt::format("{}{}={}", query.empty() ? "?" : "&", key, value);
  }
  return call<AuditLogsResp>(ctx, "GET", "/api/v1/audit" + query);
}

Result<AuditLogsResp> Client::GetAuditPreview(const Context& ctx, std::int64_t server_id) {
  return call<AuditLogsResp>(ctx, "GET",
                             fmt::format("/api/v1/audit?preview=1&server_id={}", server_id));
}

Result<BackupQuotaResp> Client::GetBackupQuota(const Context& ctx) {
  return call<BackupQuotaResp>(ctx, "GET", "/api/v1/backups/quota");
}

Result<BackupFilesResp> Client::GetBackupFiles(const Context& ctx, std::int64_t server_id) {
  std::string path = "/api/v1/backups/files";
  if (server_id > 0) path += fmt::format("?server_id={}", server_id);
  return call<BackupFilesResp>(ctx, "GET", path);
}

Result<BackupUploadResp> Client::BeginBackupUpload(const Context& ctx, std::int64_t size_bytes,
                                                   std::int64_t server_id,
                                                   const std::string& file_name) {
  OrderedJson body = OrderedJson::object();
  body["size_bytes"] = size_bytes;
  body["backup_type"] = "manual";
  if (server_id > 0) body["server_id"] = server_id;
  if (!file_name.empty()) {
    body["file_name"] = file_name;
    body["mime_type"] = "application/zip";
  }
  return call<BackupUploadResp>(ctx, "POST", "/api/v1/backups/uploads", &body);
}

Result<BackupCompleteResp> Client::CompleteBackupUpload(const Context& ctx, std::int64_t file_id) {
  OrderedJson body = OrderedJson::object();
  return call<BackupCompleteResp>(
      ctx, "POST", fmt::format("/api/v1/backups/uploads/{}/complete", file_id), &body);
}

Result<BackupDownloadResp> Client::RestoreBackup(const Context& ctx, std::int64_t file_id) {
  OrderedJson body = OrderedJson::object();
  return call<BackupDownloadResp>(ctx, "POST",
                                  fmt::format("/api/v1/backups/files/{}/restore", file_id), &body);
}

Result<BaseResp> Client::DeleteBackup(const Context& ctx, std::int64_t file_id) {
  return call<BaseResp>(ctx, "DELETE", fmt::format("/api/v1/backups/files/{}", file_id));
}

Result<BackupDownloadResp> Client::GetBackupDownload(const Context& ctx, std::int64_t file_id) {
  return call<BackupDownloadResp>(ctx, "GET",
                                  fmt::format("/api/v1/backups/files/{}/download", file_id));
}

// ---- Storage transfers ------------------------------------------------------------------

namespace {

constexpr std::string_view kUploadUnreachable = "couldn't reach cloud storage to upload the backup";
constexpr std::string_view kUploadRejected = "cloud storage rejected the backup upload";
constexpr std::string_view kDownloadFailed = "couldn't download the backup from cloud storage";
// Of a refused transfer's answer only this much is read.
constexpr size_t kRefusalBodyBytes = 4096;

Error stalled(std::string_view what, std::chrono::milliseconds limit) {
  return Error(
      fmt::format("{}: no data for {}s", what, std::chrono::duration<double>(limit).count()),
      &net::ErrTimeout);
}

// "content-TYPE" -> "Content-Type".
std::string canonicalHeader(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (auto& c : out) {
    auto u = static_cast<unsigned char>(c);
    c = static_cast<char>(upper ? std::toupper(u) : std::tolower(u));
    upper = c == '-';
  }
  return out;
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

Status UploadToPresignedURL(const Context& ctx, const std::string& url, const std::string& method,
                            const std::map<std::string, std::string>& headers,
                            const std::string& path, const TransferOptions& opts) {
  std::unique_ptr<std::FILE, FileCloser> file(platform::OpenFile(path, "rb"));
  if (!file) return Fail(Error::FromErrno("open " + path, errno));
  std::error_code ec;
  auto size = fs::file_size(platform::PathFromUTF8(path), ec);
  if (ec) return Fail(Error::FromErrno("stat " + path, ec.value()));

  auto [tctx, cancel] = WithCancel(ctx);
  net::IdleWatch watch(opts.stall_timeout, std::move(cancel));
  int read_errno = 0;
  net::HttpClient::Request req;
  req.method = method.empty() ? "PUT" : method;
  req.url = url;
  std::map<std::string, std::string> canonical;
  for (const auto& [name, value] : headers) canonical[canonicalHeader(name)] = value;
  for (auto& [name, value] : canonical) req.headers.emplace(name, value);
  req.body_length = static_cast<std::int64_t>(size);
  req.body_reader = [&](char* buf, size_t n) -> std::optional<size_t> {
    watch.Touch();
    size_t got = std::fread(buf, 1, n, file.get());
    if (got == 0 && std::ferror(file.get())) {
      read_errno = errno ? errno : EIO;
      return std::nullopt;
    }
    return got;
  };
  req.follow_redirects = false;
  req.max_body_bytes = kRefusalBodyBytes;
  auto resp = net::HttpClient().Do(tctx, req);
  if (read_errno != 0) return Fail(Error::FromErrno("read " + path, read_errno));
  if (!resp) {
    if (watch.Fired() && !ctx.Done()) return Fail(stalled(kUploadUnreachable, opts.stall_timeout));
    // A long answer to the upload is a refusal whose text is not wanted.
    if (Is(resp.error(), net::ErrBodyTooLarge)) return Fail(Error(std::string(kUploadRejected)));
    return Fail(Error::Wrapping(std::string(kUploadUnreachable), resp.error()));
  }
  if (resp->status < 200 || resp->status > 299) return Fail(Error(std::string(kUploadRejected)));
  return Ok();
}

Status DownloadURLToFile(const Context& ctx, const std::string& url, const std::string& path,
                         const TransferOptions& opts) {
  // The body streams into "<path>.tmp", which is made owner-only before the transfer writes
  // to it: a backup holds passwords and tokens. A stale file or a planted link goes first.
  const std::string tmp = path + ".tmp";
  std::error_code ec;
  fs::remove(platform::PathFromUTF8(tmp), ec);
  if (auto st = platform::AppendPrivate(tmp, ""); !st) return st;
  auto discard = [&] { fs::remove(platform::PathFromUTF8(tmp), ec); };

  auto [tctx, cancel] = WithCancel(ctx);
  net::IdleWatch watch(opts.stall_timeout, std::move(cancel));
  net::HttpClient::ProgressFn progress = [&](std::int64_t, std::int64_t) { watch.Touch(); };
  net::HttpClient::DownloadOptions dl{.follow_redirects = true};
  auto resp = net::HttpClient().Download(tctx, url, path, progress, dl);
  if (!resp) {
    discard();
    if (watch.Fired() && !ctx.Done()) return Fail(stalled(kDownloadFailed, opts.stall_timeout));
    // Without an answer the transport's failure says why; a cut body is returned as it is.
    if (net::FailureOf(resp.error()) != net::TransportFailure::kNone) {
      return Fail(Error::Wrapping(std::string(kDownloadFailed), resp.error()));
    }
    return Fail(resp.error());
  }
  if (resp->status < 200 || resp->status > 299) {
    discard();
    return Fail(Error(std::string(kDownloadFailed)));
  }
  return Ok();
}

}  // namespace kv::api
