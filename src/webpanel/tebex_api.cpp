// Reading a Tebex store: its information and its payments, amounts kept exact from the text the
// store sent, and the revenue sums over them.
#include <fmt/format.h>

#include <cmath>
#include <set>

#include "api/records.h"
#include "base/strings.h"
#include "webpanel/detail/panel.h"
#include "webpanel/detail/tebex.h"

namespace kv::webpanel::detail {

namespace {
constexpr const char* kTebexUnreadable = "Tebex sent a reply that Kestrova could not read.";
}  // namespace


namespace {

constexpr std::size_t kMaxTebexBody = 2 * 1024 * 1024;
constexpr auto kTebexTimeout = std::chrono::seconds(15);
constexpr int kMaxPages = 6;
constexpr std::size_t kPageSize = 25;

// An amount must stay exactly what the store sent: numbers with a fraction stay their text.
std::optional<base::Json> parseLiteral(std::string_view text) {
  auto j = base::ParseJsonBounded(text, {.fractions_as_text = true});
  if (!j) return std::nullopt;
  return std::move(*j);
}

// The member of an object under `key` matched without regard to case; null when absent.
const base::Json& member(const base::Json& obj, std::string_view key) {
  static const base::Json kNull;
  if (!obj.is_object()) return kNull;
  const base::Json* found = &kNull;
  for (const auto& [k, v] : obj.items()) {
    if (base::EqualFold(k, key)) found = &v;
  }
  return *found;
}

// Text or null; anything else is a decode failure.
std::optional<std::string> textOf(const base::Json& v) {
  if (v.is_null()) return std::string();
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

}  // namespace

std::optional<base::Json> ParseTebexReply(std::string_view text) { return parseLiteral(text); }

std::optional<TebexSale> DecodeTebexPayment(const base::Json& p, std::string& amount_text) {
  if (!p.is_object()) return std::nullopt;
  TebexSale s;
  auto id = api::FlexInt::FromJson(member(p, "id"));
  if (!id || id->Int() <= 0) return std::nullopt;
  s.id = id->Int();
  auto date = textOf(member(p, "date"));
  auto status = textOf(member(p, "status"));
  if (!date || !status) return std::nullopt;
  s.date = *date;
  s.status = *status;
  const auto& currency = member(p, "currency");
  if (!currency.is_null() && !currency.is_object()) return std::nullopt;
  auto iso = textOf(member(currency, "iso_4217"));
  if (!iso) return std::nullopt;
  s.currency = *iso;
  const auto& player = member(p, "player");
  if (!player.is_null() && !player.is_object()) return std::nullopt;
  auto name = textOf(member(player, "name"));
  if (!name) return std::nullopt;
  s.customer = *name;
  const auto& packages = member(p, "packages");
  if (!packages.is_null() && !packages.is_array()) return std::nullopt;
  if (packages.is_array()) {
    for (const auto& pkg : packages) {
      if (!pkg.is_object() && !pkg.is_null()) return std::nullopt;
      auto n = textOf(member(pkg, "name"));
      if (!n) return std::nullopt;
      if (s.package_count == 0) s.package = *n;
      ++s.package_count;
    }
  }
  if (s.package_count == 0) s.package = "(multiple)";
  // The amount's text: a JSON text's content, or the number as written.
  const auto& amount = member(p, "amount");
  if (amount.is_string()) {
    amount_text = amount.get<std::string>();
  } else if (amount.is_number_integer() || amount.is_number_unsigned()) {
    amount_text = amount.dump();
  } else {
    amount_text = "\x01";  // never a valid amount
  }
  return s;
}

namespace {

int daysFromCivil(int y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int>(doe) - 719468;
}

bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

std::optional<Rational> ParseTebexAmount(std::string_view text) {
  if (text.size() > 64 || text.empty()) return std::nullopt;
  std::size_t i = 0;
  bool negative = text[0] == '-';
  if (negative) ++i;
  std::string whole, frac;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') whole += text[i++];
  if (whole.empty()) return std::nullopt;
  if (i < text.size()) {
    if (text[i] != '.') return std::nullopt;
    ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') frac += text[i++];
    if (frac.empty() || i != text.size()) return std::nullopt;
  }
  // A leading zero would make the text octal to the big-integer parser.
  std::string digits_text = whole + frac;
  digits_text.erase(0, std::min(digits_text.find_first_not_of('0'), digits_text.size() - 1));
  boost::multiprecision::cpp_int num(digits_text);
  boost::multiprecision::cpp_int den = boost::multiprecision::pow(
      boost::multiprecision::cpp_int(10), static_cast<unsigned>(frac.size()));
  Rational r(num, den);
  if (negative) r = -r;
  if (!std::isfinite(r.convert_to<double>())) return std::nullopt;
  return r;
}

std::optional<std::chrono::system_clock::time_point> ParseTebexDate(std::string_view s) {
  int y, mo, d;
  if (!digits(s, 0, 4, y) || s.size() < 10 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d)) {
    return std::nullopt;
  }
  if (mo < 1 || mo > 12 || d < 1 || d > 31) return std::nullopt;
  // The clock counts nanoseconds in 64 bits: years far from ours overflow it.
  if (y < 1700 || y > 2200) return std::nullopt;
  auto day = std::chrono::sys_days(std::chrono::days(daysFromCivil(y, mo, d)));
  if (s.size() == 10) return day;
  char sep = s[10];
  int hh, mm, ss;
  if (s.size() < 19 || !digits(s, 11, 2, hh) || s[13] != ':' || !digits(s, 14, 2, mm) ||
      s[16] != ':' || !digits(s, 17, 2, ss) || hh > 23 || mm > 59 || ss > 60) {
    return std::nullopt;
  }
  auto t = std::chrono::system_clock::time_point(day) + std::chrono::hours(hh) +
           std::chrono::minutes(mm) + std::chrono::seconds(ss);
  std::size_t i = 19;
  if (sep == ' ') return i == s.size() ? std::optional(t) : std::nullopt;
  if (sep != 'T' && sep != 't') return std::nullopt;
  if (i < s.size() && s[i] == '.') {
    ++i;
    std::size_t start = i;
    std::int64_t nanos = 0;
    int scale = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (scale < 9) {
        nanos = nanos * 10 + (s[i] - '0');
        ++scale;
      }
      ++i;
    }
    if (i == start) return std::nullopt;
    while (scale++ < 9) nanos *= 10;
    t += std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::nanoseconds(nanos));
  }
  if (i == s.size()) return std::nullopt;
  if (s[i] == 'Z' || s[i] == 'z') return i + 1 == s.size() ? std::optional(t) : std::nullopt;
  if (s[i] != '+' && s[i] != '-') return std::nullopt;
  int sign = s[i] == '-' ? -1 : 1;
  int oh, om;
  std::string_view zone = s.substr(i + 1);
  if (zone.size() == 5 && zone[2] == ':' && digits(zone, 0, 2, oh) && digits(zone, 3, 2, om)) {
  } else if (zone.size() == 4 && digits(zone, 0, 2, oh) && digits(zone, 2, 2, om)) {
  } else {
    return std::nullopt;
  }
  // An offset is under a day; "+41:00" is no zone, and would move a sale into another period.
  if (oh > 23 || om > 59) return std::nullopt;
  return t - sign * (std::chrono::hours(oh) + std::chrono::minutes(om));
}

