#include "update/check.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>

#include "support/fake_http_server.h"
#include "support/manual_clock.h"

namespace kv::update {
namespace {

using kv::testing::FakeHttpServer;
using kv::testing::FakeResponse;

TEST(CompareVersion, PartsAreNumbersAndMissingOnesAreZero) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"3.37.8", "3.37.8.0", 0},
      {"3.40", "3.37.8.0", 1},
      {"3.37.8.0.1", "3.37.8.0", 1},
      {"3.37", "3.37.8.0", -1},
      {" 3.37.9 ", "3.37.8.0", 1},
      {"10.0", "9.99", 1},
      {"3.x.9", "3.0.9", 0},
      {"", "0.0", 0},
      {"3.37.08", "3.37.8", 0},
      {"1.99999999999999999999", "1.0", 0},  // not a number it can hold: 0
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CompareVersion(c.a, c.b), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(CompareVersion(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
}

TEST(Info, JsonKeys) {
  base::Json j = Info{.current = "3.37.8.0", .latest = "3.38", .available = true};
  EXPECT_EQ(j, base::Json::parse(
                   R"({"current":"3.37.8.0","latest":"3.38","available":true,"required":false})"));
}

class CheckTest : public ::testing::Test {
 protected:
  void Serve(int status, std::string body) {
    api_.Route("GET /api/versions", FakeResponse{status, std::move(body), {}});
  }
  Checker NewChecker() { return Checker(Settings{.versions_url = api_.URL()}, clock_); }

  FakeHttpServer api_;
  std::shared_ptr<kv::testing::ManualClock> clock_ = kv::testing::NewManualClock();
};

TEST_F(CheckTest, AnswersFromTheVersionsDocument) {
  struct Case {
    int status;
    std::string body;
    std::optional<Info> want;
    bool error;
  } cases[] = {
      {200, R"({"cli":{"version":"3.37.8.0","required":true}})",
       Info{"3.37.8.0", "3.37.8.0", false, false}, false},
      {200, R"({"cli":{"version":"3.37.9"}})", Info{"3.37.8.0", "3.37.9", true, false}, false},
      {200, R"({"cli":{"version":"3.37.8.0.1","required":true}})",
       Info{"3.37.8.0", "3.37.8.0.1", true, true}, false},
      {200, R"({"cli":{"version":"3.37","required":true}})", Info{"3.37.8.0", "3.37", false, false},
       false},
      // An error status with a usable document counts like a success.
      {500, R"({"cli":{"version":"4.0"},"desktop":{"version":"9"}})",
       Info{"3.37.8.0", "4.0", true, false}, false},
      {200, R"({"desktop":{"version":"9.0"}})", std::nullopt, false},
      {200, R"({"cli":{"version":"  "}})", std::nullopt, false},
      {200, R"({"cli":null})", std::nullopt, false},
      {502, "<html>Bad gateway</html>", std::nullopt, true},
      {200, R"(["cli"])", std::nullopt, true},
      {200, R"({"cli":{"version":4}})", std::nullopt, true},
      {200, R"({"cli":{"version":"4.0","required":"yes"}})", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Serve(c.status, c.body);
    auto checker = NewChecker();
    auto r = checker.Check(Context::Background());
    EXPECT_EQ(r.info, c.want);
    EXPECT_EQ(r.error.has_value(), c.error);
    EXPECT_EQ(checker.CachedCopy(), c.want);
  }
}

TEST_F(CheckTest, AnswersAreKeptForTenMinutesAndFailuresKeepTheLastGoodOne) {
  Serve(200, R"({"cli":{"version":"3.38"}})");
  auto checker = NewChecker();
  EXPECT_EQ(checker.CachedCopy(), std::nullopt);
  const Info v338{"3.37.8.0", "3.38", true, false};
  EXPECT_EQ(checker.Check(Context::Background()).info, v338);
  clock_->Advance(std::chrono::minutes(9));
  Serve(200, R"({"cli":{"version":"3.39"}})");
  EXPECT_EQ(checker.Check(Context::Background()).info, v338);
  EXPECT_EQ(api_.Count("/api/versions"), 1);

  // Stale: asked again; a failed answer gives the old one back with the error.
  clock_->Advance(std::chrono::minutes(2));
  Serve(503, "down");
  auto failed = checker.Check(Context::Background());
  EXPECT_EQ(failed.info, v338);
  EXPECT_TRUE(failed.error.has_value());
  EXPECT_EQ(api_.Count("/api/versions"), 2);

  // A failure does not delay the next attempt.
  Serve(200, R"({"cli":{"version":"3.39","required":true}})");
  auto fresh = checker.Check(Context::Background());
  EXPECT_EQ(fresh.info, (Info{"3.37.8.0", "3.39", true, true}));
  EXPECT_FALSE(fresh.error.has_value());
  EXPECT_EQ(checker.CachedCopy(), fresh.info);
  EXPECT_EQ(api_.Count("/api/versions"), 3);
}

TEST_F(CheckTest, UnreachableHostIsAnErrorWithoutAnswer) {
  Checker checker(Settings{.versions_url = "http://127.0.0.1:9"});
  auto r = checker.Check(Context::Background());
  EXPECT_EQ(r.info, std::nullopt);
  EXPECT_TRUE(r.error.has_value());
}

}  // namespace
}  // namespace kv::update
