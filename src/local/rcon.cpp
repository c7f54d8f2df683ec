#include "local/rcon.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "base/crypto.h"
#include "base/strings.h"
#include "games/catalogue.h"
#include "local/fileutil.h"
#include "local/gmod.h"
#include "local/process.h"
#include "platform/file_modes.h"
#include "platform/files.h"
#include "platform/folder_file.h"
#include "platform/netif.h"
#include "platform/paths.h"

namespace kv::local {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::uint32_t kMaxPacket = 1'048'576;
constexpr size_t kMaxReply = 4'194'304;

void putLE(std::string& out, std::int32_t v) {
  auto u = static_cast<std::uint32_t>(v);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((u >> (8 * i)) & 0xFF));
}

std::int32_t getLE(const char* p) {
  std::uint32_t u = 0;
  for (int i = 3; i >= 0; --i) u = (u << 8) | static_cast<std::uint8_t>(p[i]);
  return static_cast<std::int32_t>(u);
}

// Writes every non-blank line of a reply into the console.
void emitReply(Process& p, const std::string& reply) {
  for (const auto& line : base::Split(detail::normalizeNewlines(reply), '\n')) {
    if (!base::TrimSpace(line).empty()) p.emit(line);
  }
}

bool isPrivateUsable(const std::string& ip) {
  // Leaves out loopback, link-local, unspecified and multicast addresses.
  auto parts = base::Split(ip, '.');
  if (parts.size() != 4) return false;
  auto a = base::ParseInt(parts[0]);
  auto b = base::ParseInt(parts[1]);
  if (!a || !b) return false;
  if (*a == 127 || *a == 0 || (*a >= 224 && *a <= 239)) return false;
  if (*a == 169 && *b == 254) return false;
  return true;
}

std::string unquoteTrim(std::string_view s) {
  std::string v(base::TrimSpace(s));
  while (!v.empty() && v.front() == '"') v.erase(0, 1);
  while (!v.empty() && v.back() == '"') v.pop_back();
  return std::string(base::TrimSpace(v));
}

std::string cs16Path(const std::string& folder, std::string_view file) {
  return (platform::PathFromUTF8(folder) / "server" / "cstrike" / file).string();
}

// Configuration files and start scripts of the server folder are small.
constexpr std::size_t kRconMaxFileBytes = 4 << 20;

// A file of the server folder, read beneath it (no link, no pipe); "" when it cannot be.
std::string rconReadOrEmpty(const std::string& folder, const std::string& path) {
  return platform::ReadInFolder(folder, path, kRconMaxFileBytes).value_or("");
}

}  // namespace

// --- Source RCON ---

bool isSourceRconGame(std::string_view slug) {
  return games::StartRulesOf(slug).commands == games::Commands::kSourceRcon;
}

