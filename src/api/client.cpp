#include "api/client.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "api/detail/redact.h"
#include "base/strings.h"
#include "platform/file_modes.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/host.h"
#include "platform/paths.h"
#include "platform/private_file.h"
#include "session/secrets.h"

namespace kv::api {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kChatPath = "/api/v1/ai/chat";
constexpr auto kChatTimeout = std::chrono::seconds(110);
constexpr size_t kDecodeExcerpt = 200;
constexpr size_t kDebugExcerpt = 600;

bool is2xx(int status) { return status >= 200 && status <= 299; }

Result<std::string> osHostname() {
  std::string name = platform::HostName();
  if (name.empty()) return Fail("empty hostname");
  return name;
}

// The device name every request and body carries.
std::string deviceName() {
  auto name = osHostname();
  return name ? *name : std::string("Unknown");
}

bool debugLogWanted(std::string_view path) {
  return path.find("/discord/") != std::string_view::npos || path.ends_with("/v1/me");
}

// The configuration folder's log, else the temporary folder's; "" when neither is known.
std::string debugLogPath() {
  constexpr const char* kName = "kv-discord-debug.log";
  auto dir = platform::ConfigDir();
  if (dir && !base::TrimSpace(*dir).empty() &&
      platform::MkdirAll(*dir, platform::kPrivateDirMode)) {
    return (platform::PathFromUTF8(*dir) / kName).string();
  }
  std::error_code ec;
  auto tmp = fs::temp_directory_path(ec);
  return ec ? std::string() : (tmp / kName).string();
}

void writeDebugLog(std::string_view method, std::string_view path, int status,
                   std::string_view body) {
  std::string line = fmt::format("[{:%H:%M:%S}] {} {} -> HTTP {}  body={}\n",
                                 fmt::localtime(std::time(nullptr)), method, path, status,
                                 detail::Excerpt(detail::RedactSecrets(body), kDebugExcerpt));
  // The temporary folder is shared: a link or a file planted there under this name is refused.
  if (auto file = debugLogPath(); !file.empty()) (void)platform::AppendPrivate(file, line);
}

}  // namespace

net::HttpClient NewAccountHTTPClient() {
  return net::HttpClient({.timeout = kRequestTimeout, .user_agent = std::string(kUserAgent)});
}

struct Client::ReauthCall {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Status err;
};

Client::Client(net::HttpClient http, session::State state, std::string password, ClientOptions opts)
    : http_(std::move(http)),
      base_url_(std::move(opts.base_url)),
      hook_(std::move(opts.hook)),
      debug_log_(opts.debug_log),
      clock_(std::move(opts.clock)),
      store_(std::move(opts.store)),
      state_(std::move(state)),
      password_(std::move(password)) {}

bool Client::IsLoggedIn() const { return !Token().empty(); }

std::string Client::Email() const {
  std::lock_guard lk(mu_);
  return state_.email;
}

std::string Client::Token() const {
  std::lock_guard lk(mu_);
  return state_.token;
}

std::string Client::DeviceID() const {
  std::lock_guard lk(mu_);
  return state_.device_id;
}

std::uint64_t Client::Generation() const {
  std::lock_guard lk(mu_);
  return generation_;
}

session::State Client::Session() const {
  std::lock_guard lk(mu_);
  return state_;
}

std::int64_t Client::VerifiedAccountID() const {
  std::lock_guard lk(mu_);
  if (state_.token.empty() || !me_cache_ || !me_cache_->user) return 0;
  return me_cache_->user->id.Int();
}

void Client::clearResponseCacheLocked() {
  me_cache_.reset();
  me_until_ = {};
  games_cache_.reset();
  games_until_ = {};
}

void Client::report(std::string_view method, std::string_view path, int status,
                    std::string_view body) const {
  if (hook_) hook_->NotifyAPIError(method, path, status, body);
}

Client::Auth Client::authSnapshot() const {
  std::lock_guard lk(mu_);
  return {state_.token, state_.device_id};
}

