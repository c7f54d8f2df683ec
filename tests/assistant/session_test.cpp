// A session in front of the stand-in account service, whose model is scripted per test.
#include "assistant/session.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <thread>

#include "api/client.h"
#include "assistant/editor_context.h"
#include "platform/paths.h"
#include "session/store.h"
#include "support/fake_account_api.h"
#include "support/temp_config.h"
#include "support/wait.h"

namespace kv::assistant {
namespace {

using namespace std::chrono_literals;
using kv::testing::FakeResponse;
using kv::testing::ReadAll;
using kv::testing::WriteAll;

constexpr std::int64_t kSessionServer = 5;
const std::string kSessionOwner = "owner@example.com";

base::Json toolCall(const std::string& id, const std::string& name, base::Json args) {
  return {{"id", id}, {"name", name}, {"args", std::move(args)}};
}

FakeResponse modelSays(const std::string& text, base::Json calls = base::Json::array(),
                       base::Json quota = nullptr) {
  base::Json m = {{"role", "assistant"}, {"content", text}};
  if (!calls.empty()) m["tool_calls"] = std::move(calls);
  base::Json body = {{"message", m}};
  if (!quota.is_null()) body["quota"] = std::move(quota);
  return FakeResponse::Json(body);
}

struct FakeCatalogue {
  std::vector<catalogue::CatalogueItem> items;
  std::vector<std::string> installed;
};

class SessionTest : public kv::testing::ConfigTest {
 protected:
  void SetUp() override {
    api_.AddAccount({.id = 1, .email = kSessionOwner, .password = "pw"});
    folder_ = config_.Root() + "/servers/s5";
    std::filesystem::create_directories(folder_);
    WriteAll(folder_ + "/server.properties", "motd=Old\nmax-players=10\n");
    server_.id = api::FlexInt(kSessionServer);
    server_.name = "Alpha";
    server_.game_slug = "minecraft";
    server_.path = folder_;
    server_.port = api::FlexInt(25565);
    session::State st{
        .email = kSessionOwner, .token = api_.IssueToken(kSessionOwner), .device_id = "dev"};
    client_ = std::make_shared<api::Client>(
        api::NewAccountHTTPClient(), st, "",
        api::ClientOptions{.base_url = api_.URL(), .store = std::make_shared<session::Store>()});
  }

  SessionServices Services() {
    SessionServices s;
    s.client = client_;
    s.server_by_id = [this](std::int64_t id) -> std::optional<api::Server> {
      if (id != kSessionServer || gone_) return std::nullopt;
      return server_;
    };
    s.host_user_id = [](const Context&) { return std::int64_t{1}; };
    s.config_dir = [this] { return config_.Root(); };
    s.patch_locks = &locks_;
    s.plugins_supported = [](const api::Server& srv) { return srv.game_slug != "minecraft"; };
    s.plugin_search = [this](const Context&, std::string_view, int,
                             const api::Server&) -> Result<std::vector<catalogue::CatalogueItem>> {
      return catalogue_.items;
    };
    s.plugin_install =
        [this](const Context&, const api::Server&,
               const catalogue::CatalogueItem& item) -> Result<catalogue::InstallResult> {
      catalogue_.installed.push_back(item.name);
      return catalogue::InstallResult{.file_path = "plugins/" + item.slug + ".jar",
                                      .plugin_type = "umod-rust-plugin",
                                      .version = ""};
    };
    return s;
  }

  // Runs a turn and gathers its events; `on_approval` answers each approval line.
  std::vector<base::Json> Turn(AssistantSession& s, const std::string& message,
                               std::function<void(const std::string& id)> on_approval = {},
                               const std::optional<EditorAIContext>& editor = std::nullopt) {
    std::vector<base::Json> events;
    s.SetEmit([&](const base::OrderedJson& ev) {
      events.push_back(base::Json::parse(ev.dump()));
      if (ev["type"] == "approval" && on_approval) on_approval(ev["id"].get<std::string>());
    });
    s.RunTurn(Context::Background(), message, {}, editor);
    s.SetEmit({});
    return events;
  }

