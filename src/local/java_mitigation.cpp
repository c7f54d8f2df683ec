#include "local/java_mitigation.h"

#include <re2/re2.h>

#include <filesystem>

#include "base/strings.h"
#include "local/fileutil.h"
#include "platform/folder_file.h"
#include "platform/paths.h"

namespace kv::local {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr char kVerifyError[] =
    "could not verify the Java runtime for CVE-2026-114938. Select an updated Java installation";
constexpr char kApplyError[] =
    "could not apply the Java mitigation for CVE-2026-114938. Update Java before starting this "
    "server";

// Probes get 8 s, plus 1 s for what they printed.
Result<std::string> probe(const platform::Command& base, const std::vector<std::string>& env,
                          std::vector<std::string> args, const std::string& java) {
  platform::Command cmd{.program = java, .args = std::move(args), .dir = base.dir, .env = env};
  return platform::RunCaptured(cmd, 9s);
}

std::string javaExeName() { return platform::PathListSeparator() == ';' ? "java.exe" : "java"; }

}  // namespace

bool needsJavaBase64Mitigation(std::string_view version, std::string_view arch,
                               std::string_view vm_name) {
  if (arch != "amd64" && arch != "x86_64" && arch != "x64") return false;
  if (base::ContainsFold(vm_name, "openj9")) return false;
  std::string lower = base::ToLower(version);
  static const RE2 legacy(R"(^1\.8\.0_(\d+))");
  std::string upd;
  if (RE2::PartialMatch(version, legacy, &upd)) {
    auto n = base::ParseInt(upd);
    return n && *n <= 512 && lower.find("-perf") != std::string::npos;
  }
  static const RE2 head(R"(^(\d+(?:\.\d+){0,3}(?:$|[+.\-])))");
  std::string part;
  RE2::PartialMatch(version, head, &part);
  while (!part.empty() && (part.back() == '+' || part.back() == '.' || part.back() == '-')) {
    part.pop_back();
  }
  long long nums[4] = {0, 0, 0, 0};
  auto pieces = base::Split(part, '.');
  for (size_t i = 0; i < pieces.size(); ++i) {
    auto n = base::ParseInt(pieces[i]);
    if (!n || pieces[i].empty() || pieces[i].find_first_not_of("0123456789") != std::string::npos) {
      return true;
    }
    if (i < 4) nums[i] = *n;
  }
  auto [feature, interim, update, patch] = std::tuple(nums[0], nums[1], nums[2], nums[3]);
  if (feature < 17 || feature > 27) return false;
  if (feature == 17 && interim == 0 && update <= 5) return false;
  long long last = -1;
  switch (feature) {
    case 17:
      last = 21;
      break;
    case 21:
      last = 13;
      break;
    case 25:
      last = 5;
      break;
    case 27:
      last = 1;
      break;
    default:
      return true;
  }
  if (interim == 0 && update < last) return true;
  if (interim == 0 && update == last && patch == 0) return true;
  return lower.find("-ea") != std::string::npos;
}

std::string javaProperty(std::string_view output, std::string_view name) {
  for (const auto& line : base::Split(output, '\n')) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    if (base::TrimSpace(std::string_view(line).substr(0, eq)) == name) {
      return std::string(base::TrimSpace(std::string_view(line).substr(eq + 1)));
    }
  }
  return "";
}

std::string javaEnvironmentValue(const std::vector<std::string>& env, std::string_view name) {
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    auto eq = it->find('=');
    std::string_view key = std::string_view(*it).substr(0, eq);
    if (key == name || base::EqualFold(key, name)) {
      return eq == std::string::npos ? "" : it->substr(eq + 1);
    }
  }
  return "";
}

bool javaFileExists(const std::string& path) { return detail::isRegularFile(path); }

