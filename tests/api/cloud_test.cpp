#include "api/cloud.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <system_error>

#include "api/client.h"
#include "platform/file_modes.h"
#include "support/fake_account_api.h"
#include "support/fake_http_server.h"
#include "support/temp_config.h"

namespace kv::api {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kv::testing::FakeAccountAPI;
using kv::testing::FakeHttpServer;
using kv::testing::FakeResponse;

// A signed-in client against a fake that records every request and answers {} to each.
class CloudEndpointTest : public kv::testing::ConfigTest {
 protected:
  void SetUp() override {
    api_.AddAccount({.id = 7, .email = "alice@example.com", .password = "pw"});
    api_.AcceptAll();
    const session::Store store;
    auto st = store.Load();
    ASSERT_TRUE(st);
    st->email = "alice@example.com";
    st->token = api_.IssueToken("alice@example.com");
    ASSERT_TRUE(store.Save(*st));
    client_ = std::make_unique<Client>(
        NewAccountHTTPClient(), *st, "pw",
        ClientOptions{.base_url = api_.URL(), .store = std::make_shared<session::Store>()});
    api_.Http().ClearRequests();
  }

  FakeAccountAPI api_;
  std::unique_ptr<Client> client_;
  Context ctx_ = Context::Background();
};

template <class T>
bool cloudOk(const Result<T>& r) {
  if (!r) ADD_FAILURE() << r.error().What();
  return r && r->OK();
}

TEST_F(CloudEndpointTest, EveryWrapperSendsItsMethodPathAndBody) {
  Client& c = *client_;
  const std::vector<AiMessage> history = {
      {.role = "user", .content = "hi"},
      {.role = "assistant",
       .tool_calls = {{.id = "c1", .name = "read_file", .args = {{"path", "server.properties"}}}}},
      {.role = "tool", .content = "motd=x", .tool_call_id = "c1", .tool_name = "read_file"}};
  const base::Json history_json = base::Json::array(
      {{{"role", "user"}, {"content", "hi"}},
       {{"role", "assistant"},
        {"tool_calls",
         base::Json::array(
             {{{"id", "c1"}, {"name", "read_file"}, {"args", {{"path", "server.properties"}}}}})}},
       {{"role", "tool"},
        {"content", "motd=x"},
        {"tool_call_id", "c1"},
        {"tool_name", "read_file"}}});
  const AiDiagnosticContext diag{.editor_context = true,
                                 .chat_id = 4,
                                 .server_id = 12,
                                 .turn_id = "t",
                                 .request_id = "r",
                                 .protocol = 2};
  const base::Json diag_json = {
      {"chat_id", 4}, {"server_id", 12}, {"turn_id", "t"}, {"request_id", "r"}, {"protocol", 2}};

  struct Case {
    const char* name;
    std::function<bool()> call;
    const char* method;
    std::string target;
    std::optional<base::Json> body;  // nullopt: no body at all
  };
  const std::vector<Case> cases = {
      {"AiChat bare", [&] { return cloudOk(c.AiChat(ctx_, "be brief", {}, std::nullopt, {}, {})); },
       "POST", "/api/v1/ai/chat",
       base::Json{{"system", "be brief"},
                  {"messages", base::Json::array()},
                  {"tools", base::Json::array()}}},
      {"AiChat full",
       [&] {
         return cloudOk(c.AiChat(ctx_, "sys", history, diag, {{{"name", "read_file"}}},
                                 {{.mime_type = "image/png", .data_base64 = "iVBO"}}));
       },
       "POST", "/api/v1/ai/chat",
       base::Json{
           {"system", "sys"},
           {"messages", history_json},
           {"tools", base::Json::array({{{"name", "read_file"}}})},
           {"diagnostic", diag_json},
           {"editor_context", true},
           {"images", base::Json::array({{{"mime_type", "image/png"}, {"data_base64", "iVBO"}}})}}},
      {"AiChat diagnostic outside the editor",
       [&] {
         auto d = diag;
         d.editor_context = false;
         return cloudOk(c.AiChat(ctx_, "sys", {}, d, {}, {}));
       },
       "POST", "/api/v1/ai/chat",
       base::Json{{"system", "sys"},
                  {"messages", base::Json::array()},
                  {"tools", base::Json::array()},
                  {"diagnostic", diag_json}}},
      {"AiQuota", [&] { return cloudOk(c.AiQuota(ctx_)); }, "GET", "/api/v1/ai/quota",
       std::nullopt},
      {"AiListChats", [&] { return cloudOk(c.AiListChats(ctx_, 0)); }, "GET",
       "/api/v1/ai/chats?server_id=0", std::nullopt},
      {"AiCreateChat", [&] { return cloudOk(c.AiCreateChat(ctx_, 12, "Lag")); }, "POST",
       "/api/v1/ai/chats", base::Json{{"server_id", 12}, {"title", "Lag"}}},
      {"AiGetChat", [&] { return cloudOk(c.AiGetChat(ctx_, 4)); }, "GET",
       "/api/v1/ai/chat-detail?id=4", std::nullopt},
      {"AiSaveChat titled", [&] { return cloudOk(c.AiSaveChat(ctx_, 4, history, "Lag")); }, "PUT",
       "/api/v1/ai/chats", base::Json{{"id", 4}, {"messages", history_json}, {"title", "Lag"}}},
      {"AiSaveChat untitled", [&] { return cloudOk(c.AiSaveChat(ctx_, 4, {}, "")); }, "PUT",
       "/api/v1/ai/chats", base::Json{{"id", 4}, {"messages", base::Json::array()}}},
      {"GetAuditLogs", [&] { return cloudOk(c.GetAuditLogs(ctx_, 5, 0, 50)); }, "GET",
       "/api/v1/audit?limit=50&server_id=5", std::nullopt},
      {"GetAuditLogs all", [&] { return cloudOk(c.GetAuditLogs(ctx_, 5, 2, 50)); }, "GET",
       "/api/v1/audit?limit=50&page=2&server_id=5", std::nullopt},
      {"GetAuditLogs none", [&] { return cloudOk(c.GetAuditLogs(ctx_, 0, 0, 0)); }, "GET",
       "/api/v1/audit", std::nullopt},
      {"GetAuditPreview", [&] { return cloudOk(c.GetAuditPreview(ctx_, 0)); }, "GET",
       "/api/v1/audit?preview=1&server_id=0", std::nullopt},
      {"GetBackupQuota", [&] { return cloudOk(c.GetBackupQuota(ctx_)); }, "GET",
       "/api/v1/backups/quota", std::nullopt},
      {"GetBackupFiles all", [&] { return cloudOk(c.GetBackupFiles(ctx_, 0)); }, "GET",
       "/api/v1/backups/files", std::nullopt},
      {"GetBackupFiles one", [&] { return cloudOk(c.GetBackupFiles(ctx_, 12)); }, "GET",
       "/api/v1/backups/files?server_id=12", std::nullopt},
      {"BeginBackupUpload bare", [&] { return cloudOk(c.BeginBackupUpload(ctx_, 1024, 0, "")); },
       "POST", "/api/v1/backups/uploads",
       base::Json{{"size_bytes", 1024}, {"backup_type", "manual"}}},
      {"BeginBackupUpload named",
       [&] { return cloudOk(c.BeginBackupUpload(ctx_, 1024, 12, "lobby.zip")); }, "POST",
       "/api/v1/backups/uploads",
       base::Json{{"size_bytes", 1024},
                  {"backup_type", "manual"},
                  {"server_id", 12},
                  {"file_name", "lobby.zip"},
                  {"mime_type", "application/zip"}}},
      {"CompleteBackupUpload", [&] { return cloudOk(c.CompleteBackupUpload(ctx_, 9)); }, "POST",
       "/api/v1/backups/uploads/9/complete", base::Json::object()},
      {"RestoreBackup", [&] { return cloudOk(c.RestoreBackup(ctx_, 9)); }, "POST",
       "/api/v1/backups/files/9/restore", base::Json::object()},
      {"DeleteBackup", [&] { return cloudOk(c.DeleteBackup(ctx_, 9)); }, "DELETE",
       "/api/v1/backups/files/9", std::nullopt},
      {"GetBackupDownload", [&] { return cloudOk(c.GetBackupDownload(ctx_, 9)); }, "GET",
       "/api/v1/backups/files/9/download", std::nullopt},
  };

  api_.SetBackupStorage("http://127.0.0.1:9/storage");  // uploads are offered only with one
  // The fake's own saved chats are not chat 4: its answers are given here.
  api_.FailNext("GET /api/v1/ai/chat-detail", 1, 200, R"({"id":4,"title":"Lag","messages":[]})");
  api_.FailNext("PUT /api/v1/ai/chats", 2, 200, R"({"ok":true})");
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_TRUE(tc.call());
    auto reqs = api_.Requests();
    api_.Http().ClearRequests();
    ASSERT_EQ(reqs.size(), 1u);
    const auto& req = reqs.back();
    EXPECT_EQ(req.method, tc.method);
    EXPECT_EQ(req.target, tc.target);
    EXPECT_FALSE(req.Header("Authorization").empty());
    if (!tc.body) {
      EXPECT_EQ(req.body, "");
      continue;
    }
    auto got = base::ParseJson(req.body);
    ASSERT_TRUE(got) << req.body;
    EXPECT_EQ(*got, *tc.body) << req.body;
  }
}

