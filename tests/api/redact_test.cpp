#include "api/detail/redact.h"

#include <gtest/gtest.h>

namespace kv::api::detail {
namespace {

TEST(RedactTest, HidesSecretValuesInAnyText) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {R"({"token":"abc","name":"x"})", R"({"token":"[redacted]","name":"x"})"},
      {R"({"control_token" : "c\"d", "Password":"p"})",
       R"({"control_token" : "[redacted]", "Password":"[redacted]"})"},
      {R"({"secret":12345,"id":1})", R"({"secret":"[redacted]","id":1})"},
      {R"({"service_token":"cut off here)", R"({"service_token":"[redacted]")"},
      {R"({"note":"the \"token\": is a word","tokens":"kept"})",
       R"({"note":"the \"token\": is a word","tokens":"kept"})"},
      {R"({"user":{"token":"x"},"token_count":3})",
       R"({"user":{"token":"[redacted]"},"token_count":3})"},
      {R"({"token":{"nested":"object"}})", R"({"token":{"nested":"object"}})"},
      {"<html>token: abc</html>", "<html>token: abc</html>"},
      {"", ""},
      {R"({"accessToken":"a1","refreshToken":"r1","idToken":"i","clientSecret":"s"})",
       R"({"accessToken":"[redacted]","refreshToken":"[redacted]","idToken":"[redacted]",)"
       R"("clientSecret":"[redacted]"})"},
      {R"({"ACCESS_TOKEN":"x","access-token":"y","userPassword":"p"})",
       R"({"ACCESS_TOKEN":"[redacted]","access-token":"[redacted]","userPassword":"[redacted]"})"},
      {R"({"tokenCount":3,"retoken":"k","ACCESSTOKEN":"z"})",
       R"({"tokenCount":3,"retoken":"k","ACCESSTOKEN":"z"})"},
      {R"({"token":["a", 7],"n":1})", R"({"token":["[redacted]", "[redacted]"],"n":1})"},
      {R"({"refresh_tokens":["a","b"],"tokens":"kept","names":["x"]})",
       R"({"refresh_tokens":["[redacted]","[redacted]"],"tokens":"kept","names":["x"]})"},
      {R"({"tokens":[{"id":1,"token":"t"},["u"]]})",
       R"({"tokens":[{"id":1,"token":"[redacted]"},["[redacted]"]]})"},
      {R"({"apiTokens":["cut off)", R"({"apiTokens":["[redacted]")"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactSecrets(c.in), c.want) << c.in;
}

TEST(RedactTest, ExcerptCutsAfterTheLimit) {
  EXPECT_EQ(Excerpt("abc", 3), "abc");
  EXPECT_EQ(Excerpt("abcd", 3), "abc…");
  EXPECT_EQ(Excerpt("", 3), "");
}

}  // namespace
}  // namespace kv::api::detail
