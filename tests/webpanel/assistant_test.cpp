// The assistant's routes on a real panel, read as a stream of lines; the stand-in account
// service scripts the model.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <filesystem>
#include <thread>

#include "support/temp_config.h"
#include "webpanel/panel_fixture.h"

namespace kv::webpanel::testing {
namespace {

using kv::testing::FakeResponse;
using kv::testing::ReadAll;
using kv::testing::WriteAll;
using tcp = boost::asio::ip::tcp;

// One chat request whose reply is read line by line as it arrives.
class EventStream {
 public:
  EventStream(int port, const std::string& cookie, const std::string& body) {
    boost::system::error_code ec;
    sock_.connect(
        tcp::endpoint(boost::asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(port)),
        ec);
    EXPECT_FALSE(ec) << ec.message();
    std::string req =
        "POST /api/server/11/ai/chat HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
        "\r\nCookie: " + std::string(kSessionCookie) + "=" + cookie +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\nConnection: close\r\n\r\n" + body;
    boost::asio::write(sock_, boost::asio::buffer(req), ec);
    EXPECT_FALSE(ec) << ec.message();
  }

  // The head of the reply, once it is in.
  std::string Head() {
    while (buf_.find("\r\n\r\n") == std::string::npos && fill()) {
    }
    auto end = buf_.find("\r\n\r\n");
    if (end == std::string::npos) return "";
    std::string head = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    return head;
  }

  // The next event line, or null when the stream ended first.
  base::Json Next() {
    if (head_.empty()) head_ = Head();
    for (;;) {
      auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        if (line.starts_with("{")) return base::Json::parse(line);
        continue;
      }
      if (!fill()) return nullptr;
    }
  }

  std::vector<base::Json> Rest() {
    std::vector<base::Json> out;
    for (auto e = Next(); !e.is_null(); e = Next()) out.push_back(e);
    return out;
  }

  // The browser goes away (a page reload).
  void Close() {
    boost::system::error_code ec;
    sock_.shutdown(tcp::socket::shutdown_both, ec);
    sock_.close(ec);
  }

  const std::string& HeadText() {
    if (head_.empty()) head_ = Head();
    return head_;
  }

 private:
  // The next bytes of the reply; false when it ended or none came for 10 s.
  bool fill() {
    char chunk[4096];
    boost::system::error_code ec = boost::asio::error::timed_out;
    std::size_t n = 0;
    bool done = false;
    sock_.async_read_some(boost::asio::buffer(chunk), [&](boost::system::error_code e, std::size_t got) {
      ec = e;
      n = got;
      done = true;
    });
    ioc_.restart();
    ioc_.run_for(std::chrono::seconds(10));
    if (!done) {
      sock_.cancel();
      ioc_.restart();
      ioc_.run();
      return false;
    }
    if (ec || n == 0) return false;
    buf_.append(chunk, n);
    return true;
  }

  boost::asio::io_context ioc_;
  tcp::socket sock_{ioc_};
  std::string buf_;
  std::string head_;
};

base::Json toolCall(const std::string& id, const std::string& name, base::Json args) {
  return {{"id", id}, {"name", name}, {"args", std::move(args)}};
}

FakeResponse says(const std::string& text, base::Json calls = base::Json::array()) {
  base::Json m = {{"role", "assistant"}, {"content", text}};
  if (!calls.empty()) m["tool_calls"] = std::move(calls);
  return FakeResponse::Json({{"message", m}});
}

class AssistantRoutesTest : public PanelTest {
 protected:
  void SetUp() override {
    PanelTest::SetUp();
    WriteAll(Folder(11) + "/server.properties", "motd=Old\nmax-players=10\n");
  }

  // A model that reads server.properties, proposes motd=New and applies it.
  void ScriptPatch() {
    api_.SetAiModel([](const base::Json& req) {
      const auto& last = req["messages"].back();
      if (last["role"] == "user") {
        return says("Reading.", {toolCall("c1", "read_file", {{"path", "server.properties"}})});
      }
      std::string content = last["content"];
      if (last["tool_name"] == "read_file") {
        auto at = content.find("# Revision: ") + 12;
        return says("", {toolCall("c2", "propose_file_patch",
                                  {{"path", "server.properties"},
                                   {"expected_revision", content.substr(at, 64)},
                                   {"old_text", "motd=Old"},
                                   {"new_text", "motd=New"}})});
      }
      if (last["tool_name"] == "propose_file_patch") {
        return says("", {toolCall("c3", "apply_file_patch",
                                  {{"proposal_id", base::Json::parse(content)["id"]}})});
      }
      return says("The motd is now New.");
    });
  }
};

TEST_F(AssistantRoutesTest, OnlyTheOwnerReachesTheAssistant) {
  Browser owner = Owner();
  Browser friend_ = Friend();  // shares server 11 with commands and files
  Browser stranger = SignedIn(kStranger, "stranger-pw");
  Browser nobody = NewBrowser();

  EXPECT_EQ(
      owner.Get("/api/server/11/ai/quota").Json(),
      (base::Json{
          {"owner", true}, {"ok", true}, {"aiEnabled", true}, {"used", 1200}, {"limit", 100000}}));
  EXPECT_EQ(friend_.Get("/api/server/11/ai/quota").Json(), (base::Json{{"owner", false}}));

  const std::pair<const char*, const char*> routes[] = {
      {"POST", "/api/server/11/ai/chat"},  {"POST", "/api/server/11/ai/approve"},
      {"POST", "/api/server/11/ai/reset"}, {"GET", "/api/server/11/ai/chats"},
      {"POST", "/api/server/11/ai/load"},
  };
  for (auto [method, path] : routes) {
    SCOPED_TRACE(path);
    auto r = friend_.Call(method, path, R"({"message":"hi","id":"x","chatId":1})");
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.Error(), "The AI Assistant is available to the server owner only.");
    r = stranger.Call(method, path, "{}");
    EXPECT_TRUE(r.status == 403 || r.status == 404) << r.status;
    EXPECT_NE(r.Error(), "");
    EXPECT_EQ(nobody.Call(method, path, "{}").status, 401);
  }
  EXPECT_TRUE(api_.AiRequests().empty());
}

