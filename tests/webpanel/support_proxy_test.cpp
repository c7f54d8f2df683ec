/*
 * Exercises the panel's support routes end to end: a browser or a raw socket calls the panel,
 * which relays to a scripted HTTP server. Tests then compare the reply, the requests that server
 * recorded and the contents of the spool directory, where uploads lie while they are in transit.
 * SetUp must fill settings_ before Restart builds the panel from them. The first tests cover
 * admission and the shaping of answers, the later ones uploads that are refused, dropped, too many
 * or cut off by a sign-out. The last one checks the media type parser directly.
 */
#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <filesystem>
#include <future>
#include <thread>

#include "support/fake_http_server.h"
#include "webpanel/detail/support.h"
#include "webpanel/panel_fixture.h"

namespace kv::webpanel::testing {
namespace {

namespace fs = std::filesystem;
namespace beast = boost::beast;
using tcp = boost::asio::ip::tcp;
using kv::testing::FakeResponse;

// A complete key of 36 characters. The admission table drops its first character to get one that
// is refused.
constexpr const char* kKey = "0f8fad5b-d9cb-469f-a165-70867728950e";
// Both ids have 18 digits, a length the file, media and "before" checks accept; the admission
// table also tries shorter ones.
const std::string kID = "123456789012345678";
const std::string kID2 = "223456789012345678";

// The panel of PanelTest with the support service at a scripted stand-in.
class SupportTest : public PanelTest {
 protected:
  // Calls HostTest::SetUp directly, because the panel has to be started by Restart with the
  // support settings in place. The spool directory and the upstream URL must therefore be ready
  // before the last line.
  void SetUp() override {
    HostTest::SetUp();
    spool_ = config_.Root() + "/spool";
    fs::create_directories(spool_);
    settings_.support_url = upstream_.URL();
    settings_.allow_loopback_http = true;
    settings_.support_spool_dir = spool_;
    Restart();
  }
  // Drops the old panel before building the next one on the same host_, so the two never run side
  // by side. A changed settings_ takes effect only through this call. Port 0 lets the system
  // choose a free port, so Port() and Origin() can differ afterwards. A failed ASSERT in here ends
  // this helper, not the test that called it.
  void Restart() {
    panel_.reset();
    panel_ = std::make_unique<Service>(
        *host_, 0, Service::Options{.translator = translator_, .integrations = settings_});
    auto l = net::Listener::Listen("127.0.0.1", 0);
    ASSERT_TRUE(l.has_value());
    ASSERT_TRUE(panel_->StartWithListener(std::move(*l)).has_value());
  }
  std::string Origin() const { return "http://127.0.0.1:" + std::to_string(Port()); }
  // Adds what a POST needs to be admitted: an Origin equal to the panel's own, an idempotency key
  // and a content type. Tests that need one of these wrong or absent use Call or a raw socket
  // instead.
  Reply Post(Browser& b, const std::string& op, const std::string& body,
             const std::string& type = "application/json") {
    return b.Call("POST", "/api/support/" + op, body,
                  {{"Origin", Origin()}, {"Idempotency-Key", kKey}, {"Content-Type", type}});
  }
  bool SpoolEmpty() const { return fs::is_empty(spool_); }
  // Whatever the stand-in answers to every call.
  void Answer(FakeResponse r) { upstream_.Route("/api/kestrova-support/{rest...}", std::move(r)); }

  IntegrationSettings settings_;
  std::string spool_;
  kv::testing::FakeHttpServer upstream_;
};

TEST_F(SupportTest, CallsAreRelayedWithTheAccountToken) {
  Browser owner = Owner();
  Answer(FakeResponse::Json({{"ok", true}, {"tickets", base::Json::array()}}));
  auto r = owner.Get("/api/support/status?ticket_id=0");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json()["ok"], true);
  EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.Header("Cache-Control"), "private, no-store");
  EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");

  r = owner.Get("/api/support/messages?ticket_id=7&before=" + kID);
  ASSERT_EQ(r.status, 200) << r.body;
  r = Post(owner, "tickets", R"({"subject":"help"})");
  ASSERT_EQ(r.status, 200) << r.body;