TEST_F(CloudEndpointTest, RepliesDecodeIntoTheirRecords) {
  api_.Http().Route("GET /api/v1/ai/quota",
                    FakeResponse::Json({{"byok", false},
                                        {"ai_enabled", true},
                                        {"used_tokens", 1200},
                                        {"limit_tokens", 50000},
                                        {"resets_at_utc", "2026-12-21T00:00:00Z"}}));
  auto quota = client_->AiQuota(ctx_);
  ASSERT_TRUE(cloudOk(quota));
  EXPECT_TRUE(quota->ai_enabled);
  EXPECT_EQ(quota->used_tokens, 1200);
  EXPECT_EQ(quota->limit_tokens, 50000);
  EXPECT_EQ(quota->base_weekly_limit, std::nullopt);
  EXPECT_EQ(quota->resets_at_utc, "2026-12-21T00:00:00Z");

  // The new chat's id is the record's own, sent as a quoted number.
  api_.Http().Route("POST /api/v1/ai/chats", FakeResponse::Json({{"id", "31"}}, 201));
  auto created = client_->AiCreateChat(ctx_, 12, "Lag");
  ASSERT_TRUE(cloudOk(created));
  EXPECT_EQ(created->id.Int(), 31);

  api_.Http().Route(
      "POST /api/v1/ai/chat",
      FakeResponse::Json(
          {{"message",
            {{"role", "assistant"},
             {"tool_calls",
              base::Json::array({{{"id", "c9"}, {"name", "restart"}, {"args", {{"in", 5}}}}})}}},
           {"quota", {{"used_tokens", 1300}}}}));
  auto turn = client_->AiChat(ctx_, "s", {}, std::nullopt, {}, {});
  ASSERT_TRUE(cloudOk(turn));
  ASSERT_TRUE(turn->message);
  ASSERT_EQ(turn->message->tool_calls.size(), 1u);
  EXPECT_EQ(turn->message->tool_calls[0].args, (base::Json{{"in", 5}}));
  EXPECT_EQ(turn->quota->used_tokens, 1300);

  api_.Http().Route(
      "POST /api/v1/backups/uploads",
      FakeResponse::Json({{"file_id", 77},
                          {"upload_url", "https://storage.example/put"},
                          {"method", "PUT"},
                          {"headers", {{"x-amz-acl", "private"}}},
                          {"quota", {{"quota_gb", 2}, {"used_bytes", "536870912"}}}}));
  auto slot = client_->BeginBackupUpload(ctx_, 10, 12, "a.zip");
  ASSERT_TRUE(cloudOk(slot));
  EXPECT_EQ(slot->file_id.Int(), 77);
  EXPECT_EQ(slot->headers, (std::map<std::string, std::string>{{"x-amz-acl", "private"}}));
  ASSERT_TRUE(slot->quota);
  EXPECT_EQ(slot->quota->TotalBytes(), 2147483648);

  api_.Http().Route(
      "GET /api/v1/audit",
      FakeResponse::Json({{"logs", base::Json::array({{{"id", 1},
                                                       {"server_id", nullptr},
                                                       {"action", "server.start"},
                                                       {"meta", {{"by", "panel"}}}},
                                                      {{"id", 2}, {"server_id", 12}}})},
                          {"total", 2},
                          {"page", 1},
                          {"limit", 50}}));
  auto logs = client_->GetAuditLogs(ctx_, 0, 0, 0);
  ASSERT_TRUE(cloudOk(logs));
  ASSERT_EQ(logs->logs.size(), 2u);
  EXPECT_EQ(logs->logs[0].server_id, std::nullopt);
  EXPECT_EQ(logs->logs[0].meta, (base::Json{{"by", "panel"}}));
  EXPECT_EQ(logs->logs[1].server_id, 12);
  EXPECT_EQ(logs->total, 2);

  // A refusal is a reply with the service's sentence.
  api_.FailNext("DELETE /api/v1/backups/files/9", 1, 403,
                R"({"error":"Backups are read-only on your plan."})");
  auto refused = client_->DeleteBackup(ctx_, 9);
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->OK());
  EXPECT_EQ(refused->ErrText(), "Backups are read-only on your plan.");
}