TEST_F(AssistantRoutesTest, ChatBodyChecksInOrder) {
  Browser owner = Owner();
  const std::string png = "iVBORw0KGgo=";
  auto image = [](const std::string& mime, const std::string& data) {
    return base::Json{{"mime_type", mime}, {"data_base64", data}};
  };
  const std::pair<base::Json, const char*> cases[] = {
      {base::Json::array(), "Invalid editor context."},
      {{{"message", 5}}, "Invalid editor context."},
      {{{"message", "hi"}, {"editorContext", {{"activeFilePath", "../../etc/passwd"}}}},
       "Invalid editor context."},
      {{{"message", "hi"}, {"editorContext", {{"activeFileContent", std::string(65'600, 'x')}}}},
       "Invalid editor context."},
      {{{"message", "   "}}, "message or image is required."},
      {{{"message", ""},
        {"images", {image("x", ""), image("x", ""), image("x", ""), image("x", "")}}},
       "A maximum of 3 images is allowed."},
      {{{"message", "hi"}, {"images", {image("image/PNG", png)}}},
       "Only JPEG, PNG, and WebP images are supported."},
      {{{"message", "hi"}, {"images", {image("image/png", "not base64!")}}},
       "Each image must be valid and no larger than 5 MB."},
      {{{"message", "hi"}, {"images", {image("image/png", "")}}},
       "Each image must be valid and no larger than 5 MB."},
  };
  for (const auto& [body, want] : cases) {
    SCOPED_TRACE(body.dump().substr(0, 120));
    auto r = owner.Post("/api/server/11/ai/chat", body.dump());
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.Error(), want);
  }
  EXPECT_EQ(owner.Post("/api/server/11/ai/chat", "not json").Error(), "Invalid editor context.");
  // Nesting beyond the bounds is refused before anything walks it (the editor context used to
  // be encoded again, recursively, and 200,000 levels overflowed the stack).
  const std::string deep = std::string(200'000, '[') + std::string(200'000, ']');
  EXPECT_EQ(owner.Post("/api/server/11/ai/chat", R"({"message":"hi","editorContext":)" + deep + "}")
                .Error(),
            "Invalid editor context.");
  EXPECT_EQ(owner.Post("/api/server/11/ai/approve", R"({"id":"x","more":)" +
                                                        std::string(60'000, '[') +
                                                        std::string(60'000, ']') + "}")
                .Error(),
            "Invalid editor context.");
  EXPECT_TRUE(api_.AiRequests().empty());

  // Spaces and one PNG start a turn; the stream ends with done.
  auto r = owner.Post("/api/server/11/ai/chat",
                      base::Json{{"message", "  "}, {"images", {image("image/png", png)}}}.dump());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "application/x-ndjson");
  EXPECT_EQ(r.Header("X-Accel-Buffering"), "no");
  EXPECT_TRUE(r.body.ends_with("{\"type\":\"done\"}\n")) << r.body;
  ASSERT_EQ(api_.AiRequests().size(), 1u);
  EXPECT_EQ(api_.AiRequests()[0]["images"][0]["data_base64"], png);
}

TEST_F(AssistantRoutesTest, PatchIsApprovedAppliedSavedAndReloaded) {
  Browser owner = Owner();
  ScriptPatch();
  EventStream stream(Port(), owner.Cookie(), R"({"message":"Set the motd to New","mode":"ask"})");
  EXPECT_NE(stream.HeadText().find("application/x-ndjson"), std::string::npos);
  std::vector<base::Json> events;
  base::Json approval;
  for (auto e = stream.Next(); !e.is_null(); e = stream.Next()) {
    events.push_back(e);
    if (e["type"] == "approval") {
      approval = e;
      break;
    }
  }
  ASSERT_TRUE(approval.is_object()) << base::Json(events).dump();
  EXPECT_EQ(approval["path"], "server.properties");
  EXPECT_EQ(ReadAll(Folder(11) + "/server.properties"), "motd=Old\nmax-players=10\n");
  // Another panel session cannot answer this session's approval.
  Browser other = Owner();
  EXPECT_EQ(other
                .Post("/api/server/11/ai/approve",
                      base::Json{{"id", approval["id"]}, {"approved", true}}.dump())
                .status,
            200);
  auto r = owner.Post("/api/server/11/ai/approve",
                      base::Json{{"id", approval["id"]}, {"approved", true}}.dump());
  EXPECT_EQ(r.Json(), (base::Json{{"ok", true}}));
  auto rest = stream.Rest();
  ASSERT_GE(rest.size(), 3u);
  EXPECT_EQ(rest[0]["type"], "tool");
  EXPECT_EQ(rest[0]["status"], "done");
  EXPECT_EQ(rest[rest.size() - 2]["text"], "The motd is now New.");
  EXPECT_EQ(rest.back(), (base::Json{{"type", "done"}}));
  EXPECT_EQ(ReadAll(Folder(11) + "/server.properties"), "motd=New\nmax-players=10\n");

  auto chats = owner.Get("/api/server/11/ai/chats").Json();
  ASSERT_EQ(chats["chats"].size(), 1u);
  EXPECT_EQ(chats["chats"][0]["title"], "Set the motd to New");
  auto id = chats["chats"][0]["id"];
  auto loaded = owner.Post("/api/server/11/ai/load", base::Json{{"chatId", id}}.dump()).Json();
  ASSERT_TRUE(loaded["ok"].get<bool>()) << loaded.dump();
  EXPECT_EQ(loaded["items"][0], (base::Json{{"type", "user"}, {"text", "Set the motd to New"}}));
  EXPECT_EQ(loaded["items"].back()["text"], "The motd is now New.");

  // Another server's chat does not load here.
  EXPECT_EQ(owner.Post("/api/server/12/ai/load", base::Json{{"chatId", id}}.dump()).status, 404);
  EXPECT_EQ(owner.Post("/api/server/11/ai/load", R"({"chatId":0})").Error(), "chatId is required.");
  EXPECT_EQ(owner.Post("/api/server/11/ai/reset").Json(), (base::Json{{"ok", true}}));
}

// A reload while an approval card is open: the card of the lost stream is rejected, so the
// turn ends and the reloaded page reaches the assistant at once, not after the approval's
// five minutes.
TEST_F(AssistantRoutesTest, AnApprovalOfALostStreamIsRejectedAndFreesTheSession) {
  Browser owner = Owner();
  ScriptPatch();
  auto stream = std::make_unique<EventStream>(
      Port(), owner.Cookie(), R"({"message":"Set the motd to New","mode":"ask"})");
  base::Json approval;
  for (auto e = stream->Next(); !e.is_null(); e = stream->Next()) {
    if (e["type"] == "approval") {
      approval = e;
      break;
    }
  }
  ASSERT_TRUE(approval.is_object());
  stream->Close();
  auto start = std::chrono::steady_clock::now();
  auto r = owner.Post("/api/server/11/ai/reset");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // The change nobody approved is not made, and a late answer changes nothing.
  EXPECT_EQ(owner
                .Post("/api/server/11/ai/approve",
                      base::Json{{"id", approval["id"]}, {"approved", true}}.dump())
                .status,
            200);
  EXPECT_EQ(ReadAll(Folder(11) + "/server.properties"), "motd=Old\nmax-players=10\n");
}

TEST_F(AssistantRoutesTest, ApprovingAFileUnsavedInTheEditorIsRefused) {
  Browser owner = Owner();
  ScriptPatch();
  EventStream stream(Port(), owner.Cookie(),
                     base::Json{{"message", "motd"},
                                {"editorContext",
                                 {{"activeFilePath", "server.properties"},
                                  {"openFilePaths", {"server.properties"}}}}}
                         .dump());
  base::Json approval;
  for (auto e = stream.Next(); !e.is_null(); e = stream.Next()) {
    if (e["type"] == "approval") {
      approval = e;
      break;
    }
  }
  ASSERT_TRUE(approval.is_object());
  auto r = owner.Post("/api/server/11/ai/approve",
                      base::Json{{"id", approval["id"]},
                                 {"approved", true},
                                 {"editorContext", {{"dirtyFilePaths", {"server.properties"}}}}}
                          .dump());
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.Error(), "Save or discard your unsaved changes before AI edits this file.");
  auto rest = stream.Rest();
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest[0]["type"], "tool");
  EXPECT_EQ(rest[0]["status"], "rejected");
  EXPECT_EQ(ReadAll(Folder(11) + "/server.properties"), "motd=Old\nmax-players=10\n");
  EXPECT_EQ(owner.Post("/api/server/11/ai/approve", "nope").Error(), "Invalid editor context.");
  EXPECT_EQ(owner.Post("/api/server/11/ai/approve", R"({"id":"gone","approved":true})").Json(),
            (base::Json{{"ok", true}}));
}

}  // namespace
}  // namespace kv::webpanel::testing
