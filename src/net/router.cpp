#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "net/http_server.h"

namespace kv::net {

namespace {

// The order of the values is the order of precedence.
enum class SegmentKind { kLiteral = 0, kOne = 1, kRest = 2 };

struct Segment {
  SegmentKind kind;
  std::string text;  // the literal, or the wildcard's name ("" for a trailing "/")
};

bool isTokenChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isName(std::string_view s) {
  if (s.empty() || (s[0] >= '0' && s[0] <= '9')) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  });
}

// "/a/b/" -> {"a", "b", ""}; "/" -> {""}.
std::vector<std::string_view> splitPath(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.starts_with('/')) path.remove_prefix(1);
  for (;;) {
    auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// 0: the method itself, 1: GET serving HEAD, 2: any method, -1: no match.
int methodRank(const std::string& route_method, const std::string& method) {
  if (route_method.empty()) return 2;
  if (route_method == method) return 0;
  if (route_method == "GET" && method == "HEAD") return 1;
  return -1;
}

}  // namespace

struct Router::Route {
  std::string pattern;
  std::string method;  // "" for any
  std::vector<Segment> segments;
  Handler handler;
  RouteOptions opts;

  // Same method and shape: one would always shadow the other.
  bool SameAs(const Route& o) const {
    if (method != o.method || segments.size() != o.segments.size()) return false;
    for (size_t i = 0; i < segments.size(); ++i) {
      const auto& a = segments[i];
      const auto& b = o.segments[i];
      if (a.kind != b.kind || (a.kind == SegmentKind::kLiteral && a.text != b.text)) return false;
    }
    return true;
  }

  bool MatchPath(std::string_view path, const std::vector<std::string_view>& parts,
                 std::map<std::string, std::string>& params) const {
    for (size_t i = 0; i < segments.size(); ++i) {
      const Segment& seg = segments[i];
      if (i >= parts.size()) return false;
      if (seg.kind == SegmentKind::kRest) {
        // parts are views into path, so the rest is everything from this part on.
        if (!seg.text.empty()) {
          params[seg.text] = std::string(path.substr(parts[i].data() - path.data()));
        }
        return true;
      }
      if (seg.kind == SegmentKind::kLiteral) {
        if (parts[i] != seg.text) return false;
      } else {
        if (parts[i].empty()) return false;
        params[seg.text] = std::string(parts[i]);
      }
    }
    return segments.size() == parts.size();
  }

  // Negative when this route's path is more specific than o's, for paths both match.
  int ComparePath(const Route& o) const {
    for (size_t i = 0; i < segments.size() && i < o.segments.size(); ++i) {
      auto a = segments[i].kind;
      auto b = o.segments[i].kind;
      if (a != b) return a < b ? -1 : 1;
      if (a == SegmentKind::kRest) return 0;
    }
    return 0;
  }
};

namespace {

Result<std::vector<Segment>> parseSegments(std::string_view path) {
  std::vector<Segment> out;
  std::set<std::string, std::less<>> names;
  auto parts = splitPath(path);
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string_view s = parts[i];
    bool last = i + 1 == parts.size();
    if (s.starts_with('{')) {
      if (!s.ends_with('}')) return Fail("wildcard must fill a whole segment");
      std::string_view name = s.substr(1, s.size() - 2);
      bool rest = name.ends_with("...");
      if (rest) name.remove_suffix(3);
      if (!isName(name)) return Fail("bad wildcard name \"" + std::string(name) + "\"");
      if (rest && !last) {
        // Appended piece by piece: GCC 12 warns falsely about "{" + std::string in Release.
        std::string msg = "{";
        msg.append(name).append("...} must be the last segment");
        return Fail(std::move(msg));
      }
      if (!names.emplace(name).second)
        return Fail("duplicate wildcard \"" + std::string(name) + "\"");
      out.push_back({rest ? SegmentKind::kRest : SegmentKind::kOne, std::string(name)});
    } else if (s.find_first_of("{}") != std::string_view::npos) {
      return Fail("wildcard must fill a whole segment");
    } else if (s.empty()) {
      if (!last) return Fail("empty segment");
      out.push_back({SegmentKind::kRest, ""});
    } else {
      out.push_back({SegmentKind::kLiteral, std::string(s)});
    }
  }
  return out;
}

