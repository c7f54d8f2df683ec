// A server's Tebex store in the panel against a stand-in Tebex on 127.0.0.1: the protected key,
// the exact amounts and their sums, the paging rules and the five-minute snapshot.
#include "webpanel/detail/tebex.h"

#include <gtest/gtest.h>

#include "session/secrets.h"
#include "support/fake_http_server.h"
#include "webpanel/detail/panel.h"
#include "webpanel/panel_fixture.h"

namespace kv::webpanel::testing {
namespace {

using kv::testing::FakeHttpServer;
using kv::testing::FakeResponse;
using namespace std::chrono_literals;

const std::string kStoreKey = "store-key-1";

std::string isoDaysAgo(int days) {
  auto t = std::chrono::system_clock::now() - std::chrono::hours(24) * days;
  return detail::formatTime(std::chrono::floor<std::chrono::seconds>(t));
}

base::Json payment(std::int64_t id, base::Json amount, const std::string& date,
                   base::Json packages = base::Json::array({{{"name", "VIP"}}})) {
  return {{"id", id},
          {"amount", std::move(amount)},
          {"date", date},
          {"status", "Complete"},
          {"currency", {{"iso_4217", "EUR"}}},
          {"player", {{"name", "Steve"}}},
          {"packages", std::move(packages)}};
}

class TebexTest : public PanelTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    FreezeClock();
    IntegrationSettings settings;
    settings.tebex_url = tebex_.URL();
    panel_ = std::make_unique<Service>(
        *host_, 0, Service::Options{.translator = translator_, .integrations = settings});
    auto l = net::Listener::Listen("127.0.0.1", 0);
    ASSERT_TRUE(l.has_value());
    ASSERT_TRUE(panel_->StartWithListener(std::move(*l)).has_value());
    tebex_.Route("GET /information", [this](net::Request& r) {
      if (r.Header("X-Tebex-Secret") != kStoreKey || r.Header("Accept") != "application/json") {
        return FakeResponse::Json({{"error", "bad key"}}, 403);
      }
      return FakeResponse::Json({{"account",
                                  {{"name", "Demo Store"},
                                   {"domain", "demo.tebex.io"},
                                   {"currency", {{"iso_4217", "EUR"}, {"symbol", ""}}}}},
                                 {"server", {{"name", "Survival"}}}});
    });
    SetPayments({FakeResponse::Json(base::Json::array())});
  }

  // The answers of /payments by page (the last one repeats).
  void SetPayments(std::vector<FakeResponse> pages) {
    tebex_.Route("GET /payments", [pages](net::Request& r) {
      std::size_t page = static_cast<std::size_t>(std::atoi(r.Query("page").c_str()));
      if (r.Query("paged") != "1" || page < 1) return FakeResponse::Json({}, 400);
      return pages[std::min(page, pages.size()) - 1];
    });
  }
  static FakeResponse Raw(const std::string& body) {
    return FakeResponse{200, body, {{"Content-Type", "application/json"}}};
  }
  Reply Save(Browser& b, base::Json body) {
    return b.Post("/api/server/11/tebex", base::DumpJson(body));
  }
  void Link() { ASSERT_TRUE(session::SaveTebexSecret(*store_, kOwnerID, 11, kStoreKey)); }

  FakeHttpServer tebex_;
};

TEST(TebexAmounts, OnlyPlainDecimalsAreAmounts) {
  for (const char* ok : {"12.50", "12.5", "0", "-3.25", "100"}) {
    EXPECT_TRUE(detail::ParseTebexAmount(ok).has_value()) << ok;
  }
  for (const std::string& bad : std::vector<std::string>{"1e3", "12.", ".5", "+3", "", "-", "1.2.3",
                                                         " 1", "0x10", std::string(65, '1')}) {
    EXPECT_FALSE(detail::ParseTebexAmount(bad).has_value()) << bad;
  }
  EXPECT_EQ(*detail::ParseTebexAmount("12.50"), *detail::ParseTebexAmount("12.5"));
  // Leading zeros are decimal digits, not an octal prefix.
  EXPECT_EQ(*detail::ParseTebexAmount("0.10"), detail::Rational(1, 10));
  EXPECT_EQ(*detail::ParseTebexAmount("007.50"), detail::Rational(15, 2));
  EXPECT_EQ(*detail::ParseTebexAmount("-0.0"), detail::Rational(0));
}

