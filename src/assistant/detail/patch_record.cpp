#include "assistant/detail/patch_record.h"

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/json.h"

namespace kv::assistant::detail {

namespace {

namespace chr = std::chrono;

bool recordDigits(std::string_view s, size_t at, size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

Status recordText(const base::Json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return Ok();
  if (!it->is_string()) return Fail(std::string("record field ") + key + " is not text");
  out = it->get<std::string>();
  return Ok();
}

Status recordBytes(const base::Json& j, const char* key, std::string& out) {
  std::string text;
  if (auto st = recordText(j, key, text); !st) return st;
  auto decoded = base::Base64Decode(text);
  if (!decoded) return Fail(std::string("record field ") + key + " is not base64");
  out = std::move(*decoded);
  return Ok();
}

Status recordInt(const base::Json& j, const char* key, int& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return Ok();
  if (!it->is_number_integer()) return Fail(std::string("record field ") + key + " is no integer");
  auto v = it->get<std::int64_t>();
  if (v < -1'000'000 || v > 1'000'000) return Fail(std::string("record field ") + key + " range");
  out = static_cast<int>(v);
  return Ok();
}

}  // namespace

AiPatchTime zeroPatchTime() { return chr::sys_days{chr::year{1} / chr::January / 1}; }

std::string formatPatchTime(AiPatchTime t) {
  auto day = chr::floor<chr::days>(t);
  chr::year_month_day ymd{day};
  chr::hh_mm_ss hms{t - day};
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", int(ymd.year()),
                                unsigned(ymd.month()), unsigned(ymd.day()), hms.hours().count(),
                                hms.minutes().count(), hms.seconds().count());
  auto frac = hms.subseconds().count();
  if (frac != 0) {
    std::string digits = fmt::format("{:06d}", frac);
    while (digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out + "Z";
}

Result<AiPatchTime> parsePatchTime(std::string_view s) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  if (!recordDigits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !recordDigits(s, 5, 2, mo) ||
      s[7] != '-' || !recordDigits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') ||
      !recordDigits(s, 11, 2, h) || s[13] != ':' || !recordDigits(s, 14, 2, mi) || s[16] != ':' ||
      !recordDigits(s, 17, 2, sec)) {
    return Fail("malformed time");
  }
  size_t i = 19;
  chr::microseconds frac{0};
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t start = i;
    std::int64_t us = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (i - start < 6) us = us * 10 + (s[i] - '0');
      ++i;
    }
    if (i == start) return Fail("malformed time");
    for (size_t k = std::min<size_t>(i - start, 6); k < 6; ++k) us *= 10;
    frac = chr::microseconds{us};
  }
  chr::minutes offset{0};
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z') && i + 1 == s.size()) {
    // UTC
  } else if (i + 6 == s.size() && (s[i] == '+' || s[i] == '-') && s[i + 3] == ':') {
    int oh = 0, om = 0;
    if (!recordDigits(s, i + 1, 2, oh) || !recordDigits(s, i + 4, 2, om) || oh > 23 || om > 59) {
      return Fail("malformed time");
    }
    offset = chr::hours{oh} + chr::minutes{om};
    if (s[i] == '-') offset = -offset;
  } else {
    return Fail("malformed time");
  }
  chr::year_month_day ymd{chr::year{y}, chr::month{static_cast<unsigned>(mo)},
                          chr::day{static_cast<unsigned>(d)}};
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return Fail("malformed time");
  return AiPatchTime{chr::sys_days{ymd} + chr::hours{h} + chr::minutes{mi} + chr::seconds{sec} +
                     frac - offset};
}

std::string encodePatchRecord(const AiPatchRecord& r) {
  base::OrderedJson j;
  j["id"] = r.proposal.id;
  j["path"] = r.proposal.path;
  j["before"] = r.proposal.before;
  j["after"] = r.proposal.after;
  j["diff"] = r.proposal.diff;
  j["expected_revision"] = r.proposal.expected_revision;
  j["new_revision"] = r.proposal.new_revision;
  j["state"] = r.proposal.state;
  j["validation"] = r.proposal.validation;
  j["version"] = r.version;
  j["root"] = r.root;
  j["original"] = base::Base64Encode(r.original);
  j["replacement"] = base::Base64Encode(r.replacement);
  j["original_exists"] = r.original_exists;
  j["mode"] = r.mode;
  j["created_utc"] = formatPatchTime(r.created);
  return base::DumpJson(j);
}

Result<AiPatchRecord> decodePatchRecord(std::string_view text) {
  auto parsed = base::ParseJsonBounded(text);
  if (!parsed) return Fail(parsed.error());
  const base::Json& j = *parsed;
  if (!j.is_object()) return Fail("record is not an object");
  AiPatchRecord r;
  r.version = 0;
  r.mode = 0;
  std::string created;
  AiPatchProposal& p = r.proposal;
  for (auto st :
       {recordText(j, "id", p.id), recordText(j, "path", p.path), recordText(j, "before", p.before),
        recordText(j, "after", p.after), recordText(j, "diff", p.diff),
        recordText(j, "expected_revision", p.expected_revision),
        recordText(j, "new_revision", p.new_revision), recordText(j, "state", p.state),
        recordText(j, "validation", p.validation), recordInt(j, "version", r.version),
        recordText(j, "root", r.root), recordBytes(j, "original", r.original),
        recordBytes(j, "replacement", r.replacement), recordInt(j, "mode", r.mode),
        recordText(j, "created_utc", created)}) {
    if (!st) return Fail(st.error());
  }
  if (auto it = j.find("original_exists"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return Fail("record field original_exists is not a boolean");
    r.original_exists = it->get<bool>();
  }
  r.created = zeroPatchTime();
  if (!created.empty()) {
    auto t = parsePatchTime(created);
    if (!t) return Fail(t.error());
    r.created = *t;
  }
  return r;
}

}  // namespace kv::assistant::detail
