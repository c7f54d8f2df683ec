#include "errorreport/sentry.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <boost/stacktrace.hpp>

#include "base/crypto.h"
#include "base/strings.h"
#include "base/version.h"

namespace kv::errorreport {

namespace {

const std::string kClientName = "kestrova-errorreport/" + std::string(kVersion);

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string rfc3339Now() {
  auto now = std::chrono::system_clock::now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) % 1000;
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:03d}Z",
                     fmt::gmtime(std::chrono::system_clock::to_time_t(now)), ms.count());
}

base::Json framesJson(const std::vector<Frame>& frames) {
  base::Json list = base::Json::array();
  for (const auto& f : frames) {
    base::Json j = base::Json::object();
    if (!f.function.empty()) j["function"] = f.function;
    if (!f.filename.empty()) j["filename"] = f.filename;
    if (f.lineno > 0) j["lineno"] = f.lineno;
    if (f.address != 0) j["instruction_addr"] = fmt::format("0x{:x}", f.address);
    list.push_back(std::move(j));
  }
  return {{"frames", std::move(list)}};
}

base::Json breadcrumbJson(const Breadcrumb& b) {
  base::Json j = {{"type", b.type}, {"level", b.level}, {"timestamp", b.timestamp}};
  if (!b.category.empty()) j["category"] = b.category;
  if (!b.message.empty()) j["message"] = b.message;
  if (!b.data.empty()) j["data"] = b.data;
  return j;
}

}  // namespace

Result<Dsn> Dsn::Parse(std::string_view text) {
  auto t = base::TrimSpace(text);
  auto fail = [](std::string_view why) { return Fail(fmt::format("invalid DSN: {}", why)); };
  auto sep = t.find("://");
  if (sep == std::string_view::npos) return fail("missing scheme");
  Dsn d;
  d.scheme = base::ToLower(t.substr(0, sep));
  if (d.scheme != "http" && d.scheme != "https") return fail("unsupported scheme");
  auto rest = t.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("?#"));
  auto slash = rest.find('/');
  auto authority = rest.substr(0, slash);
  auto path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);

  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return fail("missing public key");
  auto user = authority.substr(0, at);
  auto colon = user.find(':');
  d.public_key = std::string(user.substr(0, colon));
  if (colon != std::string_view::npos) d.secret_key = std::string(user.substr(colon + 1));
  if (d.public_key.empty()) return fail("missing public key");

  auto hostport = authority.substr(at + 1);
  if (hostport.starts_with('[')) {
    auto close = hostport.find(']');
    if (close == std::string_view::npos) return fail("invalid host");
    d.host = std::string(hostport.substr(0, close + 1));
    auto after = hostport.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return fail("invalid host");
      d.port = std::string(after.substr(1));
    }
  } else {
    auto pc = hostport.rfind(':');
    d.host = std::string(hostport.substr(0, pc));
    if (pc != std::string_view::npos) d.port = std::string(hostport.substr(pc + 1));
  }
  if (d.host.empty()) return fail("missing host");
  if (!d.port.empty() && !allDigits(d.port)) return fail("invalid port");

  while (path.ends_with('/')) path.remove_suffix(1);
  auto last = path.rfind('/');
  if (last == std::string_view::npos || last + 1 >= path.size()) return fail("missing project id");
  d.project_id = std::string(path.substr(last + 1));
  d.path = std::string(path.substr(0, last));
  return d;
}

std::string Dsn::EnvelopeURL() const {
  std::string url = scheme + "://" + host;
  if (!port.empty()) url += ":" + port;
  return url + path + "/api/" + project_id + "/envelope/";
}

std::string Dsn::AuthHeader(std::string_view client_name) const {
  std::string h = fmt::format("Sentry sentry_version=7, sentry_client={}, sentry_key={}",
                              client_name, public_key);
  if (!secret_key.empty()) h += ", sentry_secret=" + secret_key;
  return h;
}

