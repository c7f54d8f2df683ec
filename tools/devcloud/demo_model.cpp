// devcloud's scripted model of the assistant (see main.cpp for what it answers).
#include "demo_model.h"

#include <regex>
#include <string>

namespace devcloud {
namespace {

kv::testing::FakeResponse demoSays(const std::string& text, kv::base::Json calls = nullptr) {
  kv::base::Json m = {{"role", "assistant"}, {"content", text}};
  if (!calls.is_null()) m["tool_calls"] = std::move(calls);
  return kv::testing::FakeResponse::Json(
      {{"message", m}, {"quota", {{"used_tokens", 1500}, {"limit_tokens", 100000}}}});
}

kv::base::Json demoCall(const std::string& name, kv::base::Json args) {
  return kv::base::Json::array(
      {{{"id", "call-" + name}, {"name", name}, {"args", std::move(args)}}});
}

}  // namespace

// The scripted model of the assistant (see the top of this file).
kv::testing::FakeResponse DemoModel(const kv::base::Json& req) {
  const auto& msgs = req.value("messages", kv::base::Json::array());
  if (msgs.empty()) return demoSays("Hello.");
  std::string asked;
  for (const auto& m : msgs) {
    if (m.value("role", "") == "user") asked = m.value("content", "");
  }
  const auto& last = msgs.back();
  const std::string tool = last.value("tool_name", "");
  const std::string content = last.value("content", "");
  static const std::regex kSet(R"(set\s+(\S+)\s+to\s+(\S+))", std::regex::icase);
  std::smatch set;
  const bool setting = std::regex_search(asked, set, kSet);
  if (last.value("role", "") == "user") {
    if (asked.find("roll back") != std::string::npos) {
      std::string recovery;
      for (const auto& m : msgs) {
        if (m.value("tool_name", "") != "apply_file_patch") continue;
        auto j = kv::base::ParseJson(m.value("content", ""));
        if (j && j->is_object()) recovery = j->value("recovery_id", "");
      }
      if (recovery.empty()) return demoSays("There is no applied change to roll back.");
      return demoSays("Rolling back.",
                      demoCall("rollback_file_patch", {{"proposal_id", recovery}}));
    }
    if (!setting) return demoSays("I can change values in server.properties for you.");
    return demoSays("Reading server.properties.",
                    demoCall("read_file", {{"path", "server.properties"}}));
  }
  if (tool == "read_file" && setting) {
    auto at = content.find("# Revision: ");
    if (at == std::string::npos) return demoSays("I could not read the file.");
    at += 12;
    const std::string rev = content.substr(at, content.find(';', at) - at);
    const std::string key = set[1].str();
    std::string old_line;
    std::istringstream lines(content);
    for (std::string l; std::getline(lines, l);) {
      auto tab = l.find('\t');
      if (tab != std::string::npos && l.compare(tab + 1, key.size() + 1, key + "=") == 0) {
        old_line = l.substr(tab + 1);
      }
    }
    if (old_line.empty()) return demoSays("That key is not in server.properties.");
    return demoSays("", demoCall("propose_file_patch", {{"path", "server.properties"},
                                                        {"expected_revision", rev},
                                                        {"old_text", old_line},
                                                        {"new_text", key + "=" + set[2].str()}}));
  }
  if (tool == "propose_file_patch") {
    auto j = kv::base::ParseJson(content);
    if (!j || !j->is_object()) return demoSays("The patch could not be prepared.");
    return demoSays("", demoCall("apply_file_patch", {{"proposal_id", j->value("id", "")}}));
  }
  if (tool == "apply_file_patch" || tool == "rollback_file_patch") {
    return demoSays(content.starts_with("USER_REJECTED") ? "Left unchanged."
                    : content.starts_with("ERROR")       ? "That did not work."
                    : tool == "apply_file_patch"         ? "Changed server.properties."
                                                         : "Rolled back server.properties.");
  }
  return demoSays("Done.");
}

}  // namespace devcloud
