// Raw bytes at the HTTP server, through its real parser on a loopback socket: request lines,
// headers, chunked and sized bodies, kept-alive requests in a row, multipart uploads read by
// the panel's form reader, Range headers on the panel's static replies, and WebSocket frames
// after an upgrade. The server must answer or close within the time limit, and keep serving.
#include "net/http_server.h"

#include <string>

#include "exchange.h"
#include "fuzz.h"
#include "webpanel/detail/multipart.h"
#include "webpanel/detail/panel.h"

KV_FUZZ_TOKENS("GET /file HTTP/1.1\r\n", "POST /upload HTTP/1.1\r\n", "POST /echo HTTP/1.1\r\n",
               "GET /ws HTTP/1.1\r\n", "Host: x\r\n", "\r\n", "\r\n\r\n",
               "Content-Length: ", "Transfer-Encoding: chunked\r\n", "0\r\n\r\n", "ffffffff\r\n",
               ";ext=1", "Connection: close\r\n", "Connection: Upgrade\r\n",
               "Upgrade: websocket\r\n", "Sec-WebSocket-Version: 13\r\n",
               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n", "Range: bytes=", "0-", "-5", ",",
               "Content-Type: multipart/form-data; boundary=", "--XyZ\r\n", "--XyZ--\r\n",
               "Content-Disposition: form-data; name=\"file\"; ", "filename=\"a.png\"\r\n",
               std::string("\x81\x85\x01\x02\x03\x04", 6), std::string("\x88\x80\0\0\0\0", 6),
               std::string("\x82\xff", 2), std::string("\x01\x80\0\0\0\0", 6),
               std::string("\x80\x80\0\0\0\0", 6), "Expect: 100-continue\r\n", "HTTP/1.0",
               "%2e%2e/", "?a=%zz")

namespace net = kv::net;
namespace wd = kv::webpanel::detail;

namespace {

std::unique_ptr<net::HttpServer> g_server;
int g_port = 0;

void start() {
  net::Router r;
  (void)r.Handle("POST /echo", [](net::Request& req, net::ResponseWriter& w) {
    w.Write(std::to_string(req.body.size()) + " " + req.Query("a"));
  });
  (void)r.Handle("POST /upload", [](net::Request& req, net::ResponseWriter& w) {
    auto boundary = wd::formBoundary(req.Header("Content-Type"));
    if (!boundary) return w.WriteHeader(400);
    auto parts = wd::parseMultipart(req.body, *boundary);
    if (!parts) return w.WriteHeader(400);
    for (const auto& p : *parts) {
      if (p.content.data() < req.body.data() ||
          p.content.data() + p.content.size() > req.body.data() + req.body.size()) {
        kv::fuzz::Fail("a form part points outside the body");
      }
    }
    const wd::FormPart* file = wd::formFile(*parts, "file");
    w.Write(file ? *file->filename : "none");
  });
  (void)r.Handle("GET /file", [](net::Request& req, net::ResponseWriter& w) {
    static const std::string kContent(1000, 'c');
    wd::serveContent(req, w, "text/plain", kContent);
  });
  (void)r.Handle("GET /ws", [](net::Request&, net::ResponseWriter& w) {
    auto ws = w.UpgradeWebSocket();
    if (!ws) return;
    for (;;) {
      auto msg = (*ws)->Read();
      if (!msg) return;
      (void)(*ws)->WriteText(*msg);
    }
  });
  net::HttpServer::Options o;
  o.header_timeout = std::chrono::milliseconds(500);
  o.body_grace = std::chrono::milliseconds(500);
  o.keep_alive_timeout = std::chrono::milliseconds(500);
  o.idle_timeout = std::chrono::milliseconds(500);
  o.max_body_bytes = 64 * 1024;
  o.max_ws_message_bytes = 16 * 1024;
  g_server = std::make_unique<net::HttpServer>(std::move(r), o);
  auto l = net::Listener::Listen("127.0.0.1", 0);
  if (!l) kv::fuzz::Fail("cannot listen: " + l.error().What());
  if (auto st = g_server->Start(std::move(*l)); !st) kv::fuzz::Fail("cannot serve");
  g_port = g_server->Port();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (!g_server) {
    start();
    std::atexit([] { g_server.reset(); });
  }
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // Generous limits: the machine may be busy, and the driver runs at a low priority.
  auto got = kv::fuzz::Exchange(g_port, bytes, std::chrono::seconds(15));
  if (!got.closed) kv::fuzz::Fail("the server neither answered nor closed in time");
  // Still serving: a plain request on a new connection gets its answer.
  std::string reply;
  for (int attempt = 0; attempt < 3 && reply.find("200 OK") == std::string::npos; ++attempt) {
    reply = kv::fuzz::Exchange(g_port,
                               "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n"
                               "Connection: close\r\n\r\nok",
                               std::chrono::seconds(5))
                .reply;
  }
  if (reply.find("200 OK") == std::string::npos) {
    kv::fuzz::Fail("the server stopped answering: " + reply);
  }
  return 0;
}