  // The server keeps requests in order of arrival, so the indexes below follow the three calls
  // above.
  auto sent = upstream_.Requests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].method, "GET");
  EXPECT_EQ(sent[0].path, "/api/kestrova-support/status");
  EXPECT_EQ(sent[0].raw_query, "ticket_id=0");
  EXPECT_TRUE(sent[0].Header("Authorization").starts_with("Bearer tok-"));
  EXPECT_EQ(sent[0].Header("Accept"), "application/json");
  // The browser's cookie, and its Origin further down, stop at the panel; the account's bearer
  // token goes upstream in their place.
  EXPECT_EQ(sent[0].Header("Cookie"), "");
  // The query is rebuilt rather than copied: ticket_id came first in the browser's call, yet
  // "before" comes first here.
  EXPECT_EQ(sent[1].raw_query, "before=" + kID + "&ticket_id=7");
  EXPECT_EQ(sent[2].method, "POST");
  EXPECT_EQ(sent[2].body, R"({"subject":"help"})");
  EXPECT_EQ(sent[2].Header("Idempotency-Key"), kKey);
  EXPECT_EQ(sent[2].Header("Content-Type"), "application/json");
  EXPECT_EQ(sent[2].Header("Origin"), "");
}

// Each row is one request and the answer it must get. The first row shows the order of checks:
// without a session even an unknown path gives 401, not 404. Methods and paths outside the known
// set give 404, bad queries 400, and a foreign or, on a POST, missing Origin 403.
TEST_F(SupportTest, TheAdmissionTable) {
  Browser owner = Owner();
  Browser nobody = NewBrowser();
  Answer(FakeResponse::Json({{"ok", true}}));
  const std::string o = Origin();
  // Rows probe both sides of a limit. A media id may be the single digit 7 but not 12, and "a"
  // with 17 digits passes while "a" with 16 does not. A ticket_id of 0 is accepted in the test
  // above, while an empty one, one of 21 digits or a repeated one is refused. A multipart boundary
  // of 201 characters is refused just like a missing one, "logs" takes no multipart body at all,
  // and a JSON body one byte over kSupportJSONBodyCap gives 413.
  struct Case {
    // Points at the browsers declared above, which have to outlive the table.
    Browser* b;
    std::string method, path, body;
    net::Headers headers;
    int status;
    std::string code;  // "" : admitted
  } cases[] = {
      {&nobody, "GET", "/api/support/nothing-here", "", {}, 401, "session_expired"},
      {&owner, "HEAD", "/api/support/status", "", {}, 404, "unsupported_operation"},
      {&owner, "PUT", "/api/support/status", "", {{"Origin", o}}, 404, "unsupported_operation"},
      {&owner, "GET", "/api/support/files/1234/5678", "", {}, 404, "unsupported_operation"},
      {&owner, "GET", "/api/support/files/" + kID + "/" + kID2, "", {}, 200, ""},
      {&owner, "GET", "/api/support/media/" + kID + "/7", "", {}, 200, ""},
      {&owner, "GET", "/api/support/media/" + kID + "/12", "", {}, 404, "unsupported_operation"},
      {&owner, "GET", "/api/support/media/" + kID + "/a12345678901234567", "", {}, 200, ""},
      {&owner,
       "GET",
       "/api/support/media/" + kID + "/a1234567890123456",
       "",
       {},
       404,
       "unsupported_operation"},
      {&owner,
       "GET",
       "/api/support/files/" + kID + "/" + kID2 + "/x",
       "",
       {},
       404,
       "unsupported_operation"},
      {&owner, "GET", "/api/support/tickets", "", {}, 404, "unsupported_operation"},
      {&owner, "GET", "/api/support/", "", {}, 404, "unsupported_operation"},
      {&owner,
       "GET",
       "/api/support/messages?before=1234567890123456",
       "",
       {},
       400,
       "invalid_request"},
      {&owner, "GET", "/api/support/status?before=" + kID, "", {}, 400, "invalid_request"},
      {&owner,
       "GET",
       "/api/support/status?ticket_id=1&ticket_id=1",
       "",
       {},
       400,
       "invalid_request"},
      {&owner, "GET", "/api/support/status?ticket_id=", "", {}, 400, "invalid_request"},
      {&owner,
       "GET",
       "/api/support/status?ticket_id=123456789012345678901",
       "",
       {},
       400,
       "invalid_request"},
      {&owner, "GET", "/api/support/status?other=1", "", {}, 400, "invalid_request"},
      {&owner, "GET", "/api/support/status?ticket_id=%zz", "", {}, 400, "invalid_request"},
      {&owner,
       "GET",
       "/api/support/status",
       "",
       {{"Sec-Fetch-Site", "cross-site"}},
       403,
       "invalid_origin"},
      {&owner,
       "GET",
       "/api/support/status",
       "",
       {{"Origin", "ftp://127.0.0.1"}},
       403,
       "invalid_origin"},
      {&owner,
       "POST",
       "/api/support/tickets?x=1",
       "{}",
       {{"Origin", o}, {"Idempotency-Key", kKey}},
       400,
       "invalid_request"},
      {&owner,
       "POST",
       "/api/support/tickets",
       "{}",
       {{"Idempotency-Key", kKey}},
       403,
       "invalid_origin"},
      {&owner,
       "POST",
       "/api/support/tickets",
       "{}",
       {{"Origin", o}, {"Idempotency-Key", std::string(kKey).substr(1)}},
       400,
       "idempotency_key_required"},
      {&owner,
       "POST",
       "/api/support/messages",
       "hi",
       {{"Origin", o}, {"Idempotency-Key", kKey}, {"Content-Type", "text/plain"}},
       415,
       "invalid_content_type"},
      {&owner,
       "POST",
       "/api/support/messages",
       "hi",
       {{"Origin", o}, {"Idempotency-Key", kKey}, {"Content-Type", "application/"}},
       415,
       "invalid_content_type"},
      {&owner,
       "POST",
       "/api/support/logs",
       "--b--",
       {{"Origin", o},
        {"Idempotency-Key", kKey},
        {"Content-Type", "multipart/form-data; boundary=b"}},
       400,
       "invalid_attachment"},
      {&owner,
       "POST",
       "/api/support/messages",
       "--b--",
       {{"Origin", o}, {"Idempotency-Key", kKey}, {"Content-Type", "multipart/form-data"}},
       400,
       "invalid_attachment"},
      {&owner,
       "POST",
       "/api/support/messages",
       "--b--",
       {{"Origin", o},
        {"Idempotency-Key", kKey},
        {"Content-Type", "multipart/form-data; boundary=" + std::string(201, 'b')}},
       400,
       "invalid_attachment"},
      {&owner,
       "POST",
       "/api/support/close",
       std::string(kv::webpanel::detail::kSupportJSONBodyCap + 1, ' '),
       {{"Origin", o}, {"Idempotency-Key", kKey}},
       413,
       "payload_too_large"},
      {&owner,
       "POST",
       "/api/support/close",
       "{}",
       {{"Origin", o}, {"Idempotency-Key", kKey}},
       200,
       ""},
  };
  for (const auto& c : cases) {
    auto r = c.b->Call(c.method, c.path, c.body, c.headers);
    SCOPED_TRACE(c.method + " " + c.path);
    EXPECT_EQ(r.status, c.status) << r.body;
    // A reply to HEAD carries no body, so there is no error code to read from it.
    if (!c.code.empty() && c.method != "HEAD") {
      EXPECT_EQ(r.Json()["error_code"], c.code) << r.body;
      EXPECT_EQ(r.Json()["ok"], false);
    }
  }
  // A host name written in capitals is the same origin.
  auto r = owner.Call(
      "POST", "/api/support/close", "{}",
      {{"Origin", "http://LOCALHOST:8090"}, {"Host", "localhost:8090"}, {"Idempotency-Key", kKey}});
  // The request goes to Port() while both headers say 8090, so Origin is held against the Host
  // header, not against the address the panel listens on.
  EXPECT_EQ(r.status, 200) << r.body;
}

