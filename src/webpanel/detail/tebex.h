// A server's Tebex web store: the store key kept per user and server, the store's information,
// its payments with exact amounts and the revenue summaries, cached for five minutes.
#pragma once

#include <boost/multiprecision/cpp_int.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "host/host.h"
#include "net/http_client.h"
#include "net/http_server.h"
#include "webpanel/detail/gate.h"
#include "webpanel/integration_settings.h"

namespace kv::webpanel::detail {

class RouteTable;

using Rational = boost::multiprecision::cpp_rational;

struct TebexInfo {
  std::string name;
  std::string domain;
  std::string currency;  // ISO 4217
  std::string currency_symbol;
  std::string server_name;
};

struct TebexSale {
  std::int64_t id = 0;
  std::string customer;
  std::string package;
  std::string date;
  double amount = 0;
  std::string currency;
  std::string status;
  std::int64_t package_count = 0;
  Rational exact;                                           // the amount as sent
  std::optional<std::chrono::system_clock::time_point> at;  // the date, when it parsed
};

struct TebexSnapshot {
  std::chrono::system_clock::time_point at;
  TebexInfo info;
  std::vector<TebexSale> sales;
};

struct TebexSummary {
  double days7 = 0, days30 = 0, days365 = 0, all_time = 0;
};

// The store's API as the panel reads it.
class TebexReader {
 public:
  TebexReader(std::string base_url, net::HttpClient http);
  // GET base + path with the store key; the JSON answer, numbers with a fraction or exponent
  // kept as their literal text. Failures say in the user's words what went wrong (Tebex not
  // reached and why, the key refused, an error status, a reply that cannot be read).
  Result<base::Json> Read(const Context& ctx, const std::string& secret,
                          const std::string& path) const;
  Result<TebexInfo> Information(const Context& ctx, const std::string& secret) const;
  // At most 6 pages of at most 25 payments, each id once.
  Result<std::vector<TebexSale>> Payments(const Context& ctx, const std::string& secret) const;

 private:
  const std::string base_url_;
  const net::HttpClient http_;
};

// A reply of the store: JSON, numbers with a fraction or exponent kept as their literal text.
std::optional<base::Json> ParseTebexReply(std::string_view text);
// One payment of a payments page, its amount's text in `amount_text`; nothing when it does not
// decode or its id is not above 0.
std::optional<TebexSale> DecodeTebexPayment(const base::Json& p, std::string& amount_text);

// "^-?[0-9]+(\.[0-9]+)?$" of at most 64 bytes, as an exact number with a finite value.
std::optional<Rational> ParseTebexAmount(std::string_view text);
// RFC 3339 (with or without fraction, a zone offset with or without colon), "date time" in UTC,
// or a date alone; years 1700 to 2200.
std::optional<std::chrono::system_clock::time_point> ParseTebexDate(std::string_view text);
TebexSummary SummarizeTebex(const std::vector<TebexSale>& sales,
                            std::chrono::system_clock::time_point now);

// One user's store on one server: held for a whole request.
struct TebexServerState {
  std::mutex mu;
  std::vector<std::uint8_t> credential;  // SHA-256 of the key the state belongs to
  std::optional<TebexSnapshot> snapshot;
  std::optional<std::chrono::system_clock::time_point> attempted_at;
  bool stale = false;
  std::string failure;  // what went wrong at the last read that failed

  // A new key drops what the old one showed.
  void UseCredential(const std::string& secret);
};

class TebexRoutes {
 public:
  TebexRoutes(host::Host& host, const IntegrationSettings& settings);
  void Register(RouteTable& t);

 private:
  void handleTebexGet(net::Request& req, net::ResponseWriter& w, const Caller& caller);
  void handleTebexSave(net::Request& req, net::ResponseWriter& w, const Caller& caller);
  void handleTebexPreferences(net::Request& req, net::ResponseWriter& w, const Caller& caller);
  void handleTebexSnapshot(net::ResponseWriter& w, const Caller& caller, bool transactions);
  std::shared_ptr<TebexServerState> tebexState(std::int64_t user_id, std::int64_t server_id);

  host::Host& host_;
  const TebexReader reader_;
  std::mutex mu_;  // tebexMu: the map only
  std::map<std::string, std::shared_ptr<TebexServerState>> states_;
};

}  // namespace kv::webpanel::detail
