// The activity log: scrubbing, limits, owners and what each owner may read or clear; and the
// debug file.
#include "tunnel/activity.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "api/client.h"
#include "base/crypto.h"
#include "platform/files.h"
#include "session/store.h"
#include "support/fake_account_api.h"
#include "support/temp_config.h"
#include "tunnel/registry.h"

namespace kv::tunnel {
namespace {

TEST(ScrubTest, CredentialsGoAndTheRestStays) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Authorization: Bearer abcdefgh12345678", "Authorization: [redacted] [redacted]"},
      {"sent bearer\tABCDEFGH-._~+/= ok", "sent Bearer [redacted] ok"},
      {"bearer short1", "bearer short1"},
      {R"({"control_token":"s3cret","protocol":"tcp"})",
       R"({"control_token":[redacted],"protocol":"tcp"})"},
      {R"(x Control-Token = 'a b', y)", R"(x Control-Token = [redacted], y)"},
      {"password=hunter2&user=bob", "password=[redacted]&user=bob"},
      {"set-cookie: sid=1; path=/", "set-cookie: [redacted]; path=/"},
      {"apiKey:abc) rest", "apiKey:[redacted]) rest"},
      {R"(token="a \"quoted\" one" end)", R"(token=[redacted] end)"},
      {"secret value", "secret value"},
      {"tokens: 5", "tokens: 5"},
      {"node says fwt_AbCdEf12_-x9 hello", "node says [redacted] hello"},
      {"FWT_AbCdEf12_-x9 and fwt_short", "FWT_AbCdEf12_-x9 and fwt_short"},
      {"jwt eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOjF9.c2lnbmF0dXJl!", "jwt [redacted]!"},
      {"  \n padded line \t ", "padded line"},
      {" \t\n", ""},
  };
  Scrubber scrub;
  for (const auto& c : cases) EXPECT_EQ(scrub(c.in), c.want) << c.in;
}