std::string sourceRconPassword(const std::string& folder, std::string_view slug) {
  if (games::StartRulesOf(slug).commands != games::Commands::kSourceRcon) {
    return "";
  }
  std::string cfg = rconReadOrEmpty(
      folder,
      (platform::PathFromUTF8(folder) / "server" / "garrysmod" / "cfg" / "server.cfg").string());
  static const RE2 tok(R"x("([^"]*)"|(\S+))x");
  bool any = false;
  std::string value;
  for (const auto& raw : base::Split(cfg, '\n')) {
    std::string line(base::TrimSpace(raw));
    re2::StringPiece in(line);
    re2::StringPiece q, w;
    std::vector<std::pair<std::string, bool>> toks;
    while (toks.size() < 2 && RE2::FindAndConsume(&in, tok, &q, &w)) {
      if (q.data() != nullptr) {
        toks.emplace_back(std::string(q), true);
      } else {
        toks.emplace_back(std::string(w), false);
      }
      q = w = re2::StringPiece();
    }
    if (toks.size() < 2 || !base::EqualFold(toks[0].first, "rcon_password") || toks[0].second) {
      continue;
    }
    any = true;
    if (toks[1].second) {
      value = toks[1].first;
    } else if (!toks[1].first.starts_with("//")) {
      value = toks[1].first;
    }
  }
  if (any) return value;
  return sourceOption(gmodArguments(folder), {"+rcon_password"}).first;
}

Status writeSourcePacket(platform::TcpConn& conn, std::int32_t id, std::int32_t type,
                         std::string_view body) {
  std::string buf;
  buf.reserve(body.size() + 14);
  putLE(buf, static_cast<std::int32_t>(body.size() + 10));
  putLE(buf, id);
  putLE(buf, type);
  buf.append(body);
  buf.push_back('\0');
  buf.push_back('\0');
  return conn.WriteAll(buf);
}

Result<SourcePacket> readSourcePacket(platform::TcpConn& conn) {
  char head[4];
  if (auto st = conn.ReadFull(head, 4); !st) return Fail(st.error());
  auto size = static_cast<std::uint32_t>(getLE(head));
  if (size < 10 || size > kMaxPacket) return Fail(fmt::format("invalid RCON packet size {}", size));
  std::string rest(size, '\0');
  if (auto st = conn.ReadFull(rest.data(), size); !st) return Fail(st.error());
  SourcePacket p;
  p.id = getLE(rest.data());
  p.type = getLE(rest.data() + 4);
  p.body = rest.substr(8, size - 10);
  while (!p.body.empty() && p.body.back() == '\0') p.body.pop_back();
  return p;
}

Result<std::string> sourceRconSession(platform::TcpConn& conn, const std::string& password,
                                      const std::string& command,
                                      std::chrono::milliseconds timeout) {
  conn.SetDeadline(platform::TcpConn::Clock::now() + timeout);
  if (auto st = writeSourcePacket(conn, 1, 3, password); !st) return Fail(st.error());
  bool answered = false;
  for (int i = 0; i < 2 && !answered; ++i) {
    auto pkt = readSourcePacket(conn);
    if (!pkt) return Fail(pkt.error());
    if (pkt->type != 2) continue;
    if (pkt->id != 1) return Fail("RCON rejected the password");
    answered = true;
  }
  if (!answered) return Fail("RCON did not answer authentication");
  if (auto st = writeSourcePacket(conn, 2, 2, command); !st) return Fail(st.error());
  if (auto st = writeSourcePacket(conn, 3, 0, ""); !st) return Fail(st.error());
  std::string reply;
  for (int i = 0; i < 1024; ++i) {
    auto pkt = readSourcePacket(conn);
    if (!pkt) return Fail(pkt.error());
    if (pkt->id == -1) return Fail("RCON rejected the command");
    if (pkt->id == 3) return reply;
    if (pkt->id == 2 && pkt->type == 0) {
      reply += pkt->body;
      if (reply.size() > kMaxReply) return Fail("RCON reply is too large");
    }
  }
  return Fail("RCON did not finish the command response");
}

std::vector<std::string> localDialCandidates() {
  std::vector<std::string> out = {"127.0.0.1", "::1"};
  auto ifs = platform::ListInterfaces();
  if (!ifs) return out;
  for (const auto& nif : *ifs) {
    if (!nif.up || nif.loopback) continue;
    for (const auto& a : nif.addrs) {
      if (!a.v4 || !isPrivateUsable(a.ip)) continue;
      if (std::find(out.begin(), out.end(), a.ip) == out.end()) out.push_back(a.ip);
    }
  }
  return out;
}

Status sendSourceRconCommand(Process& p, const std::string& text, bool echo) {
  if (!p.IsRunning()) {
    p.EmitSystem("Server is not running.");
    return Fail("server not running");
  }
  std::string folder = p.Path();
  std::string password = sourceRconPassword(folder, p.GameSlug());
  if (password.empty()) {
    const std::string msg =
        "RCON is disabled; set an RCON password in Config and restart the server";
    p.EmitSystem(msg);
    return Fail(msg);
  }
  int port = gmodPort(folder, p.Port());
  if (port <= 0) port = games::PortsOf("gmod").game;
  if (echo) p.emit("> " + text);
  std::unique_ptr<platform::TcpConn> conn;
  Error last("no address to dial");
  for (const auto& host : localDialCandidates()) {
    auto c = platform::TcpConn::Dial(host, port, 1s);
    if (c) {
      conn = std::move(*c);
      break;
    }
    last = c.error();
  }
  if (!conn) {
    p.EmitSystem("RCON failed: " + last.What());
    return Fail(last);
  }
  auto reply = sourceRconSession(*conn, password, text, 4s);
  conn->Close();
  if (!reply) {
    p.EmitSystem("RCON failed: " + reply.error().What());
    return Fail(reply.error());
  }
  emitReply(p, *reply);
  return Ok();
}

// --- GoldSrc RCON ---

bool IsGoldSrcGame(std::string_view slug) {
  return games::StartRulesOf(slug).commands == games::Commands::kGoldSrcRcon;
}

int indexFoldASCII(std::string_view text, std::string_view word) {
  if (word.size() > text.size()) return -1;
  for (size_t i = 0; i + word.size() <= text.size(); ++i) {
    if (base::EqualFold(text.substr(i, word.size()), word)) return static_cast<int>(i);
  }
  return -1;
}

std::string rconChallengeOf(std::string_view received) {
  constexpr std::string_view kWord = "challenge rcon";
  int at = indexFoldASCII(received, kWord);
  if (at < 0) return "";
  size_t i = static_cast<size_t>(at) + kWord.size();
  while (i < received.size() && (received[i] == ' ' || received[i] == '\t' || received[i] == '\r' ||
                                 received[i] == '\n')) {
    ++i;
  }
  size_t start = i;
  while (i < received.size() && received[i] >= '0' && received[i] <= '9') ++i;
  return std::string(received.substr(start, i - start));
}

Result<std::string> GoldSrcRcon(const std::string& host, int port, const std::string& password,
                                const std::string& command, std::chrono::milliseconds timeout) {
  if (base::TrimSpace(password).empty()) {
    return Fail("this server has no rcon_password set, so it takes no commands");
  }
  if (timeout <= 0ms) timeout = 4s;
  auto conn = platform::UdpConn::Dial(host, port);
  if (!conn) {
    return Fail(Error::Wrapping("could not reach the server over RCON: " + conn.error().What(),
                                conn.error()));
  }
  const std::string head("\xFF\xFF\xFF\xFF", 4);
  if (auto st = (*conn)->Send(head + "challenge rcon\n"); !st) {
    return Fail(
        Error::Wrapping("could not ask for an RCON challenge: " + st.error().What(), st.error()));
  }
  auto answer = (*conn)->Receive(4096, timeout);
  std::string challenge = answer ? rconChallengeOf(*answer) : "";
  if (challenge.empty()) return Fail("the server did not answer the RCON challenge");
  std::string cmd = head + fmt::format("rcon {} \"{}\" {}", challenge, password, command) + "\n";
  if (auto st = (*conn)->Send(cmd); !st) {
    return Fail(Error::Wrapping("could not send the command: " + st.error().What(), st.error()));
  }
  std::string reply;
  bool collected = false;
  for (;;) {
    auto dg = (*conn)->Receive(65535, collected ? 700ms : timeout);
    if (!dg) {
      if (collected) break;
      return Fail("the server did not answer on the RCON port in time");
    }
    const std::string& d = *dg;
    size_t n = d.size();
    if (n > 4) {
      size_t start = 4;
      bool split =
          static_cast<std::uint8_t>(d[0]) == 0xFE && static_cast<std::uint8_t>(d[1]) == 0xFF &&
          static_cast<std::uint8_t>(d[2]) == 0xFF && static_cast<std::uint8_t>(d[3]) == 0xFF;
      bool usable = true;
      if (split) {
        if (n <= 9) {
          usable = false;
        } else {
          start = (n > 12 && d.compare(9, 4, head) == 0) ? 13 : 9;
        }
      }
      if (usable) {
        if (start < n && (d[start] == 'l' || d[start] == 'n')) ++start;
        if (start <= n) reply += d.substr(start);
        collected = collected || !reply.empty();
      }
    }
    if (n < 1000) break;
  }
  auto isTrim = [](char c) { return c == '\0' || c == '\r' || c == '\n' || c == ' '; };
  size_t b = 0, e = reply.size();
  while (b < e && isTrim(reply[b])) ++b;
  while (e > b && isTrim(reply[e - 1])) --e;
  reply = reply.substr(b, e - b);
  if (base::StartsWithFold(reply, "bad rcon_password")) {
    return Fail("the server refused the RCON password in cstrike/server.cfg");
  }
  return reply;
}

Status sendGoldSrcCommand(Process& p, const std::string& text, bool echo) {
  std::string password = CS16RconPassword(p.Path());
  if (password.empty()) {
    p.EmitSystem(
        "This server has no rcon_password in cstrike/server.cfg, so it takes no commands. Set "
        "one in Config and restart it.");
    return Fail("no rcon_password set");
  }
  int port = p.Port() > 0 ? p.Port() : games::PortsOf("cs16").game;
  if (echo) p.emit("> " + text);
  auto reply = GoldSrcRcon("127.0.0.1", port, password, text, 4s);
  if (!reply) {
    p.EmitSystem(reply.error().What());
    return Fail(reply.error());
  }
  emitReply(p, *reply);
  return Ok();
}

// --- Counter-Strike 1.6 folder ---

std::string CS16RconPassword(const std::string& folder) {
  std::string text =
      detail::normalizeNewlines(rconReadOrEmpty(folder, cs16Path(folder, "server.cfg")));
  std::string found;
  for (const auto& raw : base::Split(text, '\n')) {
    std::string_view line = base::TrimSpace(raw);
    if (line.starts_with("//")) continue;
    if (!base::StartsWithFold(line, "rcon_password")) continue;
    std::string v = unquoteTrim(line.substr(13));
    if (!v.empty()) found = v;
  }
  return found;
}

std::string newRconPassword() {
  auto bytes = base::RandomBytes(10);
  std::string out;
  for (auto b : bytes) out += fmt::format("{:02x}", static_cast<std::uint8_t>(b));
  return out;
}

std::pair<std::string, bool> cs16WithGeneratedRconPassword(std::string_view text,
                                                           const std::string& password) {
  std::string eol = (text.empty() || text.find("\r\n") != std::string_view::npos) ? "\r\n" : "\n";
  auto lines = base::Split(detail::normalizeNewlines(text), '\n');
  std::string new_line = "rcon_password \"" + password + "\"";
  for (auto& line : lines) {
    std::string_view l = line;
    while (!l.empty() && (l.front() == ' ' || l.front() == '\t')) l.remove_prefix(1);
    if (l.starts_with("//") || !base::StartsWithFold(l, "rcon_password")) continue;
    std::string v = unquoteTrim(base::TrimSpace(l).substr(13));
    if (!base::EqualFold(v, "swapthis")) return {std::string(text), false};
    line = new_line;
    return {base::Join(lines, eol), true};
  }
  while (!lines.empty() && base::TrimSpace(lines.back()).empty()) lines.pop_back();
  lines.push_back(new_line);
  return {base::Join(lines, eol) + eol, true};
}

std::string CS16EnsureRconPassword(const std::string& folder) {
  std::string path = cs16Path(folder, "server.cfg");
  auto read = platform::ReadInFolder(folder, path, kRconMaxFileBytes);
  if (!read) return "";
  auto [text, changed] = cs16WithGeneratedRconPassword(*read, newRconPassword());
  if (!changed) return "";
  // It now holds the RCON password: owner only, from the first byte written.
  if (!platform::ReplaceInFolder(folder, path, text, platform::kPrivateFileMode,
                                 platform::ModeRule::kExactly)) {
    return "";
  }
  return CS16RconPassword(folder);
}

std::vector<std::string> CS16InstalledMaps(const std::string& folder) {
  std::vector<std::string> maps;
  std::error_code ec;
  fs::directory_iterator it(cs16Path(folder, "maps"), ec);
  if (ec) return maps;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code e2;
    if (it->is_directory(e2)) continue;
    auto p = it->path();
    if (base::ToLower(p.extension().string()) != ".bsp") continue;
    maps.push_back(p.stem().string());
  }
  std::sort(maps.begin(), maps.end(), [](const std::string& a, const std::string& b) {
    return base::ToLower(a) < base::ToLower(b);
  });
  return maps;
}

std::string cs16StartMapOf(std::string_view liblist) {
  for (const auto& raw : base::Split(detail::normalizeNewlines(liblist), '\n')) {
    std::string_view line = base::TrimSpace(raw);
    if (line.starts_with("//") || !base::StartsWithFold(line, "startmap")) continue;
    std::string v = unquoteTrim(line.substr(8));
    if (!v.empty()) return v;
  }
  return "";
}

bool cs16SafeMapName(std::string_view map) {
  static const RE2 re("^[A-Za-z0-9_.-]+$");
  return RE2::FullMatch(map, re);
}

std::string CS16StartMap(const std::string& folder) {
  std::string configured = cs16StartMapOf(rconReadOrEmpty(folder, cs16Path(folder, "liblist.gam")));
  auto installed = CS16InstalledMaps(folder);
  // Names reach the start scripts, so only plain map names are taken.
  std::erase_if(installed, [](const std::string& m) { return !cs16SafeMapName(m); });
  if (!configured.empty() && cs16SafeMapName(configured)) {
    bool listed = installed.empty() ||
                  std::any_of(installed.begin(), installed.end(),
                              [&](const std::string& m) { return base::EqualFold(m, configured); });
    if (listed) return configured;
  }
  for (const auto& m : installed) {
    if (base::EqualFold(m, "de_dust2")) return m;
  }
  if (!installed.empty()) return installed.front();
  return "de_dust2";
}

std::string CS16ScriptWithStartMap(std::string_view script, const std::string& map) {
  std::string out(script);
  if (out.empty() || base::TrimSpace(map).empty()) return out;
  static const RE2 re(R"(\+map\s+\S+)");
  std::string repl = "+map " + map;
  // Backslashes are literal in the replacement.
  std::string escaped;
  for (char c : repl) {
    if (c == '\\') escaped += '\\';
    escaped += c;
  }
  RE2::GlobalReplace(&out, re, escaped);
  return out;
}

std::string CS16EnsureStartMapInStartScript(const std::string& folder) {
  std::string map = CS16StartMap(folder);
  bool wrote = false;
  for (auto [name, mode] : {std::pair{"start.bat", platform::kSharedFileMode},
                            std::pair{"start.sh", platform::kExecutableMode}}) {
    auto read = platform::ReadInFolder(folder, name, kRconMaxFileBytes);
    if (!read || read->empty()) continue;
    std::string next = CS16ScriptWithStartMap(*read, map);
    if (next == *read) continue;
    if (platform::ReplaceInFolder(folder, name, next, mode)) wrote = true;
  }
  return wrote ? map : "";
}

}  // namespace kv::local