base::Json EventJson(const Event& e) {
  base::Json j = {{"event_id", e.event_id},
                  {"timestamp", e.timestamp},
                  {"platform", "native"},
                  {"level", e.level},
                  {"sdk", {{"name", "kestrova.errorreport"}, {"version", std::string(kVersion)}}}};
  if (!e.server_name.empty()) j["server_name"] = e.server_name;
  if (!e.release.empty()) j["release"] = e.release;
  if (!e.environment.empty()) j["environment"] = e.environment;
  if (!e.message.empty()) j["message"] = {{"formatted", e.message}};
  if (!e.exceptions.empty()) {
    base::Json values = base::Json::array();
    for (const auto& ex : e.exceptions) {
      base::Json v = {{"type", ex.type}, {"value", ex.value}};
      if (!ex.frames.empty()) v["stacktrace"] = framesJson(ex.frames);
      if (!ex.mechanism.empty()) {
        v["mechanism"] = {{"type", ex.mechanism}, {"handled", ex.handled}};
      }
      values.push_back(std::move(v));
    }
    j["exception"] = {{"values", std::move(values)}};
  }
  if (!e.thread_frames.empty()) {
    j["threads"] = {
        {"values",
         {{{"current", true}, {"crashed", false}, {"stacktrace", framesJson(e.thread_frames)}}}}};
  }
  if (!e.contexts.empty()) j["contexts"] = e.contexts;
  if (!e.tags.empty()) j["tags"] = e.tags;
  if (!e.user_email.empty()) j["user"] = {{"email", e.user_email}};
  if (!e.breadcrumbs.empty()) {
    base::Json values = base::Json::array();
    for (const auto& b : e.breadcrumbs) values.push_back(breadcrumbJson(b));
    j["breadcrumbs"] = {{"values", std::move(values)}};
  }
  if (e.request) {
    const auto& r = *e.request;
    base::Json req = base::Json::object();
    if (!r.url.empty()) req["url"] = r.url;
    if (!r.method.empty()) req["method"] = r.method;
    if (!r.query_string.empty()) req["query_string"] = r.query_string;
    if (!r.cookies.empty()) req["cookies"] = r.cookies;
    if (!r.headers.empty()) req["headers"] = r.headers;
    j["request"] = std::move(req);
  }
  return j;
}

Stack CaptureStack(size_t skip) {
  boost::stacktrace::stacktrace st(skip + 1, static_cast<std::size_t>(-1));
  Stack out;
  out.text = boost::stacktrace::to_string(st);
  for (auto it = st.rbegin(); it != st.rend(); ++it) {
    Frame f;
    f.function = it->name();
    f.filename = it->source_file();
    f.lineno = static_cast<int>(it->source_line());
    f.address = reinterpret_cast<std::uintptr_t>(it->address());
    out.frames.push_back(std::move(f));
  }
  return out;
}

Result<std::unique_ptr<SentryClient>> SentryClient::Start(ClientOptions opts) {
  auto dsn = Dsn::Parse(opts.dsn);
  if (!dsn) return Fail(dsn.error());
  return std::unique_ptr<SentryClient>(new SentryClient(std::move(opts), std::move(*dsn)));
}

SentryClient::SentryClient(ClientOptions opts, Dsn dsn)
    : opts_(std::move(opts)),
      dsn_(std::move(dsn)),
      http_(net::HttpClient::Options{.timeout = opts_.send_timeout, .user_agent = ""}),
      rng_(std::random_device{}()) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  stop_ = std::move(cancel);
  worker_ = std::jthread([this, ctx] { run(ctx); });
}

SentryClient::~SentryClient() {
  stop_();
  { std::lock_guard lk(queue_mu_); }
  queue_cv_.notify_all();
}

void SentryClient::SetTag(const std::string& key, const std::string& value) {
  std::lock_guard lk(scope_mu_);
  tags_[key] = value;
}

void SentryClient::SetUser(const std::string& email) {
  std::lock_guard lk(scope_mu_);
  user_email_ = email;
}

void SentryClient::AddBreadcrumb(Breadcrumb crumb) {
  if (crumb.timestamp.empty()) crumb.timestamp = rfc3339Now();
  if (opts_.before_breadcrumb) opts_.before_breadcrumb(crumb);
  std::lock_guard lk(scope_mu_);
  breadcrumbs_.push_back(std::move(crumb));
  while (breadcrumbs_.size() > opts_.max_breadcrumbs) breadcrumbs_.pop_front();
}