Result<net::HttpClient::Response> Client::send(const Context& ctx, std::string_view method,
                                               const std::string& path,
                                               const base::OrderedJson* body,
                                               bool authorised) const {
  net::HttpClient::Request req;
  req.method = std::string(method);
  req.url = base_url_ + path;
  if (body) req.body = base::DumpJson(*body);
  auto auth = authSnapshot();
  req.headers.emplace("Accept", "application/json");
  if (body) req.headers.emplace("Content-Type", "application/json");
  if (authorised && !auth.token.empty())
    req.headers.emplace("Authorization", "Bearer " + auth.token);
  if (!auth.device_id.empty()) req.headers.emplace("X-Device-ID", auth.device_id);
  req.headers.emplace("X-Device-Name", deviceName());
  req.headers.emplace("X-Platform", std::string(kPlatform));
  req.headers.emplace("X-App-Version", std::string(kAppVersion));
  req.user_agent = std::string(kUserAgent);
  // The AI chat answers slowly; only that exact path gets the long limit.
  if (path == kChatPath) req.timeout = kChatTimeout;
  return http_.Do(ctx, req);
}

Status Client::doWithRetry(const Context& ctx, std::string_view method, const std::string& path,
                           const base::OrderedJson* body, const ReplyTarget& target,
                           bool allow_reauth, std::uint64_t* reply_gen) {
  const std::uint64_t gen = Generation();
  if (reply_gen) *reply_gen = gen;
  auto resp = send(ctx, method, path, body, IsLoggedIn());
  if (!resp) {
    report(method, path, 0, "");
    return Fail(resp.error());
  }
  if (Generation() != gen) return Fail("account changed during API request; please retry");
  if (debug_log_ && debugLogWanted(path)) writeDebugLog(method, path, resp->status, resp->body);

  if (resp->status == 401 && allow_reauth) {
    std::string password;
    session::State snapshot;
    {
      std::lock_guard lk(mu_);
      if (generation_ != gen) return Fail("account changed before reauthentication");
      password = password_;
      snapshot = state_;
    }
    if (!password.empty() && !snapshot.email.empty()) {
      // The re-login's own failure is dropped: the caller gets the 401 reply instead.
      if (reauthOnce(ctx, snapshot.email, password, snapshot)) {
        return doWithRetry(ctx, method, path, body, target, false, reply_gen);
      }
    }
  }

  if (!is2xx(resp->status)) report(method, path, resp->status, resp->body);

  if (target.decode) {
    if (target.set_status_first) target.set_status_first(resp->status);
    if (auto st = target.decode(resp->body); !st) {
      if (target.decode_failure) return Fail(target.decode_failure);
      // Replies may carry tokens; the excerpt in the error must not.
      return Fail(Error::Wrapping(
          fmt::format("api: decode {} {}: {} (body={})", method, path, st.error().What(),
                      detail::Excerpt(detail::RedactSecrets(resp->body), kDecodeExcerpt)),
          Error(st.error().What(), &ErrUnreadableReply)));
    }
    if (target.set_status) target.set_status(resp->status);
  }
  return Ok();
}

Result<LoginResp> Client::Login(const Context& ctx, const std::string& email,
                                const std::string& password) {
  int status = 0;
  return loginWithExpected(ctx, email, password, nullptr, &status);
}

Result<LoginResp> Client::loginWithExpected(const Context& ctx, const std::string& email,
                                            const std::string& password,
                                            const session::State* expected, int* status) {
  std::uint64_t gen;
  std::string device_id;
  {
    std::lock_guard lk(mu_);
    gen = generation_;
    if (expected && (state_ != *expected || !base::EqualFold(expected->email, email))) {
      return Fail("account changed before reauthentication");
    }
    device_id = state_.device_id;
  }

  base::OrderedJson body = {{"email", email},
                            {"password", password},
                            {"device_id", device_id},
                            {"device_name", deviceName()},
                            {"platform", std::string(kPlatform)},
                            {"app_version", std::string(kAppVersion)}};
  auto resp = send(ctx, "POST", "/api/v1/auth/login", &body, false);
  if (!resp) return Fail(resp.error());
  *status = resp->status;

  LoginResp reply;
  if (auto st = DecodeJSON(resp->body, reply); !st) {
    return Fail(Error::Wrapping("api: decode login: " + st.error().What(), st.error()));
  }
  reply.status_code = resp->status;
  reply.success = is2xx(resp->status);
  if (!reply.success) report("POST", "/api/v1/auth/login", resp->status, resp->body);
  if (!reply.success || reply.token.empty()) return reply;

  std::string keep = email;
  if (reply.user) {
    auto trimmed = base::TrimSpace(reply.user->email);
    if (!trimmed.empty()) keep = std::string(trimmed);
  }
  {
    // The session changes only under store_mu_: what is read here still holds when it is saved.
    std::lock_guard store(store_mu_);
    session::State next;
    {
      std::lock_guard lk(mu_);
      if (generation_ != gen) return Fail("account changed during login");
      next = state_;
    }
    next.email = keep;
    next.token = reply.token;
    if (!expected) {
      if (auto st = store_->Save(next); !st) return Fail(st.error());
    } else {
      auto saved = store_->SaveIfUnchanged(next, *expected);
      if (!saved) return Fail(saved.error());
      if (!*saved) return Fail("saved account changed during reauthentication");
    }
    {
      std::lock_guard lk(mu_);
      state_ = std::move(next);
      ++generation_;
      password_ = password;
      clearResponseCacheLocked();
    }
    (void)session::SavePassword(*store_, password);
  }
  tasks_.Spawn([this](const Context& ctx) { (void)RegisterDevice(ctx); });
  return reply;
}