// Unusable upstream answers (redirects, HTML, JSON that is broken or not an object, too large a
// body) become a 502. A GET reports support_unavailable, but a POST reports delivery_unconfirmed,
// because the service may already have acted on it. That is also why a JSON 503 is relayed as it
// is for a GET, while for a POST it keeps its status and gets the panel's own error code.
TEST_F(SupportTest, AnswersAreShapedBeforeTheyAreRelayed) {
  Browser owner = Owner();
  // Builds a JSON answer; extra holds headers beyond the content type, such as Retry-After.
  auto json = [](int status, std::string body, net::Headers extra = {}) {
    FakeResponse r{status, std::move(body), std::move(extra)};
    r.headers.emplace("Content-Type", "application/json");
    return r;
  };
  // The rows on Retry-After keep 30 but drop 7200 and the date form. Files are forced to be
  // attachments: a PDF goes out as application/octet-stream, text loses its charset and "inline"
  // is replaced. Media is typed by its bytes, so GIF89a labelled image/png is served as image/gif.
  // The last row puts kSupportRelayCap letters inside 8 bytes of JSON, so it is over the cap by
  // those 8.
  struct Case {
    std::string name;
    FakeResponse answer;
    std::string method, path;
    int status;
    std::string code;  // "" : relayed
    // Headers the reply must have; an empty value means that the header must be absent or empty.
    std::map<std::string, std::string> headers;
  } cases[] = {
      {"redirect",
       {302, "", {{"Location", "https://elsewhere/"}}},
       "GET",
       "status",
       502,
       "support_unavailable"},
      {"html",
       {200, "<html></html>", {{"Content-Type", "text/html"}}},
       "GET",
       "status",
       502,
       "support_unavailable"},
      {"array", json(200, "[1]"), "GET", "status", 502, "support_unavailable"},
      {"broken json", json(200, "{\"a\":"), "GET", "status", 502, "support_unavailable"},
      {"post redirect",
       {307, "", {{"Location", "/x"}}},
       "POST",
       "tickets",
       502,
       "delivery_unconfirmed"},
      {"post html",
       {200, "<p>", {{"Content-Type", "text/html"}}},
       "POST",
       "tickets",
       502,
       "delivery_unconfirmed"},
      {"post 503", json(503, R"({"error":"busy"})"), "POST", "tickets", 503,
       "delivery_unconfirmed"},
      {"get 503", json(503, R"({"error":"busy"})"), "GET", "status", 503, ""},
      {"retry kept",
       json(429, "{}", {{"Retry-After", "30"}}),
       "GET",
       "status",
       429,
       "",
       {{"Retry-After", "30"}}},
      {"retry too long",
       json(429, "{}", {{"Retry-After", "7200"}}),
       "GET",
       "status",
       429,
       "",
       {{"Retry-After", ""}}},
      {"retry date",
       json(429, "{}", {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}),
       "GET",
       "status",
       429,
       "",
       {{"Retry-After", ""}}},
      {"pdf",
       {200, "%PDF", {{"Content-Type", "application/pdf"}}},
       "GET",
       "files/" + kID + "/" + kID2,
       200,
       "",
       {{"Content-Type", "application/octet-stream"}, {"Content-Disposition", "attachment"}}},
      {"text",
       {200,
        "log",
        {{"Content-Type", "text/plain; charset=utf-8"},
         {"Content-Disposition", "attachment; filename=\"server log.txt\""}}},
       "GET",
       "files/" + kID + "/" + kID2,
       200,
       "",
       {{"Content-Type", "text/plain"},
        {"Content-Disposition", "attachment; filename=\"server log.txt\""}}},
      {"inline",
       {200, "x", {{"Content-Type", "image/png"}, {"Content-Disposition", "inline"}}},
       "GET",
       "files/" + kID + "/" + kID2,
       200,
       "",
       {{"Content-Type", "image/png"}, {"Content-Disposition", "attachment"}}},
      {"media",
       {200, "GIF89a", {{"Content-Type", "image/png"}}},
       "GET",
       "media/" + kID + "/1",
       200,
       "",
       {{"Content-Type", "image/gif"}, {"Content-Disposition", ""}}},
      {"download error",
       {404, "nope", {{"Content-Type", "text/plain"}}},
       "GET",
       "media/" + kID + "/1",
       502,
       "support_unavailable"},
      {"too large", json(200, "{\"a\":\"" + std::string(detail::kSupportRelayCap, 'x') + "\"}"),
       "GET", "status", 502, "support_unavailable"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Passes a copy, so c.answer.body is still there for the comparison below. Each row routes the
    // same pattern again, so the loop counts on the newest answer winning.
    Answer(c.answer);
    auto r = c.method == "GET" ? owner.Get("/api/support/" + c.path) : Post(owner, c.path, "{}");
    // Cuts the body short in the failure text, as one row's answer is as large as the relay cap.
    EXPECT_EQ(r.status, c.status) << r.body.substr(0, 200);
    if (!c.code.empty()) {
      EXPECT_EQ(r.Json()["error_code"], c.code);
    } else {
      // With no error code expected, the body must arrive byte for byte, even where the headers
      // were rewritten.
      EXPECT_EQ(r.body, c.answer.body);
    }
    for (const auto& [name, value] : c.headers) EXPECT_EQ(r.Header(name), value) << name;
  }
}

// Looks into the spool from inside the upstream handler, the one moment when the file is sure to
// be needed, and again after the reply. The second half repeats the upload against a service that
// cannot be reached, since the failure path must remove the file as well.
TEST_F(SupportTest, UploadsAreSpooledAndTheSpoolIsAlwaysRemoved) {
  Browser owner = Owner();
  std::string form =
      "--kvb\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.log\"\r\n\r\n" +
      std::string(200000, 'L') + "\r\n--kvb--\r\n";
  // Filled in by the handler. The handler finishes before Post returns, so reading it afterwards
  // gives the value it saw.
  std::optional<std::string> seen_type;
  upstream_.Route("/api/kestrova-support/{rest...}", [&](net::Request& req) {
    seen_type = req.Header("Content-Type");
    // The upload is on disk, readable by its owner only, while it is sent.
    EXPECT_EQ(std::distance(fs::directory_iterator(spool_), fs::directory_iterator()), 1);
    for (const auto& e : fs::directory_iterator(spool_)) {
      EXPECT_TRUE(e.path().filename().string().starts_with("kv-support-"));
      // Permission bits are compared only where the platform has POSIX modes.
      if (kPosixModes) {
        EXPECT_EQ(e.status().permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);
      }
    }
    // Boundary lines and line ends must come through unchanged, or the boundary in the relayed
    // content type would no longer fit the body.
    EXPECT_EQ(req.body, form);
    return FakeResponse::Json({{"ok", true}, {"size", req.body.size()}});
  });
  auto r = Post(owner, "messages", form, "multipart/form-data; boundary=kvb");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json()["size"], form.size());
  EXPECT_EQ(seen_type, "multipart/form-data; boundary=kvb");
  EXPECT_TRUE(SpoolEmpty());

  // The service cannot be reached: the upload is not confirmed and its file goes too.
  settings_.support_url = "http://127.0.0.1:1";
  // The running panel was built with the old URL, so changing settings_ alone would have no
  // effect.
  Restart();
  Browser again = Owner();
  r = Post(again, "tickets", form, "multipart/form-data; boundary=kvb");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.Json()["error_code"], "delivery_unconfirmed");
  EXPECT_TRUE(SpoolEmpty());
}

