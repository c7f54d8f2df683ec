#include "sources/http.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <sstream>

#include "base/crypto.h"
#include "base/strings.h"
#include "net/download.h"
#include "platform/cachedir.h"
#include "platform/confined.h"
#include "platform/file_modes.h"
#include "platform/paths.h"
#include "sources/url.h"

namespace kv::sources {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDownloadAccept = "application/octet-stream,text/plain,*/*";

bool httpOK(int status) { return status >= 200 && status <= 299; }

Result<base::Hasher::Algorithm> hashAlgorithm(std::string_view algorithm) {
  if (algorithm == "sha512") return base::Hasher::Algorithm::kSha512;
  if (algorithm == "sha1") return base::Hasher::Algorithm::kSha1;
  if (algorithm == "sha256") return base::Hasher::Algorithm::kSha256;
  return Fail(fmt::format("unknown hash algorithm {}", base::Quote(algorithm)));
}

}  // namespace

Http::Http(const net::HttpClient& client, HttpOptions opts)
    : client_(&client), opts_(std::move(opts)) {}

Status Http::decode(const std::string& url, const std::string& body, base::Json& out) const {
  // Only the first JSON value counts; whatever follows it is ignored.
  std::istringstream in(body);
  try {
    base::Json value;
    in >> value;
    out = std::move(value);
  } catch (const nlohmann::json::exception& e) {
    return Fail(fmt::format("decode {}: {}", url, e.what()));
  }
  return Ok();
}

Result<net::HttpClient::Response> Http::Get(const Context& ctx, const std::string& url,
                                            const net::Headers& headers, size_t max_bytes) const {
  net::HttpClient::Request req;
  req.url = url;
  req.headers = headers;
  req.timeout = opts_.timeout;
  req.follow_redirects = true;
  req.user_agent = opts_.user_agent;
  req.max_body_bytes = max_bytes;
  return client_->Do(ctx, req);
}

Status Http::GetJSON(const Context& ctx, const std::string& url, base::Json& out,
                     const net::Headers& extra) const {
  net::Headers headers{{"Accept", "application/json"}};
  for (const auto& [name, value] : extra) {
    std::erase_if(headers, [&](const auto& h) { return base::EqualFold(h.first, name); });
    headers.emplace(name, value);
  }
  auto resp = Get(ctx, url, headers, opts_.max_json_bytes);
  if (!resp) return Fail(resp.error());
  if (!httpOK(resp->status)) {
    return Fail(
        fmt::format("GET {} returned {}", url, net::StatusLine(resp->status, resp->reason)));
  }
  return decode(url, resp->body, out);
}

Status Http::PostJSON(const Context& ctx, const std::string& url, const base::Json& payload,
                      base::Json& out) const {
  net::HttpClient::Request req;
  req.method = "POST";
  req.url = url;
  try {
    req.body = payload.dump();
  } catch (const nlohmann::json::exception& e) {
    return Fail(fmt::format("encode the request to {}: {}", url, e.what()));
  }
  req.headers = {{"Accept", "application/json"}, {"Content-Type", "application/json"}};
  req.timeout = opts_.timeout;
  req.follow_redirects = true;
  req.user_agent = opts_.user_agent;
  req.max_body_bytes = opts_.max_json_bytes;
  auto resp = client_->Do(ctx, req);
  if (!resp) return Fail(resp.error());
  if (!httpOK(resp->status)) {
    return Fail(
        fmt::format("POST {} returned {}", url, net::StatusLine(resp->status, resp->reason)));
  }
  return decode(url, resp->body, out);
}

bool Http::DownloadAllowed(std::string_view url) const {
  return sources::DownloadAllowed(url, opts_.allow_loopback_http);
}

Result<net::HttpClient::Response> Http::downloadFollowing(
    const Context& ctx, const std::string& url, const std::string& target,
    net::HttpClient::DownloadOptions dl, const net::HttpClient::ProgressFn& progress) const {
  // Redirects are followed here, not by the client, so that every address on the way is held
  // to the rule the first one was: a plain-http hop could hand over any file.
  constexpr int kMaxRedirects = 10;
  dl.follow_redirects = false;
  const auto deadline = std::chrono::steady_clock::now() + opts_.timeout;
  std::string at = url;
  for (int hop = 0;; ++hop) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The request limit holds for the whole way, redirects included.
    dl.timeout = std::max(left, std::chrono::milliseconds(1));
    auto resp = client_->Download(ctx, at, target, progress, dl);
    if (!resp) return resp;
    const bool redirect = resp->status == 301 || resp->status == 302 || resp->status == 303 ||
                          resp->status == 307 || resp->status == 308;
    auto location = resp->headers.find("Location");
    if (!redirect || location == resp->headers.end()) return resp;
    if (hop >= kMaxRedirects) return Fail(fmt::format("download of {}: too many redirects", url));
    std::string next = ResolveURL(at, location->second);
    if (!DownloadAllowed(next)) {
      return Fail(Error(fmt::format("refusing to download {}: it redirects to {}, and only https "
                                    "addresses are fetched",
                                    url, next),
                        &ErrAddressRefused));
    }
    at = std::move(next);
  }
}

