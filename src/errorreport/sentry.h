// A small client for error collectors that speak the Sentry protocol: DSN parsing, events with
// a scope (tags, user, breadcrumbs), sampling, and an envelope transport on a thread of its own
// with a timed flush.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "net/http_client.h"

namespace kv::errorreport {

// "{scheme}://{public_key}[:{secret}]@{host}[:{port}]/{path/}{project_id}"
struct Dsn {
  std::string scheme;  // "http" or "https"
  std::string public_key;
  std::string secret_key;
  std::string host;
  std::string port;  // "" when none was given
  std::string path;  // "" or "/prefix", without a trailing slash
  std::string project_id;

  static Result<Dsn> Parse(std::string_view text);
  // Where envelopes are posted: "{scheme}://{host}[:{port}]{path}/api/{project_id}/envelope/".
  std::string EnvelopeURL() const;
  // The X-Sentry-Auth header value.
  std::string AuthHeader(std::string_view client_name) const;
};

struct Frame {
  std::string function;
  std::string filename;
  int lineno = 0;
  std::uintptr_t address = 0;
};

struct ExceptionValue {
  std::string type;
  std::string value;
  std::vector<Frame> frames;  // innermost last
  std::string mechanism;      // "" when none
  bool handled = true;
};

struct Breadcrumb {
  std::string type = "default";
  std::string category;
  std::string message;
  std::string level = "info";
  std::map<std::string, base::Json> data;
  std::string timestamp;  // filled when added
};

struct RequestInfo {
  std::string url;
  std::string method;
  std::string query_string;
  std::string cookies;
  std::map<std::string, std::string> headers;
};

struct Event {
  std::string event_id;   // 32 lower-case hex digits
  std::string timestamp;  // RFC 3339, UTC
  std::string level = "error";
  std::string message;
  std::string server_name;
  std::string release;
  std::string environment;
  std::vector<ExceptionValue> exceptions;
  std::vector<Frame> thread_frames;  // the capturing thread's stack, innermost last
  std::map<std::string, std::map<std::string, base::Json>> contexts;
  std::map<std::string, std::string> tags;
  std::optional<RequestInfo> request;
  std::string user_email;
  std::vector<Breadcrumb> breadcrumbs;
};

// The event as the collector reads it.
base::Json EventJson(const Event& event);

// The calling thread's stack, leaving out the `skip` innermost frames besides this function's
// own: as frames (innermost last) and as printable text (innermost first, one frame a line).
struct Stack {
  std::vector<Frame> frames;
  std::string text;
};
Stack CaptureStack(size_t skip = 0);

// Settings of a client.
struct ClientOptions {
  std::string dsn;
  std::string environment;
  std::string release;
  std::string server_name;
  double sample_rate = 1.0;         // share of events sent, 0..1
  double traces_sample_rate = 0.0;  // kept for the collector; this client sends no traces
  bool attach_stacktrace = false;   // add the capturing thread's stack to every event
  size_t max_breadcrumbs = 100;
  std::function<void(Event&)> before_send;
  std::function<void(Breadcrumb&)> before_breadcrumb;
  std::chrono::milliseconds send_timeout{10'000};
  size_t max_queued = 30;  // events waiting for the transport; more are dropped
};

// Settings of one capture on top of the client's scope.
struct TempScope {
  std::string level;  // "" keeps the event's own
  std::map<std::string, std::string> tags;
};

// Thread-safe. The transport thread lives from Start to the destructor.
class SentryClient {
 public:
  static Result<std::unique_ptr<SentryClient>> Start(ClientOptions opts);
  ~SentryClient();
  SentryClient(const SentryClient&) = delete;
  SentryClient& operator=(const SentryClient&) = delete;

  void SetTag(const std::string& key, const std::string& value);
  // An empty e-mail clears the user.
  void SetUser(const std::string& email);
  void AddBreadcrumb(Breadcrumb crumb);

  // Queue an event; its id, or "" when it was sampled out or the queue was full.
  std::string CaptureMessage(const std::string& message, const TempScope& scope = {});
  std::string CaptureException(ExceptionValue exception, const TempScope& scope = {});

  // Waits up to `timeout` for every queued event to be handed to the collector; true when they
  // all were and the collector accepted each one queued since the previous Flush.
  bool Flush(std::chrono::milliseconds timeout);

  // Replaces the dice of the sampling (values in [0, 1)).
  void SetRandomForTesting(std::function<double()> random);

 private:
  SentryClient(ClientOptions opts, Dsn dsn);
  std::string capture(Event event, const TempScope& scope);
  void run(const Context& ctx);
  Status post(const Context& ctx, const std::string& envelope);

  const ClientOptions opts_;
  const Dsn dsn_;
  const net::HttpClient http_;

  std::mutex scope_mu_;  // guards the scope and the dice
  std::map<std::string, std::string> tags_;
  std::string user_email_;
  std::deque<Breadcrumb> breadcrumbs_;
  std::function<double()> random_;
  std::mt19937_64 rng_;

  std::mutex queue_mu_;  // guards the queue and the delivery counters
  std::condition_variable queue_cv_;
  std::deque<std::string> queue_;
  std::uint64_t queued_total_ = 0;
  std::uint64_t finished_total_ = 0;
  bool failed_since_flush_ = false;

  CancelFunc stop_;
  std::jthread worker_;  // last: stops before the state it uses goes away
};

}  // namespace kv::errorreport