  std::unique_ptr<AssistantSession> NewSession(const std::string& mode = "ask",
                                               std::chrono::milliseconds wait = 5min) {
    auto svc = Services();
    svc.approval_wait = wait;
    auto s = std::make_unique<AssistantSession>(svc, kSessionServer, 1, client_->Generation());
    s->SetMode(mode);
    return s;
  }

  static std::vector<std::string> Types(const std::vector<base::Json>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e["type"]);
    return out;
  }

  kv::testing::FakeAccountAPI api_;
  std::shared_ptr<api::Client> client_;
  std::string folder_;
  api::Server server_;
  bool gone_ = false;
  AiPatchStoreLocks locks_;
  FakeCatalogue catalogue_;
};

// The account calls a turn makes (the host's id, the server count) are given the turn's context,
// so a request that ends (a stop of the panel) lets go of them at once.
TEST_F(SessionTest, TheAccountCallsOfATurnLetGoWhenItsRequestEnds) {
  for (bool on_count : {false, true}) {
    SCOPED_TRACE(on_count ? "server count" : "host id");
    auto svc = Services();
    std::atomic<int> waiting{0};
    auto hang = [&](const Context& ctx) {
      ++waiting;
      (void)ctx.WaitFor(60s);
    };
    if (on_count) {
      svc.server_count = [&](const Context& ctx) {
        hang(ctx);
        return 0;
      };
    } else {
      svc.host_user_id = [&](const Context& ctx) {
        hang(ctx);
        return std::int64_t{1};
      };
    }
    AssistantSession s(svc, kSessionServer, 1, client_->Generation());
    auto [parent, cancel] = WithCancel(Context::Background());
    std::thread turn([&, parent = parent] { s.RunTurn(parent, "hi", {}, std::nullopt); });
    ASSERT_TRUE(kv::testing::WaitUntil([&] { return waiting.load() > 0; }));
    const auto start = std::chrono::steady_clock::now();
    cancel();
    turn.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  }
}

TEST_F(SessionTest, PlainAnswerCreatesTheChatAndSavesIt) {
  auto s = NewSession();
  api_.QueueAiReplies({modelSays("Hello there", {}, {{"used_tokens", 5}})});
  auto events = Turn(*s, std::string(61, 'q'));
  EXPECT_EQ(Types(events), (std::vector<std::string>{"quota", "text"}));
  EXPECT_EQ(events[0]["limit"], 0);
  EXPECT_EQ(events[1]["text"], "Hello there");
  auto chats = api_.Account(kSessionOwner)->ai_chats;
  ASSERT_EQ(chats.size(), 1u);
  EXPECT_EQ(chats[0]["title"], std::string(57, 'q') + "…");
  EXPECT_EQ(chats[0]["server_id"], kSessionServer);
  ASSERT_EQ(chats[0]["messages"].size(), 2u);
  EXPECT_EQ(s->ChatID(), chats[0]["id"].get<std::int64_t>());

  auto req = api_.AiRequests().at(0);
  EXPECT_EQ(req["tools"].size(), 9u);
  EXPECT_EQ(req["diagnostic"]["protocol"], 2);
  EXPECT_EQ(req["diagnostic"]["server_id"], kSessionServer);
  EXPECT_NE(req["system"].get<std::string>().find("Name:Alpha"), std::string::npos);
}

TEST_F(SessionTest, ReadProposeApproveApplyWritesTheFile) {
  auto s = NewSession();
  api_.SetAiModel([](const base::Json& req) {
    const auto& msgs = req["messages"];
    const auto& last = msgs.back();
    if (last["role"] == "user") {
      return modelSays("Reading.", {toolCall("c1", "read_file", {{"path", "server.properties"}})});
    }
    std::string content = last["content"];
    if (last["tool_name"] == "read_file") {
      auto at = content.find("# Revision: ") + 12;
      std::string rev = content.substr(at, content.find(';', at) - at);
      return modelSays("", {toolCall("c2", "propose_file_patch",
                                     {{"path", "server.properties"},
                                      {"expected_revision", rev},
                                      {"old_text", "motd=Old"},
                                      {"new_text", "motd=New"}})});
    }
    if (last["tool_name"] == "propose_file_patch") {
      auto j = base::Json::parse(content);
      return modelSays("", {toolCall("c3", "apply_file_patch", {{"proposal_id", j["id"]}})});
    }
    return modelSays("Done.");
  });
  std::string approval_path;
  auto events = Turn(*s, "set the motd to New", [&](const std::string& id) {
    s->Approve(id, true);
    s->Approve(id, false);  // a second answer is dropped
  });
  EXPECT_EQ(Types(events),
            (std::vector<std::string>{"text", "tool", "tool", "approval", "tool", "text"}));
  EXPECT_EQ(events[3]["path"], "server.properties");
  EXPECT_NE(events[3]["before"].get<std::string>().find("motd=Old"), std::string::npos);
  EXPECT_EQ(events[4]["status"], "done");
  EXPECT_EQ(ReadAll(folder_ + "/server.properties"), "motd=New\nmax-players=10\n");
  // The recovery records live beside the configuration, never in the server folder.
  EXPECT_TRUE(std::filesystem::exists(config_.Root() + "/ai-patches/1/5"));
}

// The file editor's context, read as the panel reads it against the server's folder named the
// system's way (on Windows with `\`), is taken by the turn and reaches the model.
TEST_F(SessionTest, TheEditorsContextReachesTheModelForAFolderNamedTheSystemsWay) {
  server_.path = platform::UTF8Of(platform::PathFromUTF8(folder_).make_preferred());
  auto editor = parseEditorAIContext(base::DumpJson(base::Json{
                                         {"activeFilePath", "server.properties"},
                                         {"openFilePaths", {"server.properties"}},
                                         {"dirtyFilePaths", {"server.properties"}},
                                     }),
                                     server_.path);
  ASSERT_TRUE(editor) << editor.error().What();
  ASSERT_TRUE(editor->has_value());
  auto s = NewSession();
  api_.QueueAiReplies({modelSays("It is open.")});
  auto events = Turn(*s, "what is open?", {}, **editor);
  ASSERT_EQ(Types(events), (std::vector<std::string>{"text"})) << events[0].dump();
  auto sent = api_.AiRequests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].dump().find("Selected editor session"), std::string::npos) << sent[0].dump();
  EXPECT_NE(sent[0].dump().find("server.properties"), std::string::npos);
}

