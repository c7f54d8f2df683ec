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