TEST_F(SupportTest, ABrowserThatDropsMidUploadLeavesNothingBehind) {
  Browser owner = Owner();
  Answer(FakeResponse::Json({{"ok", true}}));
  {
    // The socket lives only in this block. Leaving it closes the connection with 100,000 of the
    // 5,000,000 declared bytes sent, which is the drop under test.
    boost::asio::io_context ioc;
    tcp::socket s(ioc);
    s.connect(
        tcp::endpoint(boost::asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(Port())));
    std::string head =
        "POST /api/support/messages HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(Port()) +
        "\r\nOrigin: " + Origin() + "\r\nCookie: kvp_sid=" + owner.Cookie() +
        "\r\nIdempotency-Key: " + kKey +
        "\r\nContent-Type: multipart/form-data; boundary=kvb\r\n"
        "Content-Length: 5000000\r\n\r\n" +
        std::string(100000, 'x');
    boost::asio::write(s, boost::asio::buffer(head));
  }
  // The panel goes on serving and no spooled file is left.
  auto r = owner.Get("/api/support/status");
  EXPECT_EQ(r.status, 200) << r.body;
  // The panel notices the closed connection in its own time, so the spool is polled rather than
  // checked once.
  EXPECT_TRUE(WaitUntil([&] { return SpoolEmpty(); }));
  // An incomplete upload must never reach the service, not even in part.
  EXPECT_EQ(upstream_.Count("POST /api/kestrova-support/messages"), 0);
}

