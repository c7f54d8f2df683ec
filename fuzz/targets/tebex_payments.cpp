// What a Tebex store answers the panel's store view with: a payments page (a list, or an object
// with "data" and its page numbers), each payment's amount and date. The input is one reply;
// its payments are decoded as the store reader decodes them, and the input's first line is read
// as an amount and as a date on its own. Checked: an amount is accepted exactly when it is
// "-?digits[.digits]" of at most 64 bytes, and kept exactly (its digits over a power of ten); a
// date's forms agree with each other (a date alone is its midnight, "T…Z", " " and "+00:00" are
// the same instant, an offset moves it by itself) and a real calendar date and time read back as
// they were written; a decoded payment has an id above 0 and counts its packages; the revenue
// sums over non-negative payments grow with the period and the all-time sum is exact.
#include <boost/multiprecision/cpp_int.hpp>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/strings.h"
#include "fuzz.h"
#include "webpanel/detail/tebex.h"

KV_FUZZ_TOKENS("{\"data\":[", "],\"current_page\":1,\"last_page\":1}", "\"id\":", "\"amount\":",
               "\"date\":", "\"status\":\"Complete\"", "\"currency\":{\"iso_4217\":\"EUR\"}",
               "\"player\":{\"name\":\"Steve\"}", "\"packages\":[{\"name\":\"VIP\"}]", "null",
               "2024-03-05T14:30:00+01:00", "2024-03-05 14:30:00", "2024-02-29", ".000000Z", "Z",
               "+0130", "-05:00", "T", " ", "-", ".", "0.01", "12.50", "1e3", "00")

namespace wp = kv::webpanel::detail;
namespace mp = boost::multiprecision;
using std::chrono::system_clock;

namespace {

bool amountGrammar(std::string_view t) {
  if (t.empty() || t.size() > 64) return false;
  std::size_t i = t[0] == '-' ? 1 : 0;
  std::size_t start = i;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
  if (i == start) return false;
  if (i == t.size()) return true;
  if (t[i++] != '.') return false;
  start = i;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
  return i > start && i == t.size();
}

void checkAmount(std::string_view text) {
  auto r = wp::ParseTebexAmount(text);
  if (r.has_value() != amountGrammar(text)) {
    kv::fuzz::Fail(r ? "an amount accepted off its grammar" : "an amount of the grammar refused");
  }
  if (!r) return;
  std::string digits;
  std::size_t frac = 0;
  bool in_frac = false;
  for (char c : text) {
    if (c == '.') {
      in_frac = true;
    } else if (c != '-') {
      digits += c;
      frac += in_frac ? 1 : 0;
    }
  }
  digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size() - 1));
  mp::cpp_int want(digits);
  if (text[0] == '-') want = -want;
  wp::Rational scaled = *r * wp::Rational(mp::pow(mp::cpp_int(10), static_cast<unsigned>(frac)));
  if (mp::denominator(scaled) != 1 || mp::numerator(scaled) != want) {
    kv::fuzz::Fail("an amount not kept exactly");
  }
}

std::string utcText(system_clock::time_point t) {
  auto day = std::chrono::floor<std::chrono::days>(t);
  std::chrono::year_month_day ymd(day);
  std::chrono::hh_mm_ss hms(std::chrono::floor<std::chrono::seconds>(t - day));
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02d:%02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return buf;
}

void checkDate(std::string_view text) {
  auto t = wp::ParseTebexDate(text);
  if (!t) return;
  std::string date(text.substr(0, 10));
  std::string time = text.size() >= 19 ? std::string(text.substr(11, 8)) : "00:00:00";
  auto plain = wp::ParseTebexDate(date + " " + time);
  if (!plain) kv::fuzz::Fail("an accepted date's date and time refused on their own");
  auto forms = {date + "T" + time + "Z", date + "t" + time + "z", date + "T" + time + "+00:00",
                date + "T" + time + ".0Z"};
  for (const auto& form : forms) {
    if (wp::ParseTebexDate(form) != plain) kv::fuzz::Fail("a date's forms read differently");
  }
  if (wp::ParseTebexDate(date + "T" + time + "-0130") != *plain + std::chrono::minutes(90)) {
    kv::fuzz::Fail("a zone offset does not move the instant by itself");
  }
  if (text.size() == 10 && wp::ParseTebexDate(date) != plain) {
    kv::fuzz::Fail("a date alone is not its midnight");
  }
  auto off = *t - *plain;
  if (off > std::chrono::hours(24) || off < -std::chrono::hours(24)) {
    kv::fuzz::Fail("a date's zone moved it by more than a day");
  }
  std::chrono::year_month_day ymd{
      std::chrono::year(std::stoi(date.substr(0, 4))),
      std::chrono::month(static_cast<unsigned>(std::stoi(date.substr(5, 2)))),
      std::chrono::day(static_cast<unsigned>(std::stoi(date.substr(8, 2))))};
  if (ymd.ok() && time.substr(6) != "60" && utcText(*plain) != date + " " + time) {
    kv::fuzz::Fail("a calendar date reads back as " + utcText(*plain));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kv::fuzz::Input in(data, size);
  std::string_view first = in.Until("\n");
  checkAmount(first);
  checkDate(first);

  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto reply = wp::ParseTebexReply(body);
  if (!reply) return 0;
  const kv::base::Json* list = &*reply;
  if (reply->is_object()) {
    auto it = reply->find("data");
    if (it == reply->end()) return 0;
    list = &*it;
  }
  if (!list->is_array()) return 0;
  std::vector<wp::TebexSale> sales;
  bool negative = false;
  for (const auto& p : *list) {
    std::string amount_text;
    auto sale = wp::DecodeTebexPayment(p, amount_text);
    if (!sale) continue;
    if (sale->id <= 0) kv::fuzz::Fail("a payment decoded with an id not above 0");
    // Keys are matched in any letter case, the last one winning, as the store reader does.
    const kv::base::Json* packages = nullptr;
    for (const auto& [k, v] : p.items()) {
      if (kv::base::EqualFold(k, "packages")) packages = &v;
    }
    std::size_t count = packages != nullptr && packages->is_array() ? packages->size() : 0;
    if (static_cast<std::size_t>(sale->package_count) != count) {
      kv::fuzz::Fail("a payment's packages miscounted");
    }
    if (count == 0 && sale->package != "(multiple)") kv::fuzz::Fail("no package, yet a name");
    checkAmount(amount_text);
    checkDate(sale->date);
    auto exact = wp::ParseTebexAmount(amount_text);
    if (!exact) continue;
    sale->exact = *exact;
    sale->at = wp::ParseTebexDate(sale->date);
    negative = negative || *exact < 0;
    sales.push_back(std::move(*sale));
  }
  wp::Rational all = 0;
  auto now = system_clock::time_point{};
  for (const auto& s : sales) {
    all += s.exact;
    if (s.at && *s.at > now) now = *s.at;
  }
  auto sum = wp::SummarizeTebex(sales, now);
  if (sum.all_time != all.convert_to<double>()) kv::fuzz::Fail("the all-time sum is not exact");
  if (!negative && !(sum.days7 <= sum.days30 && sum.days30 <= sum.days365 &&
                     sum.days365 <= sum.all_time)) {
    kv::fuzz::Fail("a shorter period earned more");
  }
  return 0;
}