Status Http::DownloadFile(const Context& ctx, const std::string& url, const std::string& target,
                          const FileHash& hash, const net::HttpClient::ProgressFn& progress) const {
  if (!DownloadAllowed(url)) {
    return Fail(Error(fmt::format("refusing to download {}: only https addresses are fetched", url),
                      &ErrAddressRefused));
  }
  if (auto parent = platform::PathFromUTF8(target).parent_path(); !parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return Fail(Error::FromErrno("mkdir " + parent.string(), ec.value()));
  }
  net::HttpClient::DownloadOptions dl{
      .headers = {{"Accept", std::string(kDownloadAccept)}},
      .timeout = opts_.timeout,
      .user_agent = opts_.user_agent,
      .max_bytes = opts_.max_download_bytes,
      .unique_temp = true,
  };
  if (!hash.Empty()) {
    dl.verify = [&hash, &url](const std::string& partial) -> Status {
      auto got = FileDigest(partial, hash.algorithm);
      if (!got) return Fail(got.error());
      if (*got != base::ToLower(base::TrimSpace(hash.hex))) {
        return Fail(Error(fmt::format("the file downloaded from {} does not match its published "
                                      "{} hash",
                                      url, hash.algorithm),
                          &ErrHashMismatch));
      }
      return Ok();
    };
  }
  return downloadAttempts(ctx, url, target, dl, progress);
}

Status Http::downloadAttempts(const Context& ctx, const std::string& url,
                              const std::string& target,
                              const net::HttpClient::DownloadOptions& dl,
                              const net::HttpClient::ProgressFn& progress) const {
  constexpr int kAttempts = 3;
  for (int attempt = 1;; ++attempt) {
    auto resp = downloadFollowing(ctx, url, target, dl, progress);
    if (!resp) return Fail(resp.error());
    if (resp->status == 429 && attempt < kAttempts) {
      // The host asks for a pause: 2 s, then 4 s.
      std::chrono::milliseconds wait(2000 * attempt);
      Status slept = opts_.sleep ? opts_.sleep(ctx, wait) : SleepFor(ctx, wait);
      if (!slept) return slept;
      continue;
    }
    if (!httpOK(resp->status)) {
      return Fail("download returned " + net::StatusLine(resp->status, resp->reason));
    }
    return Ok();
  }
}

Status Http::DownloadInto(const Context& ctx, const std::string& url, platform::File& out,
                          const FileHash& hash, const net::HttpClient::ProgressFn& progress) const {
  if (!DownloadAllowed(url)) {
    return Fail(Error(fmt::format("refusing to download {}: only https addresses are fetched", url),
                      &ErrAddressRefused));
  }
  std::optional<base::Hasher> hasher;
  if (!hash.Empty()) {
    auto which = hashAlgorithm(hash.algorithm);
    if (!which) return Fail(which.error());
    hasher.emplace(*which);
  }
  net::HttpClient::DownloadOptions dl{
      .headers = {{"Accept", std::string(kDownloadAccept)}},
      .timeout = opts_.timeout,
      .user_agent = opts_.user_agent,
      .max_bytes = opts_.max_download_bytes,
      .write_to =
          [&](std::string_view block) {
            if (hasher) hasher->Update(block);
            return out.WriteAll(block);
          },
  };
  if (auto st = downloadAttempts(ctx, url, "", dl, progress); !st) return st;
  if (hasher && hasher->HexDigest() != base::ToLower(base::TrimSpace(hash.hex))) {
    return Fail(Error(
        fmt::format("the file downloaded from {} does not match its published {} hash", url,
                    hash.algorithm),
        &ErrHashMismatch));
  }
  return Ok();
}

Result<std::string> Http::DownloadTemp(const Context& ctx, const std::string& url,
                                       std::string_view prefix, std::string_view suffix,
                                       const FileHash& hash) const {
  auto dir = platform::ConfinedDir::Open(platform::TempDir());
  if (!dir) return Fail(dir.error());
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  // The name is taken here, before the download, so no one else's file is ever replaced.
  std::string name;
  for (int i = 0;; ++i) {
    name = fmt::format("kv_{}_{}{}", prefix, ns + i, suffix);
    auto file = dir->Create(name, platform::kPrivateFileMode, /*exclusive=*/true);
    if (file) {
      (void)file->Close();
      break;
    }
    if (!Is(file.error(), platform::ErrExists) || i >= 100) return Fail(file.error());
  }
  std::string path = dir->Join(name);
  if (auto st = DownloadFile(ctx, url, path, hash); !st) {
    (void)dir->Remove(name);
    return Fail(st.error());
  }
  return path;
}

Result<std::string> FileDigest(const std::string& path, std::string_view algorithm) {
  auto which = hashAlgorithm(algorithm);
  if (!which) return Fail(which.error());
  fs::path p = platform::PathFromUTF8(path);
  auto dir = platform::ConfinedDir::Open(p.parent_path().string());
  if (!dir) return Fail(dir.error());
  auto file = dir->OpenRead(p.filename().string());
  if (!file) return Fail(file.error());
  base::Hasher h(*which);
  char buf[64 * 1024];
  for (;;) {
    auto n = file->Read(buf, sizeof buf);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    h.Update(std::string_view(buf, *n));
  }
  return h.HexDigest();
}

}  // namespace kv::sources