std::string explicitJavaExecutable(const std::string& script, const std::string& dir) {
  fs::path at = platform::PathFromUTF8(script);
  auto text = platform::ReadInFolder(at.parent_path().string(), at.filename().string(), 1'048'576);
  if (!text) return "";
  for (const auto& raw : base::Split(*text, '\n')) {
    std::string_view line = raw;
    if (line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
    line = base::TrimSpace(line);
    if (line.starts_with("exec ")) line.remove_prefix(5);
    if (line.starts_with("@")) line.remove_prefix(1);
    std::string tok;
    if (!line.empty() && (line[0] == '"' || line[0] == '\'')) {
      auto end = line.find(line[0], 1);
      if (end == std::string_view::npos) continue;
      tok = line.substr(1, end - 1);
    } else {
      auto end = line.find_first_of(" \t\r");
      tok = line.substr(0, end);
    }
    if (tok.find_first_of("/\\") == std::string::npos) continue;
    if (tok.find_first_of("$%`") != std::string::npos) continue;
    std::string last = tok.substr(tok.find_last_of("/\\") + 1);
    if (!base::EqualFold(last, "java") && !base::EqualFold(last, "java.exe")) continue;
    fs::path p = platform::PathFromUTF8(tok);
    if (!p.is_absolute()) p = platform::PathFromUTF8(dir) / p;
    std::error_code ec;
    auto abs = fs::absolute(p, ec);
    if (ec) continue;
    std::string s = abs.lexically_normal().string();
    if (javaFileExists(s)) return s;
  }
  return "";
}

std::string javaOnPath(const platform::Command& cmd) {
  std::vector<std::string> env = cmd.env ? *cmd.env : platform::CurrentEnvironment();
  std::string exe = javaExeName();
  std::string home = javaEnvironmentValue(env, "JAVA_HOME");
  if (!home.empty()) {
    std::string p = (platform::PathFromUTF8(home) / "bin" / exe).string();
    if (javaFileExists(p)) return p;
  }
  for (const auto& entry :
       base::Split(javaEnvironmentValue(env, "PATH"), platform::PathListSeparator())) {
    if (entry.empty()) continue;
    fs::path p = platform::PathFromUTF8(entry);
    if (!p.is_absolute()) p = platform::PathFromUTF8(cmd.dir) / p;
    std::error_code ec;
    auto abs = fs::absolute(p / exe, ec);
    if (ec) continue;
    std::string s = abs.lexically_normal().string();
    if (javaFileExists(s)) return s;
  }
  return "";
}

Result<std::string> applyJavaBase64Mitigation(platform::Command& cmd, const std::string& java) {
  std::vector<std::string> env = cmd.env ? *cmd.env : platform::CurrentEnvironment();
  auto first = probe(cmd, env, {"-XshowSettings:properties", "-version"}, java);
  if (!first) return Fail(kVerifyError);
  std::string arch = javaProperty(*first, "os.arch");
  std::string version = javaProperty(*first, "java.runtime.version");
  if (arch.empty() || version.empty()) return Fail(kVerifyError);
  if (!needsJavaBase64Mitigation(version, arch, javaProperty(*first, "java.vm.name"))) {
    return std::string();
  }
  std::string value(base::TrimSpace(javaEnvironmentValue(env, "_JAVA_OPTIONS") +
                                    " -XX:+UnlockDiagnosticVMOptions -XX:-UseBASE64Intrinsics"));
  // A program reads the first entry of a name, so the merged value replaces every existing one.
  std::vector<std::string> next = env;
  std::erase_if(next, [](const std::string& e) {
    return base::EqualFold(std::string_view(e).substr(0, e.find('=')), "_JAVA_OPTIONS");
  });
  next.push_back("_JAVA_OPTIONS=" + value);
  auto second = probe(cmd, next, {"-XX:+PrintFlagsFinal", "-version"}, java);
  static const RE2 off(R"((?m)^\s*bool\s+UseBASE64Intrinsics\s+:?=\s+false\b)");
  if (!second || !RE2::PartialMatch(*second, off)) return Fail(kApplyError);
  cmd.env = std::move(next);
  return "[Java] Applied temporary mitigation for CVE-2026-114938 to Java " + version +
         ". Update Java for the permanent fix.";
}

}  // namespace kv::local
