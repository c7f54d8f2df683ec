/*
 * Drives the panel's sharing routes for server 11 over HTTP and checks the outcome against the
 * shares held by api_. Changes go in through a signed-in browser, and ShareOf then reads api_
 * directly, so a test sees what was stored and not just what the panel replied. The tests cover
 * who may call the routes, how JSON fields become permission numbers, that an update replaces the
 * whole set, and how a share changes what the stranger's open session may do.
 */
#include <gtest/gtest.h>

#include "webpanel/panel_fixture.h"

namespace kv::webpanel::testing {
namespace {

class SharingTest : public PanelTest {
 protected:
  static std::string Body(const base::Json& j) { return base::DumpJson(j); }
  // Returns a copy of the first share with this email, or JSON null if there is none. The copy
  // does not follow later changes, so tests call it again after each add, update or remove.
  base::Json ShareOf(const std::string& email) {
    for (const auto& s : api_.Shares(11)) {
      if (s["email"] == email) return s;
    }
    return nullptr;
  }
};

TEST_F(SharingTest, OnlyTheOwnerSeesOrChangesShares) {
  // Even a share with every permission gives no say over sharing.
  api_.SetShares(11, base::Json::array({Share(kFriendID, {1, 1, 1, 1, 1, 1, 1})}));
  Browser f = Friend();
  Browser stranger = SignedIn(kStranger, "stranger-pw");
  const std::pair<const char*, const char*> routes[] = {
      {"GET", "/api/server/11/users"},
      {"POST", "/api/server/11/users/add"},
      {"POST", "/api/server/11/users/update"},
      {"POST", "/api/server/11/users/remove"},
  };
  // One body carries the fields of add, update and remove together, so a refusal on these routes
  // cannot be put down to a missing field.
  const std::string body = Body({{"email", kStranger}, {"shareId", 502}, {"power", true}});
  for (auto [method, path] : routes) {
    auto r = f.Call(method, path, body);
    EXPECT_EQ(r.status, 403) << path;
    EXPECT_EQ(r.Error(), "Owner only.") << path;
    EXPECT_EQ(stranger.Call(method, path, body).status, 403) << path;
    EXPECT_EQ(NewBrowser().Call(method, path, body).status, 401) << path;
  }
  // The one share set up at the start is still the only one: none of the refused calls got
  // through.
  EXPECT_EQ(api_.Shares(11).size(), 1u);
  EXPECT_EQ(ShareOf(kStranger), nullptr);
}

TEST_F(SharingTest, OnlyJsonTrueGrantsAPermission) {
  Browser owner = Owner();
  // The blanks around the address must be trimmed, since ShareOf below looks for the exact
  // kStranger.
  auto r = owner.Post("/api/server/11/users/add", Body({{"email", "  " + kStranger + " "},
                                                        {"power", 1},
                                                        {"command", "true"},
                                                        {"files", true},
                                                        {"schedules", nullptr}}));
  ASSERT_EQ(r.status, 200) << r.body;
  auto share = ShareOf(kStranger);
  ASSERT_TRUE(share.is_object());
  // The number 1, the string "true" and null are all stored as 0; the JSON literal true alone
  // becomes 1.
  EXPECT_EQ(share["can_power_actions"], 0);
  EXPECT_EQ(share["can_send_commands"], 0);
  EXPECT_EQ(share["can_file_access"], 1);
  EXPECT_EQ(share["can_schedules"], 0);

  auto list = owner.Get("/api/server/11/users");
  ASSERT_EQ(list.status, 200) << list.body;
  base::Json mine;
  const base::Json users = list.Json()["users"];
  for (const auto& u : users) {
    if (u["email"] == kStranger) mine = u;
  }
  EXPECT_EQ(mine["shareId"], share["share_id"]);
  EXPECT_EQ(mine["files"], true);
  EXPECT_EQ(mine["power"], false);
  // The exact count makes a field added to or dropped from the listing fail here.
  EXPECT_EQ(mine.size(), 9u);

  // A blank address, a number in its place and a body that is not JSON get the same answer. A
  // well-formed but unknown address passes this check and fails later with another message.
  for (const auto& bad : {Body({{"email", "   "}}), Body({{"email", 42}}), std::string("nope")}) {
    r = owner.Post("/api/server/11/users/add", bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.Error(), "Email is required.") << bad;
  }
  r = owner.Post("/api/server/11/users/add", Body({{"email", "nobody@example.com"}}));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.Error(), "User not found.");
}

TEST_F(SharingTest, UpdateSendsAllSevenAndRemoveEndsTheShare) {
  Browser owner = Owner();
  ASSERT_EQ(owner
                .Post("/api/server/11/users/add",
                      Body({{"email", kStranger}, {"power", true}, {"schedules", true}}))
                .status,
            200);
  // Update and remove address a share by its id, not by email, so the id is read back after the
  // add.
  auto id = ShareOf(kStranger)["share_id"];
  auto r = owner.Post("/api/server/11/users/update", Body({{"shareId", id}, {"files", true}}));
  ASSERT_EQ(r.status, 200) << r.body;
  auto share = ShareOf(kStranger);
  // The update named files alone. Power and schedules, granted by the add, fall to 0 because a
  // field left out counts as false, not as unchanged.
  EXPECT_EQ(share["can_power_actions"], 0);
  EXPECT_EQ(share["can_schedules"], 0);
  EXPECT_EQ(share["can_file_access"], 1);

  // Without a share id the account is asked about share 0, and its answer is the reply.
  r = owner.Post("/api/server/11/users/remove", "{}");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.Error(), "Share not found.");
  // A fractional id is taken as the whole number below it: 502.5 would remove share 502.
  r = owner.Post("/api/server/11/users/remove", Body({{"shareId", id.get<double>() + 0.5}}));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(ShareOf(kStranger), nullptr);
}

TEST_F(SharingTest, TheSharesPermissionsDecideWhatTheUserMayDo) {
  Browser owner = Owner();
  Browser stranger = SignedIn(kStranger, "stranger-pw");
  EXPECT_EQ(stranger.Get("/api/server/11/schedules").status, 403);

  ASSERT_EQ(
      owner.Post("/api/server/11/users/add", Body({{"email", kStranger}, {"schedules", true}}))
          .status,
      200);
  // The stranger's session from before the share is used on purpose: the new permission applies
  // without another sign-in.
  auto list = stranger.Get("/api/server/11/schedules");
  EXPECT_EQ(list.status, 200) << list.body;
  auto power = stranger.Post("/api/server/11/power", Body({{"action", "start"}}));
  EXPECT_EQ(power.status, 403);
  EXPECT_EQ(power.Error(), "No power permission.");

  auto id = ShareOf(kStranger)["share_id"];
  ASSERT_EQ(
      owner.Post("/api/server/11/users/update", Body({{"shareId", id}, {"power", true}})).status,
      200);
  // Granting power alone took schedules away again. The message shows that the share still exists
  // but lacks this permission.
  EXPECT_EQ(stranger.Get("/api/server/11/schedules").Error(), "No schedule permission.");

  ASSERT_EQ(owner.Post("/api/server/11/users/remove", Body({{"shareId", id}})).status, 200);
  EXPECT_EQ(stranger.Get("/api/server/11/schedules").status, 403);
}

}  // namespace
}  // namespace kv::webpanel::testing