// Sends only the headers of an upload that declares a large body and waits for the answer; an
// answer that needs the body never comes, and the connection is then shut after a while.
std::pair<int, std::string> AnswerBeforeTheBody(int port, const std::string& head) {
  // Returns the status and body of the answer, or status 0 with the error text if the read failed.
  // Callers should check the status before they parse the body.
  boost::asio::io_context ioc;
  tcp::socket s(ioc);
  s.connect(
      tcp::endpoint(boost::asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(port)));
  boost::asio::write(s, boost::asio::buffer(head));
  // The read blocks, so it runs on a second thread while this one keeps the time. The lambda uses
  // s by reference; s is declared first and so outlives the task.
  auto reply = std::async(std::launch::async, [&] {
    beast::http::response<beast::http::string_body> resp;
    beast::flat_buffer buf;
    boost::system::error_code ec;
    beast::http::read(s, buf, resp, ec);
    return ec ? std::pair<int, std::string>{0, ec.message()}
              : std::pair<int, std::string>{resp.result_int(), resp.body()};
  });
  // Shutting the socket down makes the blocked read return with an error. Without it, get() below
  // would wait for as long as the server stays silent.
  if (reply.wait_for(20s) != std::future_status::ready) {
    boost::system::error_code ec;
    s.shutdown(tcp::socket::shutdown_both, ec);
  }
  return reply.get();
}