TebexSummary SummarizeTebex(const std::vector<TebexSale>& sales,
                            std::chrono::system_clock::time_point now) {
  Rational d7 = 0, d30 = 0, d365 = 0, all = 0;
  const auto day = std::chrono::hours(24);
  for (const auto& s : sales) {
    all += s.exact;
    if (!s.at) continue;
    if (now - 7 * day <= *s.at) d7 += s.exact;
    if (now - 30 * day <= *s.at) d30 += s.exact;
    if (now - 365 * day <= *s.at) d365 += s.exact;
  }
  return {d7.convert_to<double>(), d30.convert_to<double>(), d365.convert_to<double>(),
          all.convert_to<double>()};
}

TebexReader::TebexReader(std::string base_url, net::HttpClient http)
    : base_url_(std::move(base_url)), http_(std::move(http)) {}

Result<base::Json> TebexReader::Read(const Context& ctx, const std::string& secret,
                                     const std::string& path) const {
  net::HttpClient::Request r;
  r.url = base_url_ + path;
  r.headers.emplace("X-Tebex-Secret", secret);
  r.headers.emplace("Accept", "application/json");
  r.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kTebexTimeout);
  r.follow_redirects = false;
  r.max_body_bytes = kMaxTebexBody;
  auto resp = http_.Do(ctx, r);
  if (!resp) {
    if (Is(resp.error(), net::ErrBodyTooLarge)) return Fail(kTebexUnreadable);
    return Fail(fmt::format("Tebex could not be reached: {}.", unreachableWords(resp.error())));
  }
  if (resp->status == 401 || resp->status == 403) {
    return Fail("Tebex did not accept this secret key.");
  }
  if (resp->status != 200) {
    return Fail(fmt::format("Tebex answered with an error (HTTP {}).", resp->status));
  }
  auto j = parseLiteral(resp->body);
  if (!j) return Fail(kTebexUnreadable);
  return std::move(*j);
}