TEST(TebexDates, TheFourFormsAndNothingElse) {
  using std::chrono::sys_days;
  auto base = std::chrono::system_clock::time_point(
      sys_days(std::chrono::year{2024} / std::chrono::March / 5));
  struct Case {
    const char* text;
    std::optional<std::chrono::system_clock::time_point> want;
  } cases[] = {
      {"2024-03-05T10:00:00Z", base + 10h},
      {"2024-03-05T10:00:00.250Z", base + 10h + 250ms},
      {"2024-03-05T10:00:00+02:00", base + 8h},
      {"2024-03-05T10:00:00+0200", base + 8h},
      {"2024-03-05T10:00:00-23:59", base + 10h + 23h + 59min},
      // Offsets no zone has.
      {"2024-03-05T10:30:00+41:00", std::nullopt},
      {"2024-03-05T10:00:00+24:00", std::nullopt},
      {"2024-03-05T10:00:00+0160", std::nullopt},
      {"2024-03-05 10:00:00", base + 10h},
      {"2024-03-05", base},
      {"05/03/2024", std::nullopt},
      {"2024-03-05T10:00:00", std::nullopt},
      {"yesterday", std::nullopt},
      // Years the clock cannot hold.
      {"9999-12-31", std::nullopt},
      {"2500-01-01 00:00:00", std::nullopt},
      {"0000-01-01T00:00:00Z", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::ParseTebexDate(c.text), c.want) << c.text;
}

TEST(TebexSums, ExactAndByWindow) {
  auto now = std::chrono::system_clock::now();
  auto sale = [&](const char* amount, std::optional<int> days_ago) {
    detail::TebexSale s;
    s.exact = *detail::ParseTebexAmount(amount);
    if (days_ago) s.at = now - std::chrono::hours(24) * *days_ago;
    return s;
  };
  auto tenths = detail::SummarizeTebex({sale("0.10", 1), sale("0.10", 1), sale("0.10", 1)}, now);
  EXPECT_EQ(tenths.days7, 0.3);
  EXPECT_EQ(tenths.all_time, 0.3);
  auto windows = detail::SummarizeTebex(
      {sale("2", 2), sale("100", 100), sale("5", std::nullopt), sale("-1", 2)}, now);
  EXPECT_EQ(windows.days7, 1);
  EXPECT_EQ(windows.days30, 1);
  EXPECT_EQ(windows.days365, 101);
  EXPECT_EQ(windows.all_time, 106);
}

TEST_F(TebexTest, OnlyTheOwnerAndTheKeyIsNeverShown) {
  auto fr = Friend();
  for (const char* path :
       {"/api/server/11/tebex", "/api/server/11/tebex/revenue", "/api/server/11/tebex/sales"}) {
    auto r = fr.Get(path);
    EXPECT_EQ(r.status, 403) << path;
    EXPECT_EQ(r.Error(), "Owner only.") << path;
  }
  auto b = Owner();
  auto none = b.Get("/api/server/11/tebex");
  EXPECT_EQ(none.Json(), (base::Json{{"connected", false}, {"showRevenue", true}}));

  auto lf = Save(b, {{"secret", "abc\ndef"}});
  EXPECT_EQ(lf.status, 400);
  EXPECT_EQ(lf.Error(), "Secret key is required.");
  EXPECT_EQ(Save(b, {{"secret", "   "}}).Error(), "Secret key is required.");
  EXPECT_EQ(Save(b, {{"secret", 5}}).Error(), "Invalid Tebex settings.");
  auto wrong = Save(b, {{"secret", "other-key"}});
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(wrong.Error(),
            "Could not validate the Tebex secret key. Tebex did not accept this secret key.");
  EXPECT_EQ(session::LoadTebexSecret(*store_, kOwnerID, 11), "");

  auto saved = Save(b, {{"secret", "  " + kStoreKey + " "}, {"extra", 1}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  auto j = saved.Json();
  EXPECT_EQ(j["connected"], true);
  EXPECT_EQ(j["valid"], true);
  EXPECT_EQ(j["currency"], "EUR");
  EXPECT_EQ(j["currencySymbol"], "EUR");  // the store gave no symbol
  EXPECT_EQ(j["serverName"], "Survival");
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(session::LoadTebexSecret(*store_, kOwnerID, 11), kStoreKey);
  auto got = b.Get("/api/server/11/tebex");
  EXPECT_EQ(got.Json()["name"], "Demo Store");
  EXPECT_EQ(got.body.find(kStoreKey), std::string::npos);

  // The store stops answering: still linked, but not valid.
  tebex_.Route("GET /information", FakeResponse::Json({}, 500));
  EXPECT_EQ(b.Get("/api/server/11/tebex").Json()["valid"], false);
  // A new key then is refused with what went wrong.
  auto down = Save(b, {{"secret", kStoreKey}});
  EXPECT_EQ(down.Error(),
            "Could not validate the Tebex secret key. Tebex answered with an error (HTTP 500).");

  auto cleared = Save(b, {{"clear", true}});
  ASSERT_EQ(cleared.status, 200);
  EXPECT_EQ(cleared.Json(),
            (base::Json{{"connected", false}, {"showRevenue", true}, {"ok", true}}));
  EXPECT_EQ(session::LoadTebexSecret(*store_, kOwnerID, 11), "");

  auto pref = b.Post("/api/server/11/tebex/preferences", R"({"showRevenue":false})");
  EXPECT_EQ(pref.Json(), (base::Json{{"ok", true}, {"showRevenue", false}}));
  EXPECT_EQ(b.Get("/api/server/11/tebex").Json()["showRevenue"], false);
  auto bad = b.Post("/api/server/11/tebex/preferences", R"({"showRevenue":null})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.Error(), "showRevenue must be a boolean.");
}

TEST_F(TebexTest, SalesAreReadExactlyAcrossPages) {
  Link();
  base::Json page1 = base::Json::array();
  for (int i = 1; i <= 25; ++i) page1.push_back(payment(i, "0.10", isoDaysAgo(2)));
  // Page 2 repeats id 25, has a text amount, a number amount, a payment without packages and
  // one with three, an old one and one with an unreadable date.
  std::string page2 =
      R"({"current_page":2,"last_page":2,"data":[)" + payment(25, "0.10", isoDaysAgo(2)).dump() +
      "," + payment(26, "12.50", isoDaysAgo(100)).dump() + "," +
      R"({"id":"27","amount":12.5,"date":"soon","status":"Refunded","currency":{"iso_4217":""},"player":{"name":"Alex"},"packages":[]},)" +
      payment(28, "1", isoDaysAgo(3), {{{"name", "A"}}, {{"name", "B"}}, {{"name", "C"}}}).dump() +
      "]}";
  SetPayments({FakeResponse::Json(page1), Raw(page2)});
  auto b = Owner();
  auto r = b.Get("/api/server/11/tebex/sales");
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = r.Json();
  EXPECT_EQ(tebex_.Count("/payments"), 2);
  EXPECT_EQ(j["loadedCount"], 28);
  EXPECT_EQ(j["stale"], false);
  EXPECT_EQ(j["currency"], "EUR");
  // 25 × 0.10 + 1 in a week; 12.50 100 days ago; 12.5 with no date only in all time.
  EXPECT_EQ(j["summary"]["days7"], 3.5);
  EXPECT_EQ(j["summary"]["days30"], 3.5);
  EXPECT_EQ(j["summary"]["days365"], 16);
  EXPECT_EQ(j["summary"]["allTime"], 28.5);
  auto& tx = j["transactions"];
  ASSERT_EQ(tx.size(), 28u);
  EXPECT_EQ(tx[26]["package"], "(multiple)");
  EXPECT_EQ(tx[26]["packageCount"], 0);
  EXPECT_EQ(tx[26]["currency"], "EUR");  // the store's when the payment has none
  EXPECT_EQ(tx[26]["status"], "Refunded");
  EXPECT_EQ(tx[27]["package"], "A");
  EXPECT_EQ(tx[27]["packageCount"], 3);
  auto revenue = b.Get("/api/server/11/tebex/revenue").Json();
  EXPECT_FALSE(revenue.contains("transactions"));
  EXPECT_EQ(tebex_.Count("/payments"), 2);  // the snapshot served it
}

TEST_F(TebexTest, ABadAmountOrPageFailsTheWholeRefresh) {
  Link();
  auto b = Owner();
  struct Case {
    std::string name;
    std::vector<FakeResponse> pages;
  } cases[] = {
      {"exponent", {Raw(R"([{"id":1,"amount":1e3,"date":"2024-01-01"}])")}},
      {"no digit after the point", {Raw(R"([{"id":1,"amount":"12.","date":"2024-01-01"}])")}},
      {"plus sign", {Raw(R"([{"id":1,"amount":"+3","date":"2024-01-01"}])")}},
      {"too long", {Raw(R"([{"id":1,"amount":")" + std::string(65, '1') + R"("}])")}},
      {"id 0", {Raw(R"([{"id":0,"amount":"1"}])")}},
      {"other page", {Raw(R"({"current_page":3,"last_page":3,"data":[]})")}},
      {"null data", {Raw(R"({"current_page":1,"data":null})")}},
      {"26 payments", {[] {
         base::Json p = base::Json::array();
         for (int i = 1; i <= 26; ++i) p.push_back(payment(i, "1", "2024-01-01"));
         return FakeResponse::Json(p);
       }()}},
      {"redirect", {FakeResponse{302, "", {{"Location", "http://127.0.0.1:9/"}}}}},
  };
  for (const auto& c : cases) {
    SetPayments(c.pages);
    Advance(6min);
    auto r = b.Get("/api/server/11/tebex/revenue");
    EXPECT_EQ(r.status, 502) << c.name << ": " << r.body;
    EXPECT_TRUE(r.Error() == "Could not load Tebex sales. Tebex sent a reply that Kestrova could "
                             "not read." ||
                r.Error() == "Could not load Tebex sales. Tebex listed a payment that Kestrova "
                             "could not read." ||
                r.Error() == "Could not load Tebex sales. Tebex listed a payment amount that "
                             "Kestrova could not read." ||
                r.Error() == "Could not load Tebex sales. Tebex answered with an error (HTTP 302).")
        << c.name << ": " << r.Error();
  }
}

TEST_F(TebexTest, TheSnapshotIsKeptFiveMinutesAndShownStaleAfterAFailure) {
  Link();
  SetPayments({FakeResponse::Json(base::Json::array({payment(1, "2", isoDaysAgo(1))}))});
  auto b = Owner();
  ASSERT_EQ(b.Get("/api/server/11/tebex/revenue").Json()["summary"]["allTime"], 2);
  const int asked = tebex_.Count("/information");
  Advance(4min);
  EXPECT_EQ(b.Get("/api/server/11/tebex/revenue").Json()["stale"], false);
  EXPECT_EQ(tebex_.Count("/information"), asked);

  // Due again, and the store fails: the old snapshot, marked stale; no new try for 5 minutes.
  Advance(2min);
  tebex_.Route("GET /information", FakeResponse::Json({}, 500));
  auto stale = b.Get("/api/server/11/tebex/revenue").Json();
  EXPECT_EQ(stale["stale"], true);
  EXPECT_EQ(stale["summary"]["allTime"], 2);
  EXPECT_EQ(tebex_.Count("/information"), asked + 1);
  Advance(4min);
  EXPECT_EQ(b.Get("/api/server/11/tebex/revenue").Json()["stale"], true);
  EXPECT_EQ(tebex_.Count("/information"), asked + 1);

  // Another key drops the snapshot of the old one.
  ASSERT_TRUE(session::SaveTebexSecret(*store_, kOwnerID, 11, "another"));
  auto fresh = b.Get("/api/server/11/tebex/revenue");
  EXPECT_EQ(fresh.status, 502);
}

}  // namespace
}  // namespace kv::webpanel::testing