TEST(BackupQuotaTest, TotalAndPercentFallBackOnTheOtherFields) {
  struct Case {
    BackupQuota quota;
    std::int64_t total;
    double percent;
  };
  const Case cases[] = {
      {{.quota_gb = 2, .used_bytes = 536870912}, 2147483648, 25},
      {{.quota_gb = 2, .quota_bytes = 1000, .used_bytes = 100}, 1000, 10},
      {{.quota_gb = 2, .quota_bytes = 1000, .used_bytes = 100, .used_percent = 40}, 1000, 40},
      {{.quota_gb = 0.5}, 536870912, 0},
      {{.used_bytes = 100}, 0, 0},  // nothing configured: no division by zero
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.quota.TotalBytes(), c.total);
    EXPECT_DOUBLE_EQ(c.quota.Percent(), c.percent);
  }
}

// ---- Storage transfers ------------------------------------------------------------------

class TransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A folder no other run has: test programs started in the same millisecond share their
    // random seed, and one run's clean-up then took the other's files.
    std::random_device random;
    for (int attempt = 0; dir_.empty(); ++attempt) {
      ASSERT_LT(attempt, 100) << "no fresh temporary folder";
      auto dir = fs::temp_directory_path() /
                 ("kv-cloud-" + std::to_string(random()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
      std::error_code ec;
      if (fs::create_directory(dir, ec)) dir_ = dir;
    }
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  // The files of the folder, by name.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path dir_;
  Context ctx_ = Context::Background();
  FakeHttpServer srv_;
};

TEST_F(TransferTest, UploadStreamsTheFileWithTheSlotsHeadersOnly) {
  // Larger than one read of the transfer, so the body is sent in many pieces.
  std::string bytes;
  for (int i = 0; bytes.size() < 3 * 1024 * 1024; ++i) bytes += std::to_string(i) + ",";
  kv::testing::WriteAll(path("b.zip"), bytes);
  srv_.Route("/put", FakeResponse{200, "", {}});
  auto st = UploadToPresignedURL(ctx_, srv_.URL() + "/put?sig=abc", "",
                                 {{"x-amz-meta-server", "12"}, {"content-TYPE", "application/zip"}},
                                 path("b.zip"));
  ASSERT_TRUE(st) << st.error().What();
  auto reqs = srv_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "PUT");
  EXPECT_EQ(reqs[0].target, "/put?sig=abc");
  EXPECT_TRUE(reqs[0].body == bytes) << reqs[0].body.size();
  EXPECT_EQ(reqs[0].Header("Content-Length"), std::to_string(bytes.size()));
  EXPECT_EQ(reqs[0].Header("X-Amz-Meta-Server"), "12");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/zip");
  EXPECT_EQ(reqs[0].Header("Authorization"), "");
  EXPECT_EQ(reqs[0].Header("User-Agent"), "");
}