Result<TebexInfo> TebexReader::Information(const Context& ctx, const std::string& secret) const {
  auto j = Read(ctx, secret, "/information");
  if (!j) return Fail(j.error());
  const auto& account = member(*j, "account");
  const auto& currency = member(account, "currency");
  const auto& server = member(*j, "server");
  if (!j->is_object() || (!account.is_object()) || (!currency.is_null() && !currency.is_object()) ||
      (!server.is_null() && !server.is_object())) {
    return Fail(kTebexUnreadable);
  }
  auto name = textOf(member(account, "name"));
  auto domain = textOf(member(account, "domain"));
  auto iso = textOf(member(currency, "iso_4217"));
  auto symbol = textOf(member(currency, "symbol"));
  auto server_name = textOf(member(server, "name"));
  if (!name || !domain || !iso || !symbol || !server_name) return Fail(kTebexUnreadable);
  if (base::TrimSpace(*name).empty() || iso->empty()) return Fail(kTebexUnreadable);
  return TebexInfo{*name, *domain, *iso, symbol->empty() ? *iso : *symbol, *server_name};
}

Result<std::vector<TebexSale>> TebexReader::Payments(const Context& ctx,
                                                     const std::string& secret) const {
  std::vector<TebexSale> out;
  std::set<std::int64_t> seen;
  for (int page = 1; page <= kMaxPages; ++page) {
    auto j = Read(ctx, secret, fmt::format("/payments?paged=1&page={}", page));
    if (!j) return Fail(j.error());
    const base::Json* list = nullptr;
    std::int64_t last_page = 0;
    if (j->is_array()) {
      list = &*j;
    } else {
      if (!j->is_object()) return Fail(kTebexUnreadable);
      const auto& data = member(*j, "data");
      if (!data.is_array()) return Fail(kTebexUnreadable);
      auto current = api::FlexInt::FromJson(member(*j, "current_page"));
      auto last = api::FlexInt::FromJson(member(*j, "last_page"));
      if (!current || !last) return Fail(kTebexUnreadable);
      if (current->Int() != 0 && current->Int() != page) {
        return Fail(kTebexUnreadable);
      }
      last_page = last->Int();
      list = &data;
    }
    if (list->size() > kPageSize) return Fail(kTebexUnreadable);
    for (const auto& p : *list) {
      std::string amount_text;
      auto sale = DecodeTebexPayment(p, amount_text);
      if (!sale) return Fail("Tebex listed a payment that Kestrova could not read.");
      auto exact = ParseTebexAmount(amount_text);
      if (!exact) return Fail("Tebex listed a payment amount that Kestrova could not read.");
      if (!seen.insert(sale->id).second) continue;
      sale->exact = *exact;
      sale->amount = exact->convert_to<double>();
      sale->at = ParseTebexDate(sale->date);
      out.push_back(std::move(*sale));
    }
    if (list->size() < kPageSize) break;
    if (last_page > 0 && page >= last_page) break;
  }
  return out;
}

}  // namespace kv::webpanel::detail