TEST_F(SupportTest, AnUploadRefusedByItsHeadersIsRefusedBeforeItsBodyIsRead) {
  Browser owner = Owner();
  Answer(FakeResponse::Json({{"ok", true}}));
  struct Case {
    const char* name;
    bool signed_in;
    std::string query;
    std::string key;
    int status;
    const char* code;
  };
  const std::vector<Case> cases = {
      {"no session", false, "", kKey, 401, "session_expired"},
      {"a query string", true, "?ticket_id=1", kKey, 400, "invalid_request"},
      {"no idempotency key", true, "", "", 400, "idempotency_key_required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The head declares 100,000,000 bytes and none are sent, so an answer can rest on the headers
    // alone. The row without a key sends the header with an empty value rather than leaving it
    // out.
    std::string head = "POST /api/support/tickets" + c.query +
                       " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(Port()) +
                       "\r\nOrigin: " + Origin() + "\r\nIdempotency-Key: " + c.key +
                       (c.signed_in ? "\r\nCookie: kvp_sid=" + owner.Cookie() : std::string()) +
                       "\r\nContent-Type: multipart/form-data; boundary=kvb\r\n"
                       "Content-Length: 100000000\r\n\r\n";
    auto [status, body] = AnswerBeforeTheBody(Port(), head);
    // Has to be an ASSERT: with status 0 the body is an error text, and parsing it as JSON on the
    // next line would fail.
    ASSERT_EQ(status, c.status) << body;
    EXPECT_EQ(base::ParseJson(body).value()["error_code"], std::string(c.code)) << body;
    EXPECT_TRUE(SpoolEmpty());
  }
  EXPECT_EQ(upstream_.Count("POST /api/kestrova-support/tickets"), 0);
}

// The head of a multipart upload of `length` bytes to `op` with a session cookie.
std::string UploadHead(int port, const std::string& cookie, std::size_t length,
                       const std::string& op = "messages") {
  // Must name the same host and port as the Host header below, or the upload would be refused as
  // coming from another origin.
  std::string origin = "http://127.0.0.1:" + std::to_string(port);
  return "POST /api/support/" + op + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nOrigin: " + origin + "\r\nCookie: kvp_sid=" + cookie +
         "\r\nIdempotency-Key: " + kKey +
         "\r\nContent-Type: multipart/form-data; boundary=kvb\r\nContent-Length: " +
         std::to_string(length) + "\r\n\r\n";
}

// Whether the server has closed the socket (reads its end) within `limit`; what came before is
// thrown away.
bool ClosedWithin(tcp::socket& s, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  // Lets the loop poll: would_block means the connection is still open, while any other error
  // counts as closed. The socket stays non-blocking after the call, so a plain blocking read on it
  // would no longer wait for data.
  s.non_blocking(true);
  char buf[4096];
  for (;;) {
    boost::system::error_code ec;
    s.read_some(boost::asio::buffer(buf), ec);
    if (ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset) return true;
    if (ec && ec != boost::asio::error::would_block) return true;
    // Checked after a read, so a socket that is already closed is recognised even when the limit
    // is very short.
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
}

// Fills all of an account's upload slots with unfinished uploads, then checks who is refused and
// who is not. The cap belongs to the account and not to the session, which is why the owner signs
// in twice.
TEST_F(SupportTest, AnAccountHoldsOnlyABoundedNumberOfUploadsOpen) {
  Browser owner = Owner();
  Browser owner_elsewhere = Owner();
  Answer(FakeResponse::Json({{"ok", true}}));
  // Kept short so that it can be cut by hand: the first 5 characters, "--kvb", open an upload, and
  // the rest from position 5 completes it.
  const std::string form = "--kvb\r\n\r\nattached\r\n--kvb--\r\n";
  auto spooled = [&] {
    return std::distance(fs::directory_iterator(spool_), fs::directory_iterator());
  };
  boost::asio::io_context ioc;
  std::vector<tcp::socket> held;
  const tcp::endpoint at(boost::asio::ip::address_v4::loopback(),
                         static_cast<std::uint16_t>(Port()));
  for (int i = 0; i < kMaxUploadsPerAccount; ++i) {
    held.emplace_back(ioc).connect(at);
    boost::asio::write(
        held.back(),
        boost::asio::buffer(UploadHead(Port(), owner.Cookie(), form.size()) + form.substr(0, 5)));
  }
  // A spooled file shows that its upload was admitted. Without this wait the next upload could
  // arrive before the slots are all taken.
  ASSERT_TRUE(WaitUntil([&] { return spooled() == kMaxUploadsPerAccount; }));

  // One more is refused before its body is read, from another session of the account as well.
  for (Browser* b : {&owner, &owner_elsewhere}) {
    // Declares 50,000,000 bytes but sends none, so the 429 must come from the headers alone.
    auto [status, body] = AnswerBeforeTheBody(Port(), UploadHead(Port(), b->Cookie(), 50'000'000));
    ASSERT_EQ(status, 429) << body;
    EXPECT_EQ(base::ParseJson(body).value()["error_code"], "too_many_uploads");
  }
  // Another account has a share of its own, and calls without an upload are not counted.
  Browser fr = Friend();
  EXPECT_EQ(Post(fr, "messages", form, "multipart/form-data; boundary=kvb").status, 200);
  // Succeeds while the owner's slots are still full, since a JSON body takes no slot.
  auto r = Post(owner, "logs", "{}");
  EXPECT_EQ(r.status, 200) << r.body;

  // A finished upload gives its slot back.
  boost::asio::write(held[0], boost::asio::buffer(form.substr(5)));
  beast::flat_buffer buf;
  beast::http::response<beast::http::string_body> resp;
  // Waiting for this reply comes first; the next upload relies on the slot that this one frees.
  beast::http::read(held[0], buf, resp);
  EXPECT_EQ(resp.result_int(), 200) << resp.body();
  r = Post(owner_elsewhere, "messages", form, "multipart/form-data; boundary=kvb");
  EXPECT_EQ(r.status, 200) << r.body;
  // The three are the friend's upload, the completed held[0] and the one from the owner's second
  // session. Refused and unfinished uploads do not count, and "logs" is another path.
  EXPECT_EQ(upstream_.Count("POST /api/kestrova-support/messages"), 3);
  // Closes the sockets still holding unfinished uploads, and their spooled files must then
  // disappear.
  held.clear();
  EXPECT_TRUE(WaitUntil([&] { return SpoolEmpty(); }));
}

TEST_F(SupportTest, ASignedInStrangersSlowUploadsNeitherPileUpNorHoldTheOwnerUp) {
  Browser owner = Owner();
  Answer(FakeResponse::Json({{"ok", true}}));
  auto spooled = [&] {
    return std::distance(fs::directory_iterator(spool_), fs::directory_iterator());
  };
  // An account without any server signs in again and again, each session starting as many
  // slow uploads as it may: more than the panel has workers.
  boost::asio::io_context ioc;
  const tcp::endpoint at(boost::asio::ip::address_v4::loopback(),
                         static_cast<std::uint16_t>(Port()));
  std::vector<std::vector<tcp::socket>> uploads;
  long most = 0;
  // 17 sessions with 4 uploads each make 68 attempts, all from one account.
  for (int session = 0; session < 17; ++session) {
    Browser stranger = SignedIn(kStranger, "stranger-pw");
    // The reference is good for this round only, as the next emplace_back may move the outer
    // vector's elements.
    auto& mine = uploads.emplace_back();
    for (int i = 0; i < 4; ++i) {
      mine.emplace_back(ioc).connect(at);
      // Declares 100,000,000 bytes and sends just the opening boundary line, so an admitted upload
      // stays open until one side ends it.
      boost::asio::write(
          mine.back(),
          boost::asio::buffer(UploadHead(Port(), stranger.Cookie(), 100'000'000) + "--kvb\r\n"));
    }
    // Each upload is admitted or refused before the next sign-in.
    std::this_thread::sleep_for(50ms);
    // Keeps the highest count seen after any round, so a pile-up that later shrinks again still
    // fails the check below.
    most = std::max(most, static_cast<long>(spooled()));
  }
  EXPECT_LE(most, kMaxUploadsPerAccount);
  // The first session was dropped by the account's cap of sessions: its uploads ended with it.
  for (auto& s : uploads[0]) EXPECT_TRUE(ClosedWithin(s, kWait));
  // The owner is served throughout.
  auto start = std::chrono::steady_clock::now();
  auto me = owner.Get("/api/me");
  EXPECT_EQ(me.status, 200) << me.body;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  uploads.clear();
  EXPECT_TRUE(WaitUntil([&] { return SpoolEmpty(); }));
  EXPECT_EQ(upstream_.Count("POST /api/kestrova-support/messages"), 0);
}

TEST_F(SupportTest, SigningOutEndsTheSessionsUploads) {
  Browser owner = Owner();
  Answer(FakeResponse::Json({{"ok", true}}));
  boost::asio::io_context ioc;
  tcp::socket s(ioc);
  s.connect(
      tcp::endpoint(boost::asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(Port())));
  boost::asio::write(
      s, boost::asio::buffer(UploadHead(Port(), owner.Cookie(), 1'000'000) + "--kvb\r\n"));
  // Signing out must hit an upload that is already admitted, so the test waits for its file to
  // appear.
  ASSERT_TRUE(WaitUntil([&] { return !SpoolEmpty(); }));
  // Shows that the connection stays open on its own; otherwise the close after the sign-out would
  // prove nothing.
  EXPECT_FALSE(ClosedWithin(s, 200ms));
  EXPECT_EQ(owner.Post("/api/auth/logout").status, 200);
  EXPECT_TRUE(ClosedWithin(s, kWait));
  EXPECT_TRUE(WaitUntil([&] { return SpoolEmpty(); }));
  EXPECT_EQ(upstream_.Count("POST /api/kestrova-support/messages"), 0);
}

// After a restart a session has no token of its own. The owner's session may use the token of the
// account the host is signed in with, signed_in_. The friend's belongs to another account and must
// get 401 instead of acting under the owner's name.
TEST_F(SupportTest, ARestoredSessionBorrowsOnlyItsOwnAccountsToken) {
  Browser owner = Owner();
  Browser fr = Friend();
  Answer(FakeResponse::Json({{"ok", true}}));
  Restart();  // sessions come back from disk without their tokens
  // New browsers that carry over just the cookie, so the panel has nothing but the session id to
  // recognise them by.
  Browser owner2 = NewBrowser();
  owner2.SetCookie(owner.Cookie());
  Browser fr2 = NewBrowser();
  fr2.SetCookie(fr.Cookie());
  auto r = owner2.Get("/api/support/status");
  ASSERT_EQ(r.status, 200) << r.body;
  // Checks the exact token, not just the "tok-" prefix, because the point is whose token was
  // borrowed.
  EXPECT_EQ(upstream_.Requests().back().Header("Authorization"), "Bearer " + signed_in_.token);
  r = fr2.Get("/api/support/status");
  EXPECT_EQ(r.status, 401) << r.body;
  EXPECT_EQ(r.Json()["error_code"], "session_expired");
}

TEST(SupportMediaType, ParseAndFormat) {
  // The type is compared in lower case and the quotes around a value are removed, so "a b" keeps
  // its space and loses its quotes.
  auto m = detail::parseMediaType("Multipart/Form-Data; boundary=\"a b\"; charset=utf-8");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type, "multipart/form-data");
  EXPECT_EQ(m->params["boundary"], "a b");
  // A repeated parameter, a type without a slash and a parameter without a value each make the
  // whole header unparsable, not just the faulty part.
  EXPECT_FALSE(detail::parseMediaType("text/plain; a=1; a=2"));
  EXPECT_FALSE(detail::parseMediaType("text"));
  EXPECT_FALSE(detail::parseMediaType("text/plain; a"));
  // The second argument is set for a Content-Disposition value, which has no slash and would
  // otherwise be refused like "text" above.
  auto d = detail::parseMediaType("attachment; filename*=utf-8''r%C3%A9sum%C3%A9.txt", true);
  ASSERT_TRUE(d);
  // The extended form filename* is stored under the plain name filename, with %C3%A9 decoded to
  // the two bytes C3 A9.
  EXPECT_EQ(d->params["filename"], "r\xC3\xA9sum\xC3\xA9.txt");
  // Formatting reverses this: a value with bytes outside ASCII goes back to the extended form,
  // while the plain one below is quoted, with its inner quote escaped by a backslash.
  EXPECT_EQ(detail::formatMediaType(*d), "attachment; filename*=utf-8''r%C3%A9sum%C3%A9.txt");
  EXPECT_EQ(detail::formatMediaType({"attachment", {{"filename", "a\"b.txt"}}}),
            "attachment; filename=\"a\\\"b.txt\"");
}

}  // namespace
}  // namespace kv::webpanel::testing
