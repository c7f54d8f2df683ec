// The update checker's pure rules: loaders, version texts and their comparison, name likeness,
// and the records' JSON forms.
#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "base/strings.h"
#include "catalogue/detail/updates.h"
#include "catalogue/updates.h"

namespace kv::catalogue {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Every run of digits followed by one or more groups of "." and digits, in order.
std::vector<std::string> dottedRuns(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    if (!isDigit(text[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < text.size() && isDigit(text[j])) ++j;
    size_t end = j;
    bool dotted = false;
    while (end + 1 < text.size() && text[end] == '.' && isDigit(text[end + 1])) {
      end += 1;
      while (end < text.size() && isDigit(text[end])) ++end;
      dotted = true;
    }
    if (dotted) {
      out.emplace_back(text.substr(i, end - i));
      i = end;
    } else {
      i = j;
    }
  }
  return out;
}

std::string firstDigits(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && !isDigit(text[i])) ++i;
  size_t j = i;
  while (j < text.size() && isDigit(text[j])) ++j;
  return std::string(text.substr(i, j - i));
}

void putText(base::Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

}  // namespace

bool RegisteredAddon::IsModpack() const {
  return base::ToLower(base::TrimSpace(plugin_type)).ends_with("modpack");
}

std::string RegisteredAddon::FileName() const {
  std::string p(base::TrimSpace(file_path));
  std::replace(p.begin(), p.end(), '\\', '/');
  while (!p.empty() && p.back() == '/') p.pop_back();
  auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

int Report::UpdateCount() const {
  return static_cast<int>(
      std::count_if(items.begin(), items.end(), [](const auto& u) { return u.has_update; }));
}

int Report::UnmatchedCount() const {
  return static_cast<int>(
      std::count_if(items.begin(), items.end(), [](const auto& u) { return !u.matched; }));
}

base::Json ToJson(const RegisteredAddon& a) {
  base::Json j = {{"id", a.id}, {"source", a.source}, {"externalId", a.external_id}};
  putText(j, "slug", a.slug);
  j["name"] = a.name;
  putText(j, "version", a.version);
  j["filePath"] = a.file_path;
  j["pluginType"] = a.plugin_type;
  putText(j, "iconUrl", a.icon_url);
  return j;
}

base::Json ToJson(const AddonUpdate& u) {
  base::Json j = {{"key", u.key}, {"name", u.name}};
  putText(j, "fileName", u.file_name);
  if (u.registration_id != 0) j["registrationId"] = u.registration_id;
  putText(j, "modId", u.mod_id);
  putText(j, "installedVersion", u.installed_version);
  putText(j, "latestVersion", u.latest_version);
  j["hasUpdate"] = u.has_update;
  j["matched"] = u.matched;
  j["matchKind"] = u.match_kind;
  putText(j, "source", u.source);
  putText(j, "externalId", u.external_id);
  putText(j, "slug", u.slug);
  putText(j, "iconUrl", u.icon_url);
  putText(j, "projectUrl", u.project_url);
  putText(j, "downloadUrl", u.download_url);
  putText(j, "downloadFileName", u.download_file_name);
  putText(j, "note", u.note);
  if (u.file_missing) j["fileMissing"] = true;
  return j;
}

base::Json ToJson(const ModpackUpdate& m) {
  base::Json j = {{"registrationId", m.registration_id},
                  {"name", m.name},
                  {"source", m.source},
                  {"externalId", m.external_id}};
  putText(j, "slug", m.slug);
  putText(j, "iconUrl", m.icon_url);
  putText(j, "installedVersion", m.installed_version);
  putText(j, "latestVersion", m.latest_version);
  j["hasUpdate"] = m.has_update;
  putText(j, "note", m.note);
  return j;
}

base::Json ToJson(const Report& r) {
  base::Json items = base::Json::array();
  for (const auto& u : r.items) items.push_back(ToJson(u));
  base::Json j = {{"supported", r.supported}, {"items", std::move(items)}};
  if (r.modpack) j["modpack"] = ToJson(*r.modpack);
  j["checkedAt"] =
      fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", std::chrono::floor<std::chrono::seconds>(r.checked_at));
  putText(j, "error", r.error);
  return j;
}

std::string LoaderOf(std::string_view server_type) {
  const std::string t = base::ToLower(base::TrimSpace(server_type));
  if (t == "forge" || t == "fabric" || t == "neoforge") return t;
  if (t == "paper" || t == "papermc" || t == "purpur" || t == "spigot" || t == "bukkit") {
    return "paper";
  }
  return "";
}

std::vector<std::string> VersionFamily(std::string_view mc_version) {
  const std::string v(base::TrimSpace(mc_version));
  if (v.empty()) return {""};
  std::vector<std::string> out{v};
  auto parts = base::Split(v, '.');
  if (parts.size() > 2) out.push_back(parts[0] + "." + parts[1]);
  return out;
}

std::string VersionToken(std::string_view text, std::string_view mc_version) {
  if (base::TrimSpace(text).empty()) return "";
  auto runs = dottedRuns(text);
  if (runs.empty()) return firstDigits(text);
  const std::string mc(base::TrimSpace(mc_version));
  if (runs.size() == 1 || mc.empty()) return runs.back();
  std::vector<std::string> kept;
  for (const auto& r : runs) {
    if (r == mc || mc.starts_with(r + ".")) continue;
    kept.push_back(r);
  }
  return kept.empty() ? runs.back() : kept.back();
}

int CompareTokens(std::string_view a, std::string_view b) {
  auto pa = base::Split(a, '.');
  auto pb = base::Split(b, '.');
  auto part = [](const std::vector<std::string>& parts, size_t i) -> std::int64_t {
    if (i >= parts.size()) return 0;
    std::int64_t v = 0;
    const auto& s = parts[i];
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    return ec == std::errc() && ptr == s.data() + s.size() ? v : 0;
  };
  for (size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    auto x = part(pa, i);
    auto y = part(pb, i);
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

std::pair<bool, std::string> Evaluate(std::string_view installed, std::string_view latest,
                                      std::string_view mc_version, bool lenient) {
  if (base::TrimSpace(latest).empty()) return {false, "The catalogue did not report a version."};
  if (base::TrimSpace(installed).empty()) {
    return {false, fmt::format("Installed version unknown. The catalogue has {}.", latest)};
  }
  if (detail::normalizeName(installed) == detail::normalizeName(latest)) return {false, ""};
  const std::string a = VersionToken(installed, mc_version);
  const std::string b = VersionToken(latest, mc_version);
  if (!a.empty() && !b.empty()) {
    switch (CompareTokens(a, b)) {
      case -1:
        return {true, ""};
      case 0:
        return {false, ""};
      default:
        return {false, "The installed build is newer than the catalogue's latest release."};
    }
  }
  if (lenient) return {true, ""};
  return {false, fmt::format("Versions could not be compared: {} against {}.", installed, latest)};
}

namespace detail {

std::string normalizeName(std::string_view name) {
  std::string out;
  for (char c : name) {
    char l = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if ((l >= 'a' && l <= 'z') || isDigit(l)) out += l;
  }
  return out;
}

bool sameThing(std::string_view a, std::string_view b) {
  std::string x = normalizeName(a);
  std::string y = normalizeName(b);
  if (x.empty() || y.empty()) return false;
  if (x == y) return true;
  if (x.size() > y.size()) std::swap(x, y);
  return x.size() >= 4 && y.find(x) != std::string::npos &&
         static_cast<double>(x.size()) >= 0.6 * static_cast<double>(y.size());
}

std::string slugCandidate(std::string_view mod_id) {
  std::string s = base::ToLower(base::TrimSpace(mod_id));
  std::replace(s.begin(), s.end(), '_', '-');
  std::replace(s.begin(), s.end(), ' ', '-');
  if (s.size() < 2 || s.size() > 63 || s[0] == '-') return "";
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || isDigit(c) || c == '-')) return "";
  }
  return s;
}

}  // namespace detail

}  // namespace kv::catalogue