void SentryClient::SetRandomForTesting(std::function<double()> random) {
  std::lock_guard lk(scope_mu_);
  random_ = std::move(random);
}

std::string SentryClient::CaptureMessage(const std::string& message, const TempScope& scope) {
  Event e;
  e.level = "info";
  e.message = message;
  if (opts_.attach_stacktrace) e.thread_frames = CaptureStack(1).frames;
  return capture(std::move(e), scope);
}

std::string SentryClient::CaptureException(ExceptionValue exception, const TempScope& scope) {
  Event e;
  e.level = "error";
  if (exception.frames.empty() && opts_.attach_stacktrace) {
    exception.frames = CaptureStack(1).frames;
  }
  e.exceptions.push_back(std::move(exception));
  return capture(std::move(e), scope);
}

std::string SentryClient::capture(Event e, const TempScope& scope) {
  {
    std::lock_guard lk(scope_mu_);
    double rate = opts_.sample_rate;
    if (rate < 1.0) {
      double dice = random_ ? random_() : std::uniform_real_distribution<double>(0, 1)(rng_);
      if (rate <= 0.0 || dice >= rate) return "";
    }
    e.tags = tags_;
    e.user_email = user_email_;
    e.breadcrumbs.assign(breadcrumbs_.begin(), breadcrumbs_.end());
  }
  for (const auto& [k, v] : scope.tags) e.tags[k] = v;
  if (!scope.level.empty()) e.level = scope.level;
  e.event_id = base::HexLower(base::RandomBytes(16));
  e.timestamp = rfc3339Now();
  e.release = opts_.release;
  e.environment = opts_.environment;
  e.server_name = opts_.server_name;
  if (opts_.before_send) opts_.before_send(e);

  std::string payload = base::DumpJson(EventJson(e));
  base::Json header = {{"event_id", e.event_id}, {"sent_at", rfc3339Now()}};
  base::Json item = {
      {"type", "event"}, {"length", payload.size()}, {"content_type", "application/json"}};
  std::string envelope =
      base::DumpJson(header) + "\n" + base::DumpJson(item) + "\n" + payload + "\n";
  {
    std::lock_guard lk(queue_mu_);
    if (queue_.size() >= opts_.max_queued) return "";
    queue_.push_back(std::move(envelope));
    ++queued_total_;
  }
  queue_cv_.notify_all();
  return e.event_id;
}

Status SentryClient::post(const Context& ctx, const std::string& envelope) {
  net::HttpClient::Request req;
  req.method = "POST";
  req.url = dsn_.EnvelopeURL();
  req.body = envelope;
  req.headers.emplace("Content-Type", "application/x-sentry-envelope");
  req.headers.emplace("X-Sentry-Auth", dsn_.AuthHeader(kClientName));
  req.user_agent = std::string(kClientName);
  auto resp = http_.Do(ctx, req);
  if (!resp) return Fail(resp.error());
  if (resp->status < 200 || resp->status > 299) {
    return Fail(fmt::format("collector answered HTTP {}", resp->status));
  }
  return Ok();
}

void SentryClient::run(const Context& ctx) {
  for (;;) {
    std::string envelope;
    {
      std::unique_lock lk(queue_mu_);
      queue_cv_.wait(lk, [&] { return ctx.Done() || !queue_.empty(); });
      if (ctx.Done()) return;
      envelope = std::move(queue_.front());
      queue_.pop_front();
    }
    bool ok = post(ctx, envelope).has_value();
    {
      std::lock_guard lk(queue_mu_);
      ++finished_total_;
      if (!ok) failed_since_flush_ = true;
    }
    queue_cv_.notify_all();
  }
}

bool SentryClient::Flush(std::chrono::milliseconds timeout) {
  std::unique_lock lk(queue_mu_);
  const std::uint64_t target = queued_total_;
  bool drained = queue_cv_.wait_for(lk, timeout, [&] { return finished_total_ >= target; });
  bool ok = drained && !failed_since_flush_;
  if (drained) failed_since_flush_ = false;
  return ok;
}

}  // namespace kv::errorreport
