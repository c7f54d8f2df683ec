// A server's cover picture and its crash reports.
#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "base/strings.h"
#include "local/cover.h"
#include "local/crash.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "webpanel/detail/multipart.h"
#include "webpanel/detail/panel.h"
#include "webpanel/detail/routes.h"

namespace kv::webpanel::detail {

namespace {

namespace fs = std::filesystem;

// The largest picture plus room for the form's own lines.
constexpr size_t kCoverBodyCap = local::kMaxCoverBytes + 1024;
constexpr const char* kSendAsForm = "Send the image as a form upload.";
constexpr std::int64_t kActivityPageSize = 50;
constexpr size_t kActivityPreviewSize = 3;

// One account audit record as the browser sees it; the server's name is not passed on.
base::OrderedJson activityEntry(const api::AuditLog& log) {
  return {{"id", log.id},
          {"serverId", log.server_id ? base::OrderedJson(*log.server_id) : nullptr},
          {"action", log.action},
          {"actor", log.actor_email},
          {"ip", log.ip},
          {"createdAt", log.created_at},
          {"meta", log.meta}};
}

std::optional<std::chrono::system_clock::time_point> modTime(const std::string& path) {
  auto t = platform::ModTime(path);
  if (!t) return std::nullopt;
  return *t;
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::string httpDate(std::chrono::system_clock::time_point t) {
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(t);
  return fmt::format("{:%a, %d %b %Y %H:%M:%S} GMT",
                     fmt::gmtime(std::chrono::system_clock::to_time_t(secs)));
}

}  // namespace

std::string coverURL(std::int64_t id) {
  std::string path = local::CoverPath(id);
  if (path.empty()) return "";
  std::int64_t nanos = 0;
  if (auto t = modTime(path)) {
    nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                t->time_since_epoch())
                .count();
  }
  return fmt::format("/api/server/{}/cover?v={}", id, nanos);
}

MediaRoutes::MediaRoutes(host::Host& host) : host_(host) {}

void MediaRoutes::Register(RouteTable& t) {
  t.Add("GET /api/server/{id}/cover", RouteGate::Server(),
        [this](auto& req, auto& w, auto& caller) { handleCoverGet(req, w, caller); });
  t.Add("POST /api/server/{id}/cover", RouteGate::ServerOwner(),
        [this](auto& req, auto& w, auto& caller) { handleCoverUpload(req, w, caller); },
        {.max_body_bytes = kCoverBodyCap,
         .too_large = net::RouteOptions::Reply{
             .status = 400,
             .content_type = "application/json",
             .body = encodeJSON({{"error", kSendAsForm}}),
         }});
  t.Add("POST /api/server/{id}/cover/remove", RouteGate::ServerOwner(),
        [this](auto& req, auto& w, auto& caller) { handleCoverRemove(req, w, caller); });
  t.Add("GET /api/server/{id}/crashes", RouteGate::ServerOwner(),
        [this](auto& req, auto& w, auto& caller) { handleCrashLogs(req, w, caller); });
  t.Add("GET /api/server/{id}/logs", RouteGate::ServerOwner(),
        [this](auto& req, auto& w, auto& caller) { handleServerLogs(req, w, caller); });
}

void MediaRoutes::handleCoverGet(net::Request& req, net::ResponseWriter& w, const Caller& caller) {
  std::string path = local::CoverPath(caller.id);
  auto bytes = path.empty() ? Result<std::string>(Fail("no cover")) : platform::ReadFile(path);
  if (!bytes) return w.Reply(404, "404 page not found\n");
  w.SetHeader("Cache-Control", "no-cache");
  if (auto t = modTime(path)) {
    std::string stamp = httpDate(*t);
    w.SetHeader("Last-Modified", stamp);
    if (req.Header("Range").empty() && req.Header("If-Modified-Since") == stamp) {
      w.WriteHeader(304);
      return;
    }
  }
  serveContent(req, w, local::CoverContentType(path), *bytes);
}

void MediaRoutes::handleCoverUpload(net::Request& req, net::ResponseWriter& w,
                                    const Caller& caller) {
  auto boundary = formBoundary(req.Header("Content-Type"));
  if (!boundary) return writeError(w, 400, kSendAsForm);
  auto parts = parseMultipart(req.body, *boundary);
  if (!parts) return writeError(w, 400, kSendAsForm);
  const FormPart* file = formFile(*parts, "file");
  if (file == nullptr) return writeError(w, 400, "No image was sent.");
  std::string ext;
  if (auto dot = file->filename->rfind('.');
      dot != std::string::npos && file->filename->find_first_of("/\\", dot) == std::string::npos) {
    ext = file->filename->substr(dot);
  }
  if (auto st = local::SaveCover(caller.id, ext, local::ReadFrom(file->content)); !st) {
    return writeError(w, 400, st.error().What());
  }
  writeOK(w);
}

void MediaRoutes::handleCoverRemove(net::Request&, net::ResponseWriter& w, const Caller& caller) {
  local::RemoveCover(caller.id);
  writeOK(w);
}

void MediaRoutes::handleCrashLogs(net::Request& req, net::ResponseWriter& w, const Caller& caller) {
  auto server = host_.ServerByID(caller.id);
  if (!server) return writeError(w, 404, "Server unavailable.");
  if (std::string name = req.Query("file"); !name.empty()) {
    auto text = local::ReadCrashReport(server->path, name);
    if (!text) {
      return writeError(w, 404, "Crash report unavailable or exceeds the 2 MB preview limit.");
    }
    return writeJSON(w, 200, {{"text", *text}});
  }
  auto reports = local::ListCrashReports(server->path);
  if (!reports) return writeError(w, 404, "Crash reports unavailable.");
  base::OrderedJson list = base::OrderedJson::array();
  for (const auto& r : *reports) {
    list.push_back({{"file", r.file}, {"createdAt", r.createdAt}, {"size", r.size}});
  }
  writeJSON(w, 200, {{"reports", list}});
}

void MediaRoutes::handleServerLogs(net::Request& req, net::ResponseWriter& w,
                                   const Caller& caller) {
  const bool preview = req.Query("preview") == "1";
  std::int64_t page =
      preview ? 1 : std::max<std::int64_t>(1, base::ParseInt(req.Query("page")).value_or(0));
  auto& client = *host_.Client();
  auto reply = preview ? client.GetAuditPreview(w.Ctx(), caller.id)
                       : client.GetAuditLogs(w.Ctx(), caller.id, page, kActivityPageSize);
  // Failures travel in a 200 body: the page shows them in place of the list.
  if (!reply || !reply->success) {
    std::string text = reply && !reply->error.empty()
                           ? reply->error
                           : "Could not load the activity for this server.";
    return writeJSON(w, 200,
                     {{"ok", false},
                      {"error", text},
                      {"page", page},
                      {"total", 0},
                      {"logs", base::OrderedJson::array()}});
  }
  base::OrderedJson logs = base::OrderedJson::array();
  std::int64_t total = reply->total;
  if (preview) {
    for (const auto& log : reply->logs) {
      if (logs.size() >= kActivityPreviewSize) break;
      if (log.id > 0 && log.server_id && *log.server_id == caller.id) {
        logs.push_back(activityEntry(log));
      }
    }
    total = static_cast<std::int64_t>(logs.size());
  } else {
    for (const auto& log : reply->logs) logs.push_back(activityEntry(log));
  }
  writeJSON(w, 200,
            {{"ok", true}, {"page", page}, {"total", total}, {"logs", logs}, {"preview", preview}});
}

}  // namespace kv::webpanel::detail
