#include "errorreport/sentry.h"

#include <gtest/gtest.h>

#include "errorreport/scrub.h"
#include "support/fake_collector.h"
#include "support/run_binary.h"

namespace kv::errorreport {
namespace {

using namespace std::chrono_literals;
using kv::testing::FakeCollector;

TEST(DsnTest, ParsesTheCollectorAddress) {
  struct Case {
    const char* dsn;
    const char* envelope_url;
    const char* key;
  };
  const Case cases[] = {
      {"https://0123abcd@errors.example.com/6", "https://errors.example.com/api/6/envelope/",
       "0123abcd"},
      {" http://k:s@127.0.0.1:9000/base/path/42/ ",
       "http://127.0.0.1:9000/base/path/api/42/envelope/", "k"},
      {"https://k@[::1]:8443/7", "https://[::1]:8443/api/7/envelope/", "k"},
  };
  for (const auto& c : cases) {
    auto d = Dsn::Parse(c.dsn);
    ASSERT_TRUE(d) << c.dsn << ": " << d.error().What();
    EXPECT_EQ(d->EnvelopeURL(), c.envelope_url);
    EXPECT_EQ(d->public_key, c.key);
  }
  auto with_secret = Dsn::Parse("http://k:s@h/1");
  ASSERT_TRUE(with_secret);
  EXPECT_EQ(with_secret->AuthHeader("me/1"),
            "Sentry sentry_version=7, sentry_client=me/1, sentry_key=k, sentry_secret=s");

  const std::pair<const char*, const char*> bad[] = {
      {"errors.example.com/6", "invalid DSN: missing scheme"},
      {"ftp://k@h/6", "invalid DSN: unsupported scheme"},
      {"https://errors.example.com/6", "invalid DSN: missing public key"},
      {"https://:s@h/6", "invalid DSN: missing public key"},
      {"https://k@/6", "invalid DSN: missing host"},
      {"https://k@h:port/6", "invalid DSN: invalid port"},
      {"https://k@h", "invalid DSN: missing project id"},
      {"https://k@h/", "invalid DSN: missing project id"},
  };
  for (const auto& [dsn, why] : bad) {
    auto d = Dsn::Parse(dsn);
    ASSERT_FALSE(d) << dsn;
    EXPECT_EQ(d.error().What(), why);
  }
}

class SentryClientTest : public ::testing::Test {
 protected:
  std::unique_ptr<SentryClient> Start(ClientOptions opts = {}) {
    opts.dsn = collector_.DSN();
    if (opts.release.empty()) opts.release = "kestrova-cli@test";
    auto c = SentryClient::Start(std::move(opts));
    EXPECT_TRUE(c) << c.error().What();
    return c ? std::move(*c) : nullptr;
  }

  FakeCollector collector_;
};

TEST_F(SentryClientTest, DeliversAnEnvelopeWithScopeAndAuth) {
  auto c = Start({.environment = "staging",
                  .max_breadcrumbs = 2,
                  .before_send = [](Event& e) { BeforeSend(e, ""); },
                  .before_breadcrumb = BeforeBreadcrumb});
  c->SetTag("app", "kestrova-cli");
  c->SetTag("device_id", "dev-1");
  c->SetUser("alice@example.com");
  for (const char* m : {"first", "second", "third password=x"}) {
    Breadcrumb b;
    b.category = "test";
    b.message = m;
    c->AddBreadcrumb(std::move(b));
  }
  auto id = c->CaptureMessage("hello token=abc", {.level = "info", .tags = {{"app", "other"}}});
  ASSERT_EQ(id.size(), 32u);
  ASSERT_TRUE(c->Flush(5s));

  auto got = collector_.Envelopes();
  ASSERT_EQ(got.size(), 1u);
  const auto& env = got[0];
  EXPECT_EQ(env.auth, std::string("Sentry sentry_version=7, sentry_client=kestrova-errorreport/"
                                  "3.37.8.0, sentry_key=") +
                          FakeCollector::kPublicKey);
  EXPECT_EQ(env.header["event_id"], id);
  EXPECT_EQ(env.item_header["type"], "event");
  const auto& e = env.event;
  EXPECT_EQ(env.item_header["length"], base::DumpJson(e).size());
  EXPECT_EQ(e["event_id"], id);
  EXPECT_EQ(e["level"], "info");
  EXPECT_EQ(e["message"]["formatted"], "hello token=[redacted]");
  EXPECT_EQ(e["environment"], "staging");
  EXPECT_EQ(e["release"], "kestrova-cli@test");
  EXPECT_FALSE(e.contains("server_name"));
  EXPECT_EQ(e["tags"], (base::Json{{"app", "other"}, {"device_id", "dev-1"}}));
  EXPECT_EQ(e["user"]["email"], "alice@example.com");
  ASSERT_EQ(e["breadcrumbs"]["values"].size(), 2u);  // the oldest fell out
  EXPECT_EQ(e["breadcrumbs"]["values"][1]["message"], "third password=[redacted]");
}

TEST_F(SentryClientTest, ExceptionsCarryTheirStack) {
  auto c = Start({.attach_stacktrace = true});
  c->SetUser("");
  auto id = c->CaptureException(
      {.type = "std::runtime_error", .value = "boom", .mechanism = "panic", .handled = false},
      {.level = "fatal"});
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(c->Flush(5s));
  auto e = collector_.Envelopes().at(0).event;
  EXPECT_EQ(e["level"], "fatal");
  EXPECT_FALSE(e.contains("user"));
  const auto& ex = e["exception"]["values"][0];
  EXPECT_EQ(ex["type"], "std::runtime_error");
  EXPECT_EQ(ex["value"], "boom");
  EXPECT_EQ(ex["mechanism"], (base::Json{{"type", "panic"}, {"handled", false}}));
  EXPECT_FALSE(ex["stacktrace"]["frames"].empty());
}

TEST_F(SentryClientTest, SamplingDropsEventsBeforeTheyAreQueued) {
  auto c = Start({.sample_rate = 0.5});
  double dice = 0.7;
  c->SetRandomForTesting([&] { return dice; });
  EXPECT_EQ(c->CaptureMessage("dropped"), "");
  dice = 0.2;
  EXPECT_NE(c->CaptureMessage("kept"), "");
  ASSERT_TRUE(c->Flush(5s));
  ASSERT_EQ(collector_.Envelopes().size(), 1u);
  EXPECT_EQ(collector_.Envelopes()[0].event["message"]["formatted"], "kept");

  auto none = Start({.sample_rate = 0});
  EXPECT_EQ(none->CaptureMessage("never"), "");
}

TEST_F(SentryClientTest, FlushTellsWhetherTheCollectorTookTheEvents) {
  auto c = Start();
  EXPECT_TRUE(c->Flush(1s));  // nothing pending
  collector_.SetStatus(500);
  c->CaptureMessage("refused");
  EXPECT_FALSE(c->Flush(5s));
  collector_.SetStatus(200);
  c->CaptureMessage("taken");
  EXPECT_TRUE(c->Flush(5s));

  auto unreachable = SentryClient::Start(
      {.dsn = "http://k@127.0.0.1:" + std::to_string(kv::testing::FreePort()) + "/6"});
  ASSERT_TRUE(unreachable);
  EXPECT_FALSE((*unreachable)->CaptureMessage("lost").empty());
  EXPECT_FALSE((*unreachable)->Flush(5s));
}

}  // namespace
}  // namespace kv::errorreport
