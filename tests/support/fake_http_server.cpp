#include "support/fake_http_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <utility>

#include "support/run_binary.h"

namespace kv::testing {

namespace {

net::Router dispatcher(std::function<void(net::Request&, net::ResponseWriter&)> fn) {
  net::Router r;
  EXPECT_TRUE(r.Handle("/", std::move(fn)).has_value());
  return r;
}

void send(const FakeResponse& r, net::ResponseWriter& w) {
  for (const auto& [name, value] : r.headers) w.AddHeader(name, value);
  w.SetHeader("Content-Length", std::to_string(r.body.size()));
  w.WriteHeader(r.status);
  w.Write(r.body);
}

}  // namespace

FakeResponse FakeResponse::Json(const base::Json& body, int status) {
  FakeResponse r{status, base::DumpJson(body), {}};
  r.headers.emplace("Content-Type", "application/json");
  return r;
}

FakeHttpServer::FakeHttpServer(net::HttpServer::Options opts)
    : server_(dispatcher([this](net::Request& req, net::ResponseWriter& w) { dispatch(req, w); }),
              opts) {
  auto listener = net::Listener::Listen("127.0.0.1", 0);
  if (!listener) {
    ADD_FAILURE() << "fake http server: " << listener.error().What();
    return;
  }
  if (auto st = server_.Start(std::move(*listener)); !st) {
    ADD_FAILURE() << "fake http server: " << st.error().What();
  }
}

FakeHttpServer::~FakeHttpServer() { server_.Shutdown(std::chrono::milliseconds(0)); }

void FakeHttpServer::Route(std::string_view pattern, net::Handler handler) {
  std::lock_guard lk(mu_);
  if (auto st = routes_.Handle(pattern, std::move(handler)); !st) {
    ADD_FAILURE() << "fake http server: " << st.error().What();
  }
}

void FakeHttpServer::Route(std::string_view pattern,
                           std::function<FakeResponse(net::Request&)> handler) {
  Route(pattern, [handler = std::move(handler)](net::Request& req, net::ResponseWriter& w) {
    send(handler(req), w);
  });
}

void FakeHttpServer::Route(std::string_view pattern, FakeResponse response) {
  Route(pattern, [response = std::move(response)](net::Request&, net::ResponseWriter& w) {
    send(response, w);
  });
}

void FakeHttpServer::RouteSequence(std::string_view pattern, std::vector<FakeResponse> responses) {
  if (responses.empty()) {
    ADD_FAILURE() << "fake http server: a sequence needs at least one response";
    return;
  }
  struct State {
    std::mutex mu;
    std::vector<FakeResponse> responses;
    size_t next = 0;
  };
  auto state = std::make_shared<State>();
  state->responses = std::move(responses);
  Route(pattern, [state](net::Request&, net::ResponseWriter& w) {
    FakeResponse r;
    {
      std::lock_guard lk(state->mu);
      r = state->responses[std::min(state->next, state->responses.size() - 1)];
      ++state->next;
    }
    send(r, w);
  });
}

void FakeHttpServer::dispatch(net::Request& req, net::ResponseWriter& w) {
  net::Handler handler;
  {
    std::lock_guard lk(mu_);
    handler = routes_.Match(req);
    requests_.push_back(req);
  }
  handler(req, w);
}

std::vector<net::Request> FakeHttpServer::Requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

int FakeHttpServer::Count(std::string_view what) const {
  std::lock_guard lk(mu_);
  int n = 0;
  for (const auto& r : requests_) {
    if (r.pattern == what || r.path == what || r.method + " " + r.path == what) ++n;
  }
  return n;
}

std::vector<std::string> FakeHttpServer::Targets() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& r : requests_) {
    out.push_back(r.raw_query.empty() ? r.path : r.path + "?" + r.raw_query);
  }
  return out;
}

void FakeHttpServer::ClearRequests() {
  std::lock_guard lk(mu_);
  requests_.clear();
}

std::string FakeHttpServer::URL() const {
  return "http://127.0.0.1:" + std::to_string(server_.Port());
}

std::string ClosedURL() { return "http://127.0.0.1:" + std::to_string(FreePort()); }

}  // namespace kv::testing
