// An HTTP server on 127.0.0.1 for tests: routes to lambdas and records every request.
// The fakes of outside services (account API, Farwire API, download hosts) are built on it.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "net/http_server.h"

namespace kv::testing {

struct FakeResponse {
  int status = 200;
  std::string body;
  net::Headers headers;

  // A JSON body with its Content-Type.
  static FakeResponse Json(const base::Json& body, int status = 200);
};

// Serves from its constructor to its destructor at an ephemeral port. Routes may be added and
// replaced while it serves; unrouted requests get 404 (and are recorded too). Thread-safe.
class FakeHttpServer {
 public:
  explicit FakeHttpServer(net::HttpServer::Options opts = {});
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  // Patterns as net::Router takes them; a malformed pattern fails the running test.
  void Route(std::string_view pattern, net::Handler handler);
  void Route(std::string_view pattern, std::function<FakeResponse(net::Request&)> handler);
  void Route(std::string_view pattern, FakeResponse response);
  // Answers the requests of `pattern` with `responses` in turn; the last one answers every
  // request after them (a rate limit that lifts, a host that fails once).
  void RouteSequence(std::string_view pattern, std::vector<FakeResponse> responses);

  // Every request so far, in arrival order, with params and pattern of the route that served it.
  std::vector<net::Request> Requests() const;
  // How many requests had `what` as their matched pattern, their path, or "METHOD path".
  int Count(std::string_view what) const;
  // The path and query ("/a/b?c=1") of every request so far, in arrival order.
  std::vector<std::string> Targets() const;
  void ClearRequests();

  // "http://127.0.0.1:PORT"
  std::string URL() const;
  int Port() const { return server_.Port(); }

 private:
  void dispatch(net::Request& req, net::ResponseWriter& w);

  mutable std::mutex mu_;
  net::Router routes_;
  std::vector<net::Request> requests_;
  net::HttpServer server_;  // last: stops before the state its handlers use goes away
};

// "http://127.0.0.1:PORT" where nothing listens (no server is started for it).
std::string ClosedURL();

}  // namespace kv::testing