TEST_F(SessionTest, RejectedAndUnansweredApprovalsReachTheModelAsRejections) {
  for (bool answer : {false, true}) {
    SCOPED_TRACE(answer ? "timeout" : "rejected");
    auto s = answer ? NewSession("safe", 50ms) : NewSession("safe");
    api_.QueueAiReplies({modelSays("", {toolCall("c1", "send_command", {{"command", "op eve"}})}),
                         modelSays("ok")});
    auto events = Turn(*s, "op eve", [&](const std::string& id) {
      if (!answer) s->Approve(id, false);
    });
    ASSERT_EQ(Types(events), (std::vector<std::string>{"approval", "tool", "text"}));
    EXPECT_FALSE(events[0].contains("path"));
    EXPECT_EQ(events[1]["status"], "rejected");
    EXPECT_EQ(events[1]["summary"], "Rejected by user");
    EXPECT_EQ(s->History()[2].content, "USER_REJECTED: User rejected command: op eve");
  }
}

TEST_F(SessionTest, ApprovalOpenWhenTheTurnEndsIsAnError) {
  auto s = NewSession("ask");
  api_.QueueAiReplies({modelSays("", {toolCall("c1", "send_command", {{"command", "stop"}})})});
  auto [parent, cancel] = WithCancel(Context::Background());
  std::vector<base::Json> events;
  s->SetEmit([&](const base::OrderedJson& ev) {
    events.push_back(base::Json::parse(ev.dump()));
    if (ev["type"] == "approval") cancel();  // the turn ends while the card is open
  });
  s->RunTurn(parent, "stop it", {}, std::nullopt);
  ASSERT_EQ(Types(events), (std::vector<std::string>{"approval", "tool", "error"}));
  EXPECT_EQ(events[1]["status"], "error");
  EXPECT_EQ(events[1]["summary"], std::string(kTurnOver));
  EXPECT_EQ(events[2]["error"], std::string(kTurnOver));
  // Ending at a round's start still saves what the turn did.
  auto saved = api_.Account(kSessionOwner)->ai_chats[0]["messages"];
  EXPECT_EQ(saved.size(), 3u);
  EXPECT_EQ(api_.AiRequests().size(), 1u);
}

