#include "query/players.h"

#include <memory>
#include <utility>

#include "base/json.h"
#include "base/strings.h"
#include "games/catalogue.h"
#include "net/http_client.h"
#include "platform/folder_file.h"
#include "platform/sockets.h"

namespace kv::query {

namespace {

using Clock = std::chrono::steady_clock;

// An ops.json beyond this is not read; real ones hold a few hundred bytes per operator.
constexpr std::uintmax_t kMaxOpsBytes = 16 << 20;

std::chrono::milliseconds leftUntil(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? left : std::chrono::milliseconds(0);
}

// The member `name` of an object: the exact spelling first, else any letter case.
const base::Json* member(const base::Json& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  if (auto it = obj.find(name); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (base::EqualFold(it.key(), name)) return &*it;
  }
  return nullptr;
}

// Decoding is strict about types, as a typed decoder is: a member of the wrong kind fails the
// whole document. null counts as missing.
std::optional<std::string> textOf(const base::Json* v) {
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<std::int64_t> intOf(const base::Json* v) {
  if (v == nullptr || v->is_null()) return 0;
  if (v->is_number_integer()) {
    if (v->is_number_unsigned() && v->get<std::uint64_t>() > INT64_MAX) return std::nullopt;
    return v->get<std::int64_t>();
  }
  return std::nullopt;
}

std::string sourceRequest() {
  std::string req("\xFF\xFF\xFF\xFFT", 5);
  req += "Source Engine Query";
  req.push_back('\0');
  return req;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<Uuid> parseHex32(std::string_view hex) {
  if (hex.size() != 32) return std::nullopt;
  Uuid out{};
  for (size_t i = 0; i < 16; ++i) {
    int hi = hexValue(hex[2 * i]), lo = hexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

}  // namespace

bool SupportsPlayerQuery(std::string_view slug) {
  return games::QueryOf(slug) != games::PlayerQuery::kNone;
}

std::optional<PlayerList> QueryPlayers(const Context& ctx, std::string_view slug,
                                       std::int64_t game_port, const Timeouts& t) {
  if (game_port <= 0 || game_port > 65535) return std::nullopt;
  int port = static_cast<int>(game_port);
  const std::string host = "127.0.0.1";
  const games::Game* game = games::Find(slug);
  if (game == nullptr) return std::nullopt;
  switch (game->query) {
    case games::PlayerQuery::kSource: {
      // Some games answer queries beside the game port.
      const int query_port = port + game->query_port_offset;
      if (query_port > 65535) return std::nullopt;
      return QuerySourcePlayers(host, query_port, t);
    }
    case games::PlayerQuery::kCitizenFx:
      return QueryCitizenFxPlayers(ctx, host, port, t);
    case games::PlayerQuery::kMinecraftJava:
      return QueryMinecraftPlayers(host, port, t);
    case games::PlayerQuery::kMinecraftBedrock:
      return QueryBedrockPlayers(host, port, t);
    case games::PlayerQuery::kNone:
      break;
  }
  return std::nullopt;
}

std::optional<PlayerList> QuerySourcePlayers(const std::string& host, int port, const Timeouts& t) {
  auto conn = platform::UdpConn::Dial(host, port);
  if (!conn) return std::nullopt;
  auto deadline = Clock::now() + t.exchange;
  const std::string request = sourceRequest();
  auto exchange = [&](const std::string& out) -> std::optional<std::string> {
    if (!(*conn)->Send(out)) return std::nullopt;
    auto in = (*conn)->Receive(4096, leftUntil(deadline));
    if (!in || in->size() < 6) return std::nullopt;
    return std::move(*in);
  };
  auto reply = exchange(request);
  if (!reply) return std::nullopt;
  // One challenge round only: a server that challenges again gets no further request.
  if ((*reply)[4] == 'A' && reply->size() >= 9) {
    reply = exchange(request + reply->substr(5, 4));
    if (!reply) return std::nullopt;
  }
  const std::string& d = *reply;
  if (d[4] != 'I') return std::nullopt;
  size_t p = 6;
  for (int text = 0; text < 4; ++text) {  // name, map, folder, game
    size_t zero = d.find('\0', p);
    if (zero == std::string::npos) return std::nullopt;
    p = zero + 1;
  }
  if (d.size() < p + 4) return std::nullopt;
  PlayerList out;
  out.online = static_cast<std::uint8_t>(d[p + 2]);
  out.max = static_cast<std::uint8_t>(d[p + 3]);
  out.partial = true;
  return out;
}

std::optional<PlayerList> QueryBedrockPlayers(const std::string& host, int port,
                                              const Timeouts& t) {
  auto conn = platform::UdpConn::Dial(host, port);
  if (!conn) return std::nullopt;
  auto deadline = Clock::now() + t.exchange;
  std::string ping(1, '\x01');
  ping += std::string(8, '\0');
  ping += std::string("\x00\xFF\xFF\x00\xFE\xFE\xFE\xFE\xFD\xFD\xFD\xFD\x12\x34\x56\x78", 16);
  ping += std::string(8, '\0');
  if (!(*conn)->Send(ping)) return std::nullopt;
  auto pong = (*conn)->Receive(2048, leftUntil(deadline));
  if (!pong || pong->size() <= 35 || (*pong)[0] != '\x1C') return std::nullopt;
  auto fields = base::Split(std::string_view(*pong).substr(35), ';');
  if (fields.size() < 6) return std::nullopt;
  auto online = base::ParseInt(fields[4]);
  auto max = base::ParseInt(fields[5]);
  if (!online || !max) return std::nullopt;
  PlayerList out;
  out.online = *online;
  out.max = *max;
  out.partial = true;
  return out;
}

std::optional<PlayerList> QueryCitizenFxPlayers(const Context& ctx, const std::string& host,
                                                int port, const Timeouts& t) {
  net::HttpClient http(net::HttpClient::Options{.timeout = t.http, .use_proxy = false});
  const std::string base = "http://" + host + ":" + std::to_string(port);
  auto get = [&](const std::string& path) -> std::optional<base::Json> {
    net::HttpClient::Request req;
    req.url = base + path;
    req.max_body_bytes = kMaxReplyBytes;
    auto resp = http.Do(ctx, req);
    if (!resp) return std::nullopt;
    auto j = base::ParseJsonBounded(resp->body);
    if (!j) return std::nullopt;
    return std::move(*j);
  };

  auto players = get("/players.json");
  if (!players || !(players->is_array() || players->is_null())) return std::nullopt;
  PlayerList out;
  if (players->is_array()) {
    for (const auto& e : *players) {
      if (!e.is_object() && !e.is_null()) return std::nullopt;
      auto name = textOf(member(e, "name"));
      auto id = intOf(member(e, "id"));
      auto ping = intOf(member(e, "ping"));
      if (!name || !id || !ping) return std::nullopt;
      PlayerEntry p{.name = *name, .ping = *ping, .server_id = *id};
      if (const auto* ids = member(e, "identifiers"); ids != nullptr && !ids->is_null()) {
        if (!ids->is_array()) return std::nullopt;
        std::vector<std::string> list;
        for (const auto& v : *ids) {
          auto s = textOf(&v);
          if (!s) return std::nullopt;
          list.push_back(std::move(*s));
        }
        if (!list.empty()) p.id = list.front();
        p.identifiers = std::move(list);
      }
      out.players.push_back(std::move(p));
    }
  }
  out.online = static_cast<std::int64_t>(out.players.size());

  // Only the limit is lost when the second document fails.
  if (auto dyn = get("/dynamic.json"); dyn && dyn->is_object()) {
    if (const auto* v = member(*dyn, "sv_maxclients"); v != nullptr) {
      std::optional<long long> max;
      if (v->is_number_integer()) {
        max = intOf(v);
      } else if (v->is_string()) {
        max = base::ParseInt(v->get<std::string>());
      }
      if (max) out.max = *max;
    }
  }
  return out;
}

Result<std::uint32_t> ReadVarInt(const std::function<Result<std::uint8_t>()>& next) {
  std::uint32_t v = 0;
  for (int i = 0; i < 5; ++i) {
    auto b = next();
    if (!b) return Fail(b.error());
    v |= static_cast<std::uint32_t>(*b & 0x7F) << (7 * i);
    if ((*b & 0x80) == 0) return v;
  }
  return Fail("varint is too long");
}

std::string WriteVarInt(std::uint32_t v) {
  std::string out;
  do {
    auto b = static_cast<std::uint8_t>(v & 0x7F);
    v >>= 7;
    if (v != 0) b |= 0x80;
    out.push_back(static_cast<char>(b));
  } while (v != 0);
  return out;
}

std::optional<PlayerList> QueryMinecraftPlayers(const std::string& host, int port,
                                                const Timeouts& t) {
  auto conn = platform::TcpConn::Dial(host, port, t.dial);
  if (!conn) return std::nullopt;
  auto& c = **conn;
  c.SetDeadline(Clock::now() + t.exchange);

  std::string body(1, '\0');  // handshake packet id
  body += WriteVarInt(static_cast<std::uint32_t>(-1));
  body += WriteVarInt(static_cast<std::uint32_t>(host.size())) + host;
  body.push_back(static_cast<char>((port >> 8) & 0xFF));
  body.push_back(static_cast<char>(port & 0xFF));
  body.push_back('\x01');  // next state: status
  if (!c.WriteAll(WriteVarInt(static_cast<std::uint32_t>(body.size())) + body)) {
    return std::nullopt;
  }
  if (!c.WriteAll(std::string("\x01\x00", 2))) return std::nullopt;

  auto next = [&]() -> Result<std::uint8_t> {
    char b = 0;
    if (auto st = c.ReadFull(&b, 1); !st) return Fail(st.error());
    return static_cast<std::uint8_t>(b);
  };
  if (!ReadVarInt(next) || !ReadVarInt(next)) return std::nullopt;  // packet length and id
  auto len = ReadVarInt(next);
  // The buffer is never sized by the server's word alone.
  if (!len || *len == 0 || *len > kMaxReplyBytes) return std::nullopt;
  std::string text(*len, '\0');
  if (!c.ReadFull(text.data(), text.size())) return std::nullopt;
  c.Close();

  auto status = base::ParseJsonBounded(text);
  if (!status || !status->is_object()) return std::nullopt;
  PlayerList out;
  const auto* players = member(*status, "players");
  if (players == nullptr || players->is_null()) return out;
  if (!players->is_object()) return std::nullopt;
  auto online = intOf(member(*players, "online"));
  auto max = intOf(member(*players, "max"));
  if (!online || !max) return std::nullopt;
  out.online = *online;
  out.max = *max;
  if (const auto* sample = member(*players, "sample"); sample != nullptr && !sample->is_null()) {
    if (!sample->is_array()) return std::nullopt;
    for (const auto& e : *sample) {
      if (!e.is_object() && !e.is_null()) return std::nullopt;
      auto name = textOf(member(e, "name"));
      auto id = textOf(member(e, "id"));
      if (!name || !id) return std::nullopt;
      if (name->empty()) continue;
      out.players.push_back({.name = std::move(*name), .id = std::move(*id)});
    }
  }
  out.partial = out.online > static_cast<std::int64_t>(out.players.size());
  return out;
}

std::optional<Uuid> ParseUuid(std::string_view s) {
  if (s.size() == 45 && base::StartsWithFold(s, "urn:uuid:")) s.remove_prefix(9);
  if (s.size() == 38 && s.front() == '{' && s.back() == '}') s = s.substr(1, 36);
  if (s.size() == 32) return parseHex32(s);
  if (s.size() != 36) return std::nullopt;
  std::string hex;
  for (size_t i = 0; i < s.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return std::nullopt;
    } else {
      hex.push_back(s[i]);
    }
  }
  return parseHex32(hex);
}

std::set<Uuid> ReadOppedIDs(const std::string& folder) {
  std::set<Uuid> out;
  if (folder.empty()) return out;
  // Beneath the server folder: a link may lead to a file that is not the server's, and a pipe
  // would hold the request.
  auto text = platform::ReadInFolder(folder, "ops.json", kMaxOpsBytes);
  if (!text) return out;
  // Written by the game (and by anyone with file access): parsed within a body's bounds.
  auto j = base::ParseJsonBounded(*text);
  if (!j || !j->is_array()) return out;
  for (const auto& e : *j) {
    if (!e.is_object()) return {};
    auto uuid = textOf(member(e, "uuid"));
    if (!uuid) return {};
    auto v = ParseUuid(*uuid);
    if (v && *v != Uuid{}) out.insert(*v);
  }
  return out;
}

}  // namespace kv::query