Status Client::reauthOnce(const Context& ctx, const std::string& email, const std::string& password,
                          const session::State& expected) {
  std::shared_ptr<ReauthCall> call;
  bool leader = false;
  {
    std::lock_guard lk(reauth_mu_);
    if (reauthing_) {
      call = reauthing_;
    } else {
      call = std::make_shared<ReauthCall>();
      reauthing_ = call;
      leader = true;
    }
  }

  if (!leader) {
    auto wake = ctx.OnCancel([call] {
      std::lock_guard lk(call->mu);
      call->cv.notify_all();
    });
    std::unique_lock lk(call->mu);
    while (!call->done && !ctx.Done()) {
      // Deadlines do not fire OnCancel, so wake up now and then to look at the context.
      call->cv.wait_for(lk, std::chrono::milliseconds(100));
    }
    bool done = call->done;
    Status err = call->err;
    lk.unlock();
    ctx.RemoveOnCancel(wake);
    if (!done) return ctx.Err();
    return err;
  }

  int status = 0;
  auto reply = loginWithExpected(ctx, email, password, &expected, &status);
  {
    std::lock_guard lk(call->mu);
    call->err = reply ? Ok() : Status(Fail(reply.error()));
    call->done = true;
  }
  call->cv.notify_all();
  {
    std::lock_guard lk(reauth_mu_);
    reauthing_.reset();
  }
  std::lock_guard lk(call->mu);
  return call->err;
}

Result<BaseResp> Client::RegisterDevice(const Context& ctx) {
  base::OrderedJson body = {{"device_id", DeviceID()},
                            {"device_name", deviceName()},
                            {"device_os", std::string(kPlatform)},
                            {"platform", std::string(kPlatform)},
                            {"app_version", std::string(kAppVersion)}};
  return call<BaseResp>(ctx, "POST", "/api/v1/devices", &body);
}

Status Client::Logout() {
  std::lock_guard store(store_mu_);
  session::State saved;
  {
    std::lock_guard lk(mu_);
    password_.clear();
    ++generation_;
    clearResponseCacheLocked();
    saved = state_;
    state_.email.clear();
    state_.token.clear();
  }
  (void)session::SavePassword(*store_, "");
  (void)session::SaveFarwireToken(*store_, "");
  return store_->Clear(saved);
}

Result<bool> Client::ReloadSession() {
  std::lock_guard store(store_mu_);
  auto loaded = store_->Load();
  if (!loaded) return Fail(loaded.error());
  // A password that could not be read is no answer: the one kept stays, while the account does.
  auto password = session::ReadPassword(*store_);
  std::lock_guard lk(mu_);
  if (password) {
    password_ = std::move(*password);
  } else if (!base::EqualFold(loaded->email, state_.email)) {
    password_.clear();
  }
  if (*loaded == state_) return false;
  state_ = std::move(*loaded);
  ++generation_;
  clearResponseCacheLocked();
  return true;
}

void Client::AdoptStoredPassword(const std::string& password, std::uint64_t generation) {
  std::lock_guard lk(mu_);
  if (generation_ != generation || !password_.empty()) return;
  password_ = password;
}

}  // namespace kv::api