void replyAllow(const std::string& allow, ResponseWriter& w) {
  w.SetHeader("Allow", allow);
  w.Reply(405, "405 method not allowed\n");
}

}  // namespace

Status Router::Handle(std::string_view pattern, Handler h, RouteOptions opts) {
  auto bad = [&](const std::string& why) {
    return Fail("pattern \"" + std::string(pattern) + "\": " + why);
  };
  if (!h) return bad("no handler");
  std::string_view path = pattern;
  std::string method;
  if (auto sp = pattern.find(' '); sp != std::string_view::npos) {
    method = std::string(pattern.substr(0, sp));
    path = pattern.substr(sp + 1);
    while (path.starts_with(' ')) path.remove_prefix(1);
    if (method.empty() || !std::all_of(method.begin(), method.end(), isTokenChar)) {
      return bad("bad method");
    }
  }
  if (!path.starts_with('/')) return bad("path must begin with /");
  auto segments = parseSegments(path);
  if (!segments) return bad(segments.error().What());

  auto route = std::make_shared<Route>();
  route->pattern = std::string(pattern);
  route->method = std::move(method);
  route->segments = std::move(*segments);
  route->handler = std::move(h);
  route->opts = opts;
  // Routes are shared between copies of a Router, so a replacement is a new object.
  for (auto& existing : routes_) {
    if (existing->SameAs(*route)) {
      existing = std::move(route);
      return Ok();
    }
  }
  routes_.push_back(std::move(route));
  return Ok();
}

const Router::Route* Router::find(std::string_view method_view, std::string_view path,
                                  std::map<std::string, std::string>* params,
                                  std::vector<std::string>* allowed) const {
  const std::string method(method_view);
  auto parts = splitPath(path);
  const Route* best = nullptr;
  int best_rank = 0;
  std::map<std::string, std::string> best_params;
  std::map<std::string, std::string> candidate;
  for (const auto& route : routes_) {
    candidate.clear();
    if (!route->MatchPath(path, parts, candidate)) continue;
    int rank = methodRank(route->method, method);
    if (rank < 0) {
      if (allowed != nullptr) {
        allowed->push_back(route->method);
        if (route->method == "GET") allowed->push_back("HEAD");
      }
      continue;
    }
    if (best != nullptr) {
      int c = route->ComparePath(*best);
      if (c > 0 || (c == 0 && rank >= best_rank)) continue;
    }
    best = route.get();
    best_rank = rank;
    best_params.swap(candidate);
  }
  if (best != nullptr && params != nullptr) *params = std::move(best_params);
  return best;
}

Handler Router::Match(Request& req) const {
  std::vector<std::string> allowed;
  std::map<std::string, std::string> params;
  if (const Route* best = find(req.method, req.path, &params, &allowed)) {
    req.params = std::move(params);
    req.pattern = best->pattern;
    return best->handler;
  }
  req.params.clear();
  req.pattern.clear();
  if (!allowed.empty()) {
    std::sort(allowed.begin(), allowed.end());
    allowed.erase(std::unique(allowed.begin(), allowed.end()), allowed.end());
    std::string allow;
    for (const auto& m : allowed) {
      if (!allow.empty()) allow += ", ";
      allow += m;
    }
    return [allow](Request&, ResponseWriter& w) { replyAllow(allow, w); };
  }
  if (not_found_) return not_found_;
  return [](Request&, ResponseWriter& w) { w.Reply(404, "404 page not found\n"); };
}

std::optional<size_t> Router::BodyLimit(std::string_view method, std::string_view path) const {
  const Route* r = find(method, path, nullptr, nullptr);
  if (r == nullptr) return std::nullopt;
  return r->opts.max_body_bytes;
}

const RouteOptions::Reply* Router::TooLargeReply(std::string_view method,
                                                 std::string_view path) const {
  const Route* r = find(method, path, nullptr, nullptr);
  if (r == nullptr || !r->opts.too_large) return nullptr;
  return &*r->opts.too_large;
}

const std::function<std::unique_ptr<BodySink>(Request&, ResponseWriter&)>* Router::BodyStager(
    std::string_view method, std::string_view path) const {
  const Route* r = find(method, path, nullptr, nullptr);
  if (r == nullptr || !r->opts.stage_body) return nullptr;
  return &r->opts.stage_body;
}

}  // namespace kv::net
