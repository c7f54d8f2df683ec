// A stand-in for Discord's REST API (version 10) on 127.0.0.1, built on FakeHttpServer: the
// routes the program calls with a bot's token. One bot ("Helper", id 4242) is in guild g1 and
// not in guild g2. Tokens: kGoodToken and kOtherToken are accepted (the second bot is in no
// guild and sees g1 as forbidden), kForbiddenToken answers 403 everywhere, any other 401.
//
// Guild g1 holds what the clients' filters meet: a forum channel and a thread, a category and
// a text channel sharing position 0, a voice and an announcement channel; the everyone role, a
// managed bot role and two roles of equal position; an emoji without a name. Messages posted
// are kept per channel (GET channels/{id}/messages lists them, newest last, each with the bot's
// reactions as Discord lists them, as a test reads them); posting to "c-refuse" answers 400 with Discord's message, to "c-silent" 403 without
// one, to an unknown channel 404. Reactions are kept per message; an unknown guild emoji is
// refused. Deleting a message that is not there answers 404. Thread-safe.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "support/fake_http_server.h"

namespace kv::testing {

class FakeDiscord {
 public:
  static constexpr const char* kGoodToken = "good-token-0123456789abcdef";
  static constexpr const char* kOtherToken = "other-token-0123456789abcdef";
  static constexpr const char* kForbiddenToken = "forbidden-token-0123456789";
  static constexpr const char* kBotID = "4242";
  static constexpr const char* kGuild = "g1";
  static constexpr const char* kForeignGuild = "g2";
  static constexpr const char* kGeneral = "c-general";

  FakeDiscord();
  FakeDiscord(const FakeDiscord&) = delete;
  FakeDiscord& operator=(const FakeDiscord&) = delete;

  // "http://127.0.0.1:PORT/api/v10", the API base the program takes.
  std::string URL() const { return http_.URL() + "/api/v10"; }
  FakeHttpServer& Http() { return http_; }

  // Message bodies posted to the channel, in order, each with its "id".
  std::vector<base::Json> Messages(const std::string& channel) const;
  // Reactions the bot added to a message (emojis as decoded from the path), in order.
  std::vector<std::string> Reactions(const std::string& message) const;
  // Calls by pattern, path or "METHOD path" (FakeHttpServer::Count).
  int Count(std::string_view what) const { return http_.Count(what); }
  std::vector<net::Request> Requests() const { return http_.Requests(); }

 private:
  // The caller's token as the fake knows it: 200 for a good one, else the refusal's status.
  int authorise(const net::Request& req) const;

  mutable std::mutex mu_;
  std::map<std::string, std::vector<base::Json>> messages_;    // by channel
  std::map<std::string, std::vector<std::string>> reactions_;  // by message id
  std::uint64_t next_id_ = 900000000000000001ull;
  FakeHttpServer http_;  // last: stops before the state its handlers use goes away
};

}  // namespace kv::testing