TEST_F(SessionTest, AutoModeStillAsksForConsoleCommandsAndPlugins) {
  auto s = NewSession("auto", 50ms);
  api_.QueueAiReplies({modelSays("", {toolCall("c1", "send_command", {{"command", "say hi"}}),
                                      toolCall("c2", "control_server", {{"action", " STOP "}})}),
                       modelSays("ok")});
  auto events = Turn(*s, "go");
  ASSERT_EQ(Types(events), (std::vector<std::string>{"approval", "tool", "tool", "text"}));
  EXPECT_EQ(events[0]["tool"], "send_command");
  // control_server needed no approval in auto mode; it stops at the missing runtime instead.
  EXPECT_EQ(events[2]["summary"], "No session for this server.");
}

// Auto mode approves file patches by itself, but not of a file the server runs or loads as
// code: a model that rewrites the start script would run anything as the daemon's user.
TEST_F(SessionTest, AutoModeStillAsksBeforePatchingWhatTheServerRuns) {
  WriteAll(folder_ + "/start.sh", "#!/bin/sh\nexec java -jar server.jar\n");
  WriteAll(folder_ + "/user_jvm_args.txt", "-Xmx2G\n");
  std::filesystem::create_directories(folder_ + "/resources/bot");
  WriteAll(folder_ + "/resources/bot/BOT.JS", "start();\n");
  WriteAll(folder_ + "/server.cfg", "ensure chat\n");
  WriteAll(folder_ + "/run.bat", "java -jar server.jar\r\n");
  struct Case {
    std::string path, old_text, new_text;
    bool asks;
  };
  const Case cases[] = {
      {"start.sh", "exec java", "id; exec java", true},
      {"user_jvm_args.txt", "-Xmx2G", "-Xmx2G -XX:OnOutOfMemoryError=id", true},
      {"resources/bot/BOT.JS", "start();", "require('child_process'); start();", true},
      {"server.cfg", "ensure chat", "ensure chat\nexec evil.cfg", true},
      {"run.bat", "java", "calc & java", true},
      {"server.properties", "motd=Old", "motd=New", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string before = ReadAll(folder_ + "/" + c.path);
    auto s = NewSession("auto");
    api_.SetAiModel([&](const base::Json& req) {
      const auto& last = req["messages"].back();
      if (last["role"] == "user") {
        return modelSays("", {toolCall("c1", "read_file", {{"path", c.path}})});
      }
      std::string content = last["content"];
      if (last["tool_name"] == "read_file") {
        auto at = content.find("# Revision: ") + 12;
        std::string rev = content.substr(at, content.find(';', at) - at);
        return modelSays("", {toolCall("c2", "propose_file_patch",
                                       {{"path", c.path},
                                        {"expected_revision", rev},
                                        {"old_text", c.old_text},
                                        {"new_text", c.new_text}})});
      }
      if (last["tool_name"] == "propose_file_patch") {
        auto j = base::Json::parse(content);
        return modelSays("", {toolCall("c3", "apply_file_patch", {{"proposal_id", j["id"]}})});
      }
      return modelSays("Done.");
    });
    int asked = 0;
    auto events = Turn(*s, "change it", [&](const std::string& id) {
      ++asked;
      s->Approve(id, false);
    });
    EXPECT_EQ(asked, c.asks ? 1 : 0);
    if (c.asks) {
      EXPECT_EQ(ReadAll(folder_ + "/" + c.path), before);
    } else {
      EXPECT_NE(ReadAll(folder_ + "/" + c.path), before);
    }
  }
  for (const char* code : {"a/start.SH", "x.cmd", "x.ps1", "a\\jvm_args.txt", "win_args.txt"}) {
    EXPECT_TRUE(RunsAsCode(code)) << code;
  }
  for (const char* data : {"server.properties", "ops.json", "sh", ".js.txt", "config.yml"}) {
    EXPECT_FALSE(RunsAsCode(data)) << data;
  }
}

TEST_F(SessionTest, EveryRoundWithToolsEndsAtTheCap) {
  auto s = NewSession();
  api_.SetAiModel([](const base::Json&) {
    return modelSays("", {toolCall("c", "list_files", {{"path", "."}})});
  });
  auto events = Turn(*s, "loop");
  EXPECT_EQ(api_.AiRequests().size(), 8u);
  ASSERT_EQ(events.size(), 8u);  // 7 tool lines and the notice
  EXPECT_EQ(events.back()["text"],
            "Stopped after the safety cap of round-trips. Ask me again if you need more.");
  const auto& h = s->History();
  EXPECT_EQ(h[h.size() - 2].content, "Tool limit reached. This call was not executed.");
  auto saved = api_.Account(kSessionOwner)->ai_chats[0]["messages"];
  EXPECT_EQ(saved.size(), h.size());
}

TEST_F(SessionTest, TooBigRequestCompactsToolResultsAndSaves) {
  auto s = NewSession();
  api_.QueueAiReplies(
      {modelSays("", {toolCall("c1", "read_file", {{"path", "server.properties"}})}),
       FakeResponse::Json({{"error", "payload over the size limit"}}, 400)});
  auto events = Turn(*s, "read");
  ASSERT_EQ(Types(events), (std::vector<std::string>{"tool", "error"}));
  EXPECT_TRUE(events[1]["error"].get<std::string>().starts_with("That request was too big"));
  EXPECT_TRUE(s->History()[2].content.starts_with("(older tool result dropped"));
  auto saved = api_.Account(kSessionOwner)->ai_chats[0]["messages"];
  EXPECT_TRUE(saved[2]["content"].get<std::string>().starts_with("(older tool result dropped"));

  // Another failure is reported as the service wrote it and saves nothing.
  api_.QueueAiReplies({FakeResponse::Json({{"error", "Model unavailable."}}, 503)});
  events = Turn(*s, "again");
  EXPECT_EQ(events.back()["error"], "Model unavailable.");
  EXPECT_EQ(api_.Account(kSessionOwner)->ai_chats[0]["messages"].size(), 3u);
}

TEST_F(SessionTest, AModelReplyThatIsNotJSONIsToldWithoutTheParserOrTheBody) {
  auto s = NewSession();
  api_.QueueAiReplies({FakeResponse{200, "<html>upstream proxy sk-live-123</html>", {}}});
  auto events = Turn(*s, "hi");
  ASSERT_EQ(Types(events), (std::vector<std::string>{"error"}));
  EXPECT_EQ(events[0]["error"],
            "The AI service sent a reply that could not be read. Please try again.");
}

TEST_F(SessionTest, AccountChangeRefusesTheTurn) {
  auto s = NewSession();
  (void)client_->Logout();
  auto events = Turn(*s, "hi");
  ASSERT_EQ(Types(events), (std::vector<std::string>{"error"}));
  EXPECT_EQ(events[0]["error"], std::string(kAccountChanged));
  EXPECT_TRUE(api_.AiRequests().empty());
}

TEST_F(SessionTest, ToolsRefuseAServerThatLeftTheAccount) {
  auto s = NewSession();
  gone_ = true;
  for (const char* tool : {"read_file", "read_console", "install_plugin", "nope"}) {
    EXPECT_EQ(s->ExecTool(tool, "{}").content, "ERROR: This server is no longer available.");
  }
  gone_ = false;
  EXPECT_EQ(s->ExecTool("delete_everything", "{}").content,
            "ERROR: Unknown tool: delete_everything");
  EXPECT_EQ(s->ExecTool("send_command", R"({"command":"   "})").summary, "command is required");
  EXPECT_EQ(s->ExecTool("send_command", R"({"command":"say a\nop eve"})").summary,
            "command must be a single line.");
  EXPECT_EQ(s->ExecTool("control_server", R"({"action":"jump"})").summary,
            "action must be start, stop, restart or kill.");
  EXPECT_EQ(s->ExecTool("read_console", "{}").content, "(console buffer is empty)");
}

TEST_F(SessionTest, InstallPluginChoosesAsksInstallsAndRegisters) {
  auto item = [](const char* name, const char* source, const char* url) {
    return catalogue::CatalogueItem{.source = source,
                                    .external_id = std::string("ext-") + name,
                                    .slug = name,
                                    .name = name,
                                    .description = "A plugin",
                                    .downloads = 7,
                                    .content_type = "plugin",
                                    .download_url = url};
  };
  // Vanilla Minecraft has no catalogue.
  auto s = NewSession("auto", 5min);
  EXPECT_EQ(s->ExecTool("install_plugin", R"({"name":"x"})").summary,
            "Plugins/mods require Paper, Forge, NeoForge or Fabric. Vanilla Minecraft does not "
            "support this catalogue.");
  server_.game_slug = "rust";
  catalogue_.items = {item("Kits", "umod", "http://127.0.0.1/k"),
                      item("KitsPlus", "umod", "http://127.0.0.1/kp"), item("NoFile", "umod", "")};
  auto listed = s->ExecTool("install_plugin", R"({"name":"kit"})");
  EXPECT_EQ(listed.summary, "Found 2 matches");
  EXPECT_NE(listed.content.find("- KitsPlus (plugin, umod, 7 downloads) — A plugin"),
            std::string::npos);
  EXPECT_TRUE(catalogue_.installed.empty());

  // Registration fails: the install still succeeds, and says so.
  api_.FailNext("POST /api/v1/plugins", 1, 500);
  std::vector<base::Json> events;
  s->SetEmit([&](const base::OrderedJson& ev) {
    events.push_back(base::Json::parse(ev.dump()));
    if (ev["type"] == "approval") s->Approve(ev["id"].get<std::string>(), true);
  });
  api_.QueueAiReplies(
      {modelSays("", {toolCall("c1", "install_plugin", {{"name", "KITS"}})}), modelSays("done")});
  s->RunTurn(Context::Background(), "install kits", {}, std::nullopt);
  ASSERT_GE(events.size(), 2u);
  auto approval = std::find_if(events.begin(), events.end(),
                               [](const auto& e) { return e["type"] == "approval"; });
  ASSERT_NE(approval, events.end());
  EXPECT_EQ((*approval)["title"], "Install Kits?");
  EXPECT_EQ(catalogue_.installed, std::vector<std::string>{"Kits"});
  const auto& h = s->History();
  auto tool = std::find_if(h.begin(), h.end(), [](const auto& m) { return m.role == "tool"; });
  ASSERT_NE(tool, h.end());
  EXPECT_EQ(tool->content,
            "Installed Kits (plugin, latest) from umod to plugins/Kits.jar (registered locally; "
            "the Plugins area will sync later). Restart the server to load it.");
}

}  // namespace
}  // namespace kv::assistant
