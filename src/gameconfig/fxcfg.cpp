// "fxcfg": console-style directive lines ("sv_maxclients 48", "set rcon_password "x"",
// "endpoint_add_tcp "0.0.0.0:<port>""). Lines starting with "#" are never matched or changed,
// which also leaves alone what other features comment out in the same file.
#include <optional>
#include <string>
#include <vector>

#include "base/strings.h"
#include "gameconfig/detail/text.h"
#include "gameconfig/formats.h"

namespace kv::gameconfig {
namespace {

constexpr std::string_view kRconDirective = "set rcon_password";
constexpr std::string_view kTcpEndpoint = "endpoint_add_tcp";
constexpr std::string_view kUdpEndpoint = "endpoint_add_udp";

// The argument of `directive` on a line without its indentation: after a blank or tab, cut at
// an inline comment, trailing blanks removed and one outer pair of double quotes taken off.
std::optional<std::string> fxArg(std::string_view line, std::string_view directive) {
  if (line.size() <= directive.size() || !base::StartsWithFold(line, directive)) {
    return std::nullopt;
  }
  char sep = line[directive.size()];
  if (sep != ' ' && sep != '\t') return std::nullopt;
  std::string_view arg = detail::TrimIndent(line.substr(directive.size() + 1));
  arg = arg.substr(0, detail::InlineComment(arg));
  arg = detail::TrimTrailingBlanks(arg);
  if (arg.size() >= 2 && arg.front() == '"' && arg.back() == '"') {
    arg = arg.substr(1, arg.size() - 2);
  }
  return std::string(arg);
}

// An RCON password field also finds the bare "rcon_password" form.
std::optional<std::string> managedFxArg(std::string_view line, std::string_view directive) {
  auto arg = fxArg(line, directive);
  if (!arg && base::EqualFold(directive, kRconDirective)) arg = fxArg(line, "rcon_password");
  return arg;
}

// The digits after an endpoint's last ":", exactly as written; empty when there are none.
std::string endpointPort(std::string_view endpoint) {
  auto colon = endpoint.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 >= endpoint.size()) return "";
  std::string_view port = endpoint.substr(colon + 1);
  if (!base::ParseInt(port)) return "";
  return std::string(port);
}

// The line without its indentation, when it is one that directives may match.
std::optional<std::string_view> counting(std::string_view line) {
  std::string_view rest = detail::TrimIndent(line);
  if (rest.empty() || rest.front() == '#') return std::nullopt;
  return rest;
}

std::string lowerPrefix(std::string_view s, std::size_t n) {
  return base::ToLower(s.substr(0, std::min(n, s.size())));
}

}  // namespace

Values LoadFxCfg(const std::string& folder, const std::string& file, const Schema& schema) {
  Values out;
  auto text = detail::ReadConfigFile(folder, file);
  if (!text) return out;
  detail::Lines lines(*text);
  for (const auto& field : schema) {
    for (const auto& line : lines.All()) {
      auto rest = counting(line.text);
      if (!rest) continue;
      if (field.IsFxPort) {
        if (lowerPrefix(*rest, kTcpEndpoint.size()) != kTcpEndpoint) continue;
        auto arg = fxArg(*rest, kTcpEndpoint);
        if (!arg) continue;
        std::string port = endpointPort(*arg);
        if (port.empty()) continue;
        out[field.Key] = port;
        break;
      }
      if (field.Directive.empty()) break;
      if (auto arg = managedFxArg(*rest, field.Directive)) {
        out[field.Key] = *arg;
        break;
      }
    }
  }
  return out;
}

Values ChangedFxFields(const Values& values, const CfgSource& source) {
  Values current = LoadFxCfg(source.Folder, source.File, source.Schema);
  Values out;
  for (const auto& field : source.Schema) {
    const std::string* v = detail::Submitted(values, field);
    if (v == nullptr) continue;
    if (*v != ValueOf(field, current)) out[field.FieldKey()] = *v;
  }
  return out;
}

Status WriteFxCfg(const std::string& folder, const std::string& file, const Schema& schema,
                  const Values& values) {
  auto text = detail::ReadForSave(folder, file);
  if (!text) return Fail(text.error());
  detail::Lines lines(*text);
  auto& all = lines.All();
  for (const auto& field : schema) {
    const std::string* v = detail::Submitted(values, field);
    if (v == nullptr) continue;
    if (field.IsFxPort) {
      // Both endpoint kinds listen on the one game port.
      for (auto& line : all) {
        auto rest = counting(line.text);
        if (!rest) continue;
        std::string head = lowerPrefix(*rest, kTcpEndpoint.size());
        if (head != kTcpEndpoint && head != kUdpEndpoint) continue;
        // Without an address of its own the endpoint listens on every one.
        std::string arg = fxArg(*rest, head).value_or("");
        if (arg.empty()) arg = "0.0.0.0:";
        auto colon = arg.rfind(':');
        std::string host =
            (colon == std::string::npos || colon == 0) ? "0.0.0.0:" : arg.substr(0, colon + 1);
        std::string indent(line.text.substr(0, line.text.size() - rest->size()));
        line.text = indent + head + " \"" + host + *v + "\"";
      }
      continue;
    }
    if (field.Directive.empty()) continue;
    if (base::EqualFold(field.Directive, kRconDirective) && base::TrimSpace(*v).empty()) {
      // No password: no RCON line at all, in either spelling.
      std::erase_if(all, [&](const detail::Line& line) {
        auto rest = counting(line.text);
        return rest && managedFxArg(*rest, field.Directive).has_value();
      });
      continue;
    }
    std::string arg = field.Quoted ? "\"" + *v + "\"" : *v;
    bool replaced = false;
    for (auto& line : all) {
      auto rest = counting(line.text);
      if (!rest || !managedFxArg(*rest, field.Directive)) continue;
      std::string indent(line.text.substr(0, line.text.size() - rest->size()));
      line.text = indent + field.Directive + " " + arg;
      replaced = true;
      break;
    }
    if (!replaced) lines.Append(field.Directive + " " + arg);
  }
  std::string out = lines.Join();
  if (out == *text) return Ok();
  return detail::WriteConfigFile(folder, file, out);
}

}  // namespace kv::gameconfig
