// The host layer as a terminal scene uses it: this PC's servers of the signed-in account and
// the permission check, with no web panel in the process.
#include "host/host.h"

#include <gtest/gtest.h>

#include "host/host_fixture.h"
#include "host/servers.h"

namespace kv::host::testing {
namespace {

std::vector<std::int64_t> ids(const std::vector<api::Server>& list) {
  std::vector<std::int64_t> out;
  for (const auto& s : list) out.push_back(s.id.Int());
  return out;
}

TEST_F(HostTest, ATerminalSceneListsThisPCsServersAndChecksPermissions) {
  auto ctx = Context::Background();
  auto here = host_->ServersHere(ctx);
  ASSERT_TRUE(here.has_value()) << here.error().What();
  // 13 lives on another device; 14 is this PC's even though its folder is missing.
  EXPECT_EQ(ids(*here), (std::vector<std::int64_t>{11, 12, 14}));

  auto owner = host_->OwnerSession(ctx);
  ASSERT_TRUE(owner.has_value());
  EXPECT_EQ(owner->user_id, kOwnerID);
  EXPECT_TRUE(owner->is_owner);
  std::optional<PanelSession> pal = PanelSession{.user_id = kFriendID, .email = kFriend};

  struct Case {
    const std::optional<PanelSession>* who;
    std::string id;
    int status;  // 0: granted
    std::string text;
  };
  const std::optional<PanelSession> nobody;
  const Case cases[] = {
      {&owner, "11", 0, ""},
      {&owner, "+12", 0, ""},
      {&pal, "11", 0, ""},
      {&nobody, "11", 401, "Not authenticated."},
      {&owner, "x", 400, "Bad server id."},
      {&owner, "99", 404, "Server not found in this account."},
      {&pal, "14", 403, "Forbidden."},
      {&owner, "13", 409,
       "This server belongs to another device. Open its host panel or claim it before managing "
       "it here."},
      {&owner, "14", 409,
       "This server's folder is not available on this host. You can remove its account entry "
       "from the server list."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto gate = host_->Authorize(ctx, *c.who, c.id);
    if (c.status == 0) {
      ASSERT_TRUE(gate.has_value()) << gate.error().text;
      continue;
    }
    ASSERT_FALSE(gate.has_value());
    EXPECT_EQ(gate.error().status, c.status);
    EXPECT_EQ(gate.error().text, c.text);
  }
  // The account gate lets the owner reach another device's server.
  EXPECT_TRUE(host_->AuthorizeAccountServer(ctx, owner, "13").has_value());

  auto mine = host_->Authorize(ctx, owner, "11");
  EXPECT_EQ(mine->perms.ToJson(), PanelPerms::All().ToJson());
  auto theirs = host_->Authorize(ctx, pal, "11");
  EXPECT_EQ(theirs->perms.ToJson(), (PanelPerms{.command = true, .files = true}).ToJson());

  // A process record comes only for a server this PC runs.
  EXPECT_NE(host_->EnsureSession(11), nullptr);
  EXPECT_EQ(host_->EnsureSession(13), nullptr);
  EXPECT_EQ(host_->EnsureSession(14), nullptr);
  EXPECT_TRUE(host_->HasSession(11));
  EXPECT_FALSE(host_->IsRunning(11));
}

TEST_F(HostTest, TheCatalogueFollowsTheSignedInAccount) {
  auto ctx = Context::Background();
  ASSERT_TRUE(host_->Catalogue(ctx).has_value());
  ASSERT_TRUE(host_->Catalogue(ctx).has_value());
  EXPECT_EQ(api_.Count("GET /api/v1/servers"), 1);  // the copy is reused

  // Another account signs in on this PC: the old account's servers are gone at once.
  session::State other{
      .email = kStranger, .token = api_.IssueToken(kStranger), .device_id = kThisDevice};
  ASSERT_TRUE(store_->Save(other));
  ASSERT_TRUE(host_->SyncHostSession());
  EXPECT_FALSE(host_->ServerByID(11).has_value());
  EXPECT_EQ(host_->OwnerSession(ctx)->user_id, kStrangerID);
  auto here = host_->ServersHere(ctx);
  ASSERT_TRUE(here.has_value());
  EXPECT_EQ(ids(*here), (std::vector<std::int64_t>{99}));

  // Signed out: nobody owns anything here.
  ASSERT_TRUE(store_->Save({.device_id = kThisDevice}));
  ASSERT_TRUE(host_->SyncHostSession());
  EXPECT_FALSE(host_->OwnerSession(ctx).has_value());
}

TEST(ServerIDTest, PositiveDecimalsOnly) {
  EXPECT_EQ(ParseServerID("12"), 12);
  EXPECT_EQ(ParseServerID("+7"), 7);
  for (const char* bad : {"abc", "0", "-3", "", "1.5", "7 "}) {
    EXPECT_FALSE(ParseServerID(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace kv::host::testing