TEST(ScrubTest, LongLinesAreCutOnACharacterBoundary) {
  Scrubber scrub;
  EXPECT_EQ(scrub(std::string(20'000, 'a')), std::string(16'384, 'a') + "\n[truncated]");
  // The 16,384th byte falls inside a three-byte character: the character goes whole.
  std::string text = std::string(16'382, 'a') + "\u20ac" + std::string(100, 'b');
  EXPECT_EQ(scrub(text), std::string(16'382, 'a') + "\n[truncated]");
}

class ActivityLogTest : public kv::testing::ConfigTest {
 protected:
  void SetUp() override {
    api_.AddAccount({.id = 7, .email = "alice@example.com", .password = "pw"});
    api_.AddAccount({.id = 8, .email = "bob@example.com", .password = "pw"});
  }
  std::shared_ptr<api::Client> signedIn(const std::string& email, bool fetch_profile) {
    const session::Store store;
    auto st = store.Load();
    EXPECT_TRUE(st);
    st->email = email;
    st->token = api_.IssueToken(email);
    auto c = std::make_shared<api::Client>(
        api::NewAccountHTTPClient(), *st, "pw",
        api::ClientOptions{.base_url = api_.URL(), .store = std::make_shared<session::Store>()});
    if (fetch_profile) {
      EXPECT_TRUE(c->GetMe(Context::Background()));
    }
    return c;
  }
  static std::string ownerID(std::int64_t account) {
    return base::HexLower(base::Sha256(std::to_string(account)));
  }
  std::vector<std::string> texts(const std::vector<ActivityEntry>& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e.text);
    return out;
  }

  kv::testing::FakeAccountAPI api_;
  Registry m_{nullptr};
  ActivityLog log_;
};

TEST_F(ActivityLogTest, OwnersComeFromTheSignedInAccount) {
  EXPECT_EQ(CaptureActivityOwner(m_), ActivityOwner{});  // no account client
  m_.SetAccountClient(signedIn("alice@example.com", false));
  // The profile was never read: only a tunnel start asks for it.
  EXPECT_EQ(CaptureActivityOwner(m_), ActivityOwner{});
  int before = api_.Count("GET /api/v1/me");
  auto owner = CaptureActivityOwnerAsking(m_, Context::Background());
  EXPECT_EQ(owner, (ActivityOwner{&m_, ownerID(7)}));
  EXPECT_EQ(api_.Count("GET /api/v1/me"), before + 1);
  EXPECT_EQ(CaptureActivityOwner(m_), owner);

  const session::Store store;
  auto st = store.Load();
  ASSERT_TRUE(st);
  m_.SetAccountClient(std::make_shared<api::Client>(
      api::NewAccountHTTPClient(), *st, "",
      api::ClientOptions{.base_url = api_.URL(), .store = std::make_shared<session::Store>()}));
  EXPECT_EQ(CaptureActivityOwnerAsking(m_, Context::Background()), ActivityOwner{});
}

TEST_F(ActivityLogTest, EachOwnerReadsAndClearsOnlyItsOwnLines) {
  m_.SetAccountClient(signedIn("alice@example.com", true));
  auto alice = CaptureActivityOwner(m_);
  ASSERT_FALSE(alice.id.empty());
  Registry other(nullptr);
  auto line = [&](std::int64_t server, const std::string& tunnel, const std::string& text) {
    log_.Record(&m_, alice.id, server, tunnel, false, text);
  };
  line(12, "A", "12 A one");
  line(12, "B", "12 B one");
  line(12, "", "12 none");
  line(13, "B", "13 B");
  line(0, "S", "service line");
  line(0, "", "dropped: no server, no tunnel");
  log_.Record(&m_, "", 12, "A", false, "dropped: no owner");
  log_.Record(nullptr, alice.id, 12, "A", false, "dropped: no registry");
  log_.Record(&other, alice.id, 12, "A", false, "another registry's");
  log_.Record(&m_, alice.id, 12, "A", false, "password=x");

  auto all = log_.ForOwner(m_, 12, alice);
  EXPECT_EQ(texts(all),
            (std::vector<std::string>{"12 A one", "12 B one", "12 none", "password=[redacted]"}));
  for (std::size_t i = 1; i < all.size(); ++i) EXPECT_GT(all[i].sequence, all[i - 1].sequence);
  EXPECT_EQ(texts(log_.ForTunnel(m_, 12, "B", alice)),
            (std::vector<std::string>{"12 B one", "12 none"}));
  EXPECT_TRUE(log_.ForOwner(m_, 0, alice).empty());  // service lines are nobody's server
  EXPECT_TRUE(log_.ForOwner(other, 12, alice).empty());

  EXPECT_FALSE(log_.ClearForTunnel(m_, 12, "", alice));
  EXPECT_TRUE(log_.ClearForTunnel(m_, 12, "B", alice));
  EXPECT_EQ(texts(log_.ForOwner(m_, 12, alice)),
            (std::vector<std::string>{"12 A one", "password=[redacted]"}));
  EXPECT_EQ(texts(log_.ForOwner(m_, 13, alice)), std::vector<std::string>{"13 B"});
  line(12, "A", "after the clear");
  EXPECT_GT(log_.ForOwner(m_, 12, alice).back().sequence, all.back().sequence);

  // Bob signs in on this PC: Alice's owner is stale and Bob sees none of her lines.
  m_.SetAccountClient(signedIn("bob@example.com", true));
  auto bob = CaptureActivityOwner(m_);
  EXPECT_EQ(bob.id, ownerID(8));
  EXPECT_TRUE(log_.ForOwner(m_, 12, alice).empty());
  EXPECT_FALSE(log_.ClearForTunnel(m_, 12, "A", alice));
  EXPECT_TRUE(log_.ForOwner(m_, 12, bob).empty());
  // Alice back: her lines are still there.
  m_.SetAccountClient(signedIn("alice@example.com", true));
  EXPECT_EQ(log_.ForOwner(m_, 12, alice).size(), 3u);

  auto j = ActivityEntryJson(all[0]);
  EXPECT_EQ(j["text"], "12 A one");
  EXPECT_EQ(j["server_id"], 12);
  EXPECT_EQ(j["tunnel_id"], "A");
  EXPECT_FALSE(j.contains("account_id"));
}

TEST_F(ActivityLogTest, GeneralLinesShowWithEveryServerUntilItsClear) {
  m_.SetAccountClient(signedIn("alice@example.com", true));
  auto alice = CaptureActivityOwner(m_);
  ASSERT_FALSE(alice.id.empty());
  log_.Record(&m_, alice.id, 0, "", true, "general one");
  log_.Record(&m_, alice.id, 12, "A", false, "12 A");
  log_.Record(&m_, "someone-else", 0, "", true, "another owner's general line");
  EXPECT_EQ(texts(log_.ForTunnel(m_, 12, "A", alice)),
            (std::vector<std::string>{"general one", "12 A"}));
  EXPECT_EQ(texts(log_.ForTunnel(m_, 13, "B", alice)), std::vector<std::string>{"general one"});

  // A clear of server 12 keeps the general line for server 13 but hides it from 12; later general
  // lines show on both.
  ASSERT_TRUE(log_.ClearForTunnel(m_, 12, "A", alice));
  EXPECT_TRUE(log_.ForTunnel(m_, 12, "A", alice).empty());
  EXPECT_EQ(texts(log_.ForTunnel(m_, 13, "B", alice)), std::vector<std::string>{"general one"});
  log_.Record(&m_, alice.id, 0, "", true, "general two");
  EXPECT_EQ(texts(log_.ForTunnel(m_, 12, "A", alice)), std::vector<std::string>{"general two"});
  EXPECT_EQ(texts(log_.ForTunnel(m_, 13, "B", alice)),
            (std::vector<std::string>{"general one", "general two"}));
}

TEST_F(ActivityLogTest, TheOldestLinesGoWhenEitherLimitIsPassed) {
  for (int i = 1; i <= 2001; ++i) log_.Record(&m_, "o", 1, "", false, "line " + std::to_string(i));
  EXPECT_EQ(log_.Size(), 2000u);
  ActivityLog bytes;
  std::string long_line(16'000, 'x');
  for (int i = 0; i < 13; ++i) bytes.Record(&m_, "o", 1, "", false, long_line);
  EXPECT_EQ(bytes.Size(), 12u);  // 13 × 16,000 bytes is more than 200,000
  EXPECT_EQ(bytes.TextBytes(), 12u * 16'000);
}

TEST(DebugFileTest, LinesAreScrubbedPrivateAndRotated) {
  kv::testing::TempConfig config;
  std::string dir = config.Root() + "/debug";
  {
    DebugFile f({.dir = dir, .rotate_at = 200});
    f.Append("server:12:tcp: control link dropped (host node-1) — reconnecting");
    f.Append("handshake control_token=abc123 sent");
    f.Flush();
    auto text = platform::ReadFile(f.Path());
    ASSERT_TRUE(text);
    EXPECT_EQ(*text,
              "[farwire] server:12:tcp: control link dropped (host node-1) — reconnecting\n"
              "[farwire] handshake control_token=[redacted] sent\n");
    namespace fs = std::filesystem;
    if (kv::testing::kFileModes) {
      EXPECT_EQ(fs::status(f.Path()).permissions() & fs::perms::all,
                fs::perms::owner_read | fs::perms::owner_write);
    }

    f.Append(std::string(150, 'y'));
    f.Flush();
    EXPECT_TRUE(std::filesystem::exists(f.Path() + ".1"));
    auto rotated = platform::ReadFile(f.Path());
    ASSERT_TRUE(rotated);
    EXPECT_EQ(*rotated, "[farwire] " + std::string(150, 'y') + "\n");
  }
}

}  // namespace
}  // namespace kv::tunnel