TEST_F(TransferTest, UploadFailuresSayWhatWentWrong) {
  kv::testing::WriteAll(path("b.zip"), "zip bytes");
  const std::string base = srv_.URL();
  srv_.Route("/moved", [base](net::Request&) {
    FakeResponse r{307, "", {}};
    r.headers.emplace("Location", base + "/put");
    return r;
  });
  srv_.Route("/denied", FakeResponse{403, std::string(100'000, 'x'), {}});
  srv_.Route("/put", FakeResponse{200, "", {}});

  struct Case {
    const char* name;
    std::string url;
    std::string file;
    std::string want;
  };
  const Case cases[] = {
      {"redirect", base + "/moved", path("b.zip"), "cloud storage rejected the backup upload"},
      {"refusal with a long body", base + "/denied", path("b.zip"),
       "cloud storage rejected the backup upload"},
      {"missing file", base + "/put", path("none.zip"), "open " + path("none.zip")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = UploadToPresignedURL(ctx_, c.url, "PUT", {}, c.file);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().What().starts_with(c.want)) << st.error().What();
  }
  EXPECT_EQ(srv_.Count("/put"), 0);  // the redirect was not followed
}

TEST_F(TransferTest, UploadToNothingListeningIsUnreachable) {
  kv::testing::WriteAll(path("b.zip"), "zip bytes");
  const std::string url = kv::testing::ClosedURL() + "/put";
  auto st = UploadToPresignedURL(ctx_, url, "PUT", {}, path("b.zip"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "couldn't reach cloud storage to upload the backup");
}

TEST_F(TransferTest, UploadThatStallsIsAbandoned) {
  kv::testing::WriteAll(path("b.zip"), "zip bytes");
  srv_.Route("/put", [](net::Request&, net::ResponseWriter& w) { w.Ctx().WaitFor(20s); });
  auto st = UploadToPresignedURL(ctx_, srv_.URL() + "/put", "PUT", {}, path("b.zip"),
                                 {.stall_timeout = 300ms});
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), net::ErrTimeout)) << st.error().What();
}

TEST_F(TransferTest, DownloadWritesAnOwnerOnlyFileFollowingRedirects) {
  const std::string base = srv_.URL();
  const std::string bytes = std::string(600'000, 'b') + "end";
  srv_.Route("/moved", [base](net::Request&) {
    FakeResponse r{302, "", {}};
    r.headers.emplace("Location", base + "/object");
    return r;
  });
  srv_.Route("/object", FakeResponse{200, bytes, {}});
  kv::testing::WriteAll(path("restore.zip"), "older");
  EXPECT_TRUE(kv::platform::SetMode(path("restore.zip"), kv::platform::kSharedFileMode));
  auto st = DownloadURLToFile(ctx_, base + "/moved", path("restore.zip"));
  ASSERT_TRUE(st) << st.error().What();
  EXPECT_TRUE(kv::testing::ReadAll(path("restore.zip")) == bytes);
  if (kv::testing::kFileModes) {
    EXPECT_EQ(fs::status(path("restore.zip")).permissions() & fs::perms::all, fs::perms(0600));
  }
  EXPECT_EQ(names(), std::vector<std::string>{"restore.zip"});
}

TEST_F(TransferTest, FailedDownloadsLeaveNoFileOfTheirOwn) {
  const std::string base = srv_.URL();
  kv::testing::WriteAll(path("secret"), "not to be fetched");
  srv_.Route("/denied", FakeResponse{403, "AccessDenied", {}});
  srv_.Route("/to-file", [p = path("secret")](net::Request&) {
    FakeResponse r{302, "", {}};
    r.headers.emplace("Location", "file://" + p);
    return r;
  });
  srv_.Route("/cut", [](net::Request&, net::ResponseWriter& w) {
    w.SetHeader("Content-Length", "100000");
    w.WriteHeader(200);
    w.Write(std::string(1000, 'p'));
    w.Flush();
  });
  srv_.Route("/stall", [](net::Request&, net::ResponseWriter& w) {
    w.SetHeader("Content-Length", "100000");
    w.WriteHeader(200);
    w.Write(std::string(1000, 'p'));
    w.Flush();
    w.Ctx().WaitFor(20s);
  });

  struct Case {
    const char* name;
    std::string url;
    std::function<bool(const Error&)> want;
  };
  auto text = [](std::string t) { return [t](const Error& e) { return e.What() == t; }; };
  const Case cases[] = {
      {"refused", base + "/denied", text("couldn't download the backup from cloud storage")},
      {"redirect to a local file", base + "/to-file",
       [](const Error& e) { return !e.What().empty(); }},
      {"cut body", base + "/cut",
       [](const Error& e) { return e.What().find("cloud storage") == std::string::npos; }},
      {"stalled body", base + "/stall", [](const Error& e) { return Is(e, net::ErrTimeout); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(path("restore.zip"));
    auto st = DownloadURLToFile(ctx_, c.url, path("restore.zip"), {.stall_timeout = 500ms});
    ASSERT_FALSE(st);
    EXPECT_TRUE(c.want(st.error())) << st.error().What();
    EXPECT_EQ(names(), std::vector<std::string>{"secret"});
  }

  // An earlier file of that name is left as it was.
  kv::testing::WriteAll(path("restore.zip"), "older");
  ASSERT_FALSE(DownloadURLToFile(ctx_, base + "/cut", path("restore.zip")));
  EXPECT_EQ(kv::testing::ReadAll(path("restore.zip")), "older");
}

TEST_F(TransferTest, DownloadNeverWritesThroughAPlantedLink) {
  if (!kv::testing::CanMakeSymlinks()) GTEST_SKIP() << "this system plants no symbolic links";
  kv::testing::WriteAll(path("victim"), "keep");
  fs::create_symlink(path("victim"), path("restore.zip.tmp"));
  srv_.Route("/object", FakeResponse{200, "backup", {}});
  auto st = DownloadURLToFile(ctx_, srv_.URL() + "/object", path("restore.zip"));
  ASSERT_TRUE(st) << st.error().What();
  EXPECT_EQ(kv::testing::ReadAll(path("victim")), "keep");
  EXPECT_EQ(kv::testing::ReadAll(path("restore.zip")), "backup");
}

}  // namespace
}  // namespace kv::api
