#include "errorreport/scrub.h"

#include <re2/re2.h>

#include <memory>
#include <vector>

#include "base/strings.h"

namespace kv::errorreport {

namespace {

struct Rule {
  Rule(const std::string& p, std::string r) : pattern(p), rewrite(std::move(r)) {}
  RE2 pattern;
  std::string rewrite;
};

// In order: an authorization value with its scheme word, a bare bearer token, the value of a
// secret-looking key, the user part of a URL, a Farwire access token.
const std::vector<std::unique_ptr<Rule>>& rules() {
  static const auto* r = [] {
    auto* list = new std::vector<std::unique_ptr<Rule>>;
    auto add = [&](const std::string& pattern, std::string rewrite) {
      list->push_back(std::make_unique<Rule>(pattern, std::move(rewrite)));
    };
    add(R"re((?i)(authorization\s*[:=]\s*)(bearer\s+|basic\s+|token\s+)?\S+)re", R"(\1[redacted])");
    add(R"re((?i)\bbearer\s+[A-Za-z0-9\-._~+/=]{8,})re", "Bearer [redacted]");
    add(R"re((?i)("?\b(?:api[_-]?key|api[_-]?token|access[_-]?token|refresh[_-]?token|)re"
        R"re(id[_-]?token|session[_-]?token|auth[_-]?token|private[_-]?key|client[_-]?secret|)re"
        R"re(token|secret|password|passwd|pwd|credential)\b"?\s*[:=]\s*))re"
        R"re((?:"[^"]*"|'[^']*'|[^\s,;&)}\]]+))re",
        R"(\1[redacted])");
    add(R"re((?i)(https?://)[^/@\s:]+(?::[^/@\s]*)?@)re", R"(\1[redacted]@)");
    add(R"re(\b)re" + std::string(kFarwireTokenPrefix) + R"re([A-Za-z0-9\-._]{8,})re",
        "[redacted]");
    return list;
  }();
  return *r;
}

void scrubJsonValue(const std::string& key, base::Json& value) {
  if (IsSensitiveKey(key)) {
    value = "[redacted]";
  } else if (value.is_string()) {
    value = Scrub(value.get<std::string>());
  }
}

}  // namespace

bool IsSensitiveKey(std::string_view key) {
  std::string k = base::ToLower(key);
  for (std::string_view word : {"authorization", "cookie", "token", "password", "passwd", "secret",
                                "credential", "api_key", "apikey"}) {
    if (k.find(word) != std::string::npos) return true;
  }
  return false;
}

std::string Scrub(std::string_view text) {
  std::string out(text);
  if (out.empty()) return out;
  for (const auto& rule : rules()) RE2::GlobalReplace(&out, rule->pattern, rule->rewrite);
  return out;
}

void BeforeSend(Event& event, const std::string& server_name) {
  event.server_name = server_name;
  event.message = Scrub(event.message);
  for (auto& ex : event.exceptions) ex.value = Scrub(ex.value);
  for (auto& [name, context] : event.contexts) {
    for (auto& [key, value] : context) scrubJsonValue(key, value);
  }
  for (auto& [key, value] : event.tags) {
    value = IsSensitiveKey(key) ? std::string("[redacted]") : Scrub(value);
  }
  if (event.request) {
    auto& r = *event.request;
    r.url = Scrub(r.url);
    r.query_string = Scrub(r.query_string);
    if (!r.cookies.empty()) r.cookies = "[redacted]";
    for (auto& [name, value] : r.headers) {
      value = IsSensitiveKey(name) ? std::string("[redacted]") : Scrub(value);
    }
  }
}

void BeforeBreadcrumb(Breadcrumb& crumb) {
  crumb.message = Scrub(crumb.message);
  for (auto& [key, value] : crumb.data) scrubJsonValue(key, value);
}

}  // namespace kv::errorreport
