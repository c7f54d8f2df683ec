#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <system_error>
#include <thread>

#include "base/context.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/json.h"
#include "base/strings.h"

namespace kv {
namespace {

using namespace std::chrono_literals;

TEST(Error, WrapKeepsTextAndKindThroughTheChain) {
  Error root(ErrNotFound);
  Error wrapped = Wrap(Wrap(root, "open session"), "failed to start");
  EXPECT_EQ(wrapped.What(), "failed to start: open session: not found");
  EXPECT_TRUE(Is(wrapped, ErrNotFound));
  EXPECT_FALSE(Is(wrapped, ErrCanceled));
  Error custom = Error::Wrapping("could not stop: " + root.What() + " (service: <nil>)", root);
  EXPECT_TRUE(Is(custom, ErrNotFound));
}

TEST(Error, FileErrorsHaveKindsOnEverySystem) {
  const struct {
    std::errc code;
    const ErrorKind* kind;
  } cases[] = {
      {std::errc::no_such_file_or_directory, &ErrNotFound},
      {std::errc::file_exists, &ErrExists},
      {std::errc::not_a_directory, &ErrNotADirectory},
      {std::errc::is_a_directory, &ErrIsADirectory},
      {std::errc::permission_denied, nullptr},
  };
  for (const auto& c : cases) {
    const std::error_code ec = std::make_error_code(c.code);
    EXPECT_EQ(KindOf(ec), c.kind) << ec.message();
    // An error from the same number carries the kind too, but for a taken name: only the caller
    // knows whether that means the target exists.
    const Error e = Error::FromErrno("open x", ec.value());
    EXPECT_EQ(e.Kind(), c.kind == &ErrExists ? nullptr : c.kind) << e.What();
    EXPECT_EQ(e.What(), "open x: " + ec.message());
  }
  EXPECT_EQ(KindOf(std::error_code()), nullptr);
  // What the standard library reports for a missing file, whatever the system calls it.
  std::error_code missing;
  (void)std::filesystem::file_size(std::filesystem::temp_directory_path() / "kv-no-such-file-2f9c",
                                   missing);
  EXPECT_TRUE(Is(missing, ErrNotFound)) << missing.message();
}

TEST(Context, CancelReachesChildrenAndWakesWaiters) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  bool called = false;
  child.OnCancel([&] { called = true; });
  std::thread waiter([ctx = child] { EXPECT_TRUE(ctx.WaitFor(10s)); });
  std::this_thread::sleep_for(20ms);
  cancel();
  waiter.join();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(called);
  EXPECT_TRUE(Is(child.Err().error(), ErrCanceled));
  // A child made from a cancelled parent starts cancelled.
  auto [late, cancel_late] = WithCancel(parent);
  EXPECT_TRUE(late.Done());
}

TEST(Context, DeadlineEndsWaitsAndIsInherited) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30ms);
  auto [child, cancel_child] = WithTimeout(ctx, 10s);
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(child.WaitFor(10s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(Is(child.Err().error(), ErrDeadlineExceeded));
  EXPECT_FALSE(Context::Background().Done());
  EXPECT_TRUE(SleepFor(Context::Background(), 1ms).has_value());
}

TEST(Strings, ParseIntAcceptsOnlyWholeDecimalText) {
  struct Case {
    const char* in;
    std::optional<long long> want;
  } cases[] = {{"9000", 9000},
               {"-5", -5},
               {"+7", 7},
               {"", std::nullopt},
               {"abc", std::nullopt},
               {"12a", std::nullopt},
               {" 1", std::nullopt},
               {"99999999999999999999", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(base::ParseInt(c.in), c.want) << c.in;
}

TEST(Strings, FormatShortestMatchesPercentG) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {{1.0, "1"},         {0.05, "0.05"},   {0.1, "0.1"},
               {0.25, "0.25"},     {1e-05, "1e-05"}, {100, "100"},
               {123456, "123456"}, {1e6, "1e+06"},   {0.0001, "0.0001"}};
  for (const auto& c : cases) EXPECT_EQ(base::FormatShortest(c.in), c.want);
}

TEST(Strings, TrimSplitFold) {
  EXPECT_EQ(base::TrimSpace(" \t x y \r\n"), "x y");
  EXPECT_EQ(base::Split("a,,b", ','), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_TRUE(base::ContainsFold("/usr/bin/KESTROVA", "kestrova"));
  EXPECT_TRUE(base::EqualFold(base::TrimSpace(" UNINSTALL "), "uninstall"));
}

TEST(Strings, QuoteEscapesLikePercentQ) {
  EXPECT_EQ(base::Quote("quilt"), "\"quilt\"");
  EXPECT_EQ(base::Quote("a\"b\\c\n\x01é"), "\"a\\\"b\\\\c\\n\\x01é\"");
}

TEST(Strings, QueryEscapeIsFormEncoding) {
  EXPECT_EQ(base::QueryEscape("aZ09-._~"), "aZ09-._~");
  EXPECT_EQ(base::QueryEscape("a b&c=d/e?f+g%"), "a+b%26c%3Dd%2Fe%3Ff%2Bg%25");
  EXPECT_EQ(base::QueryEscape("\xc3\xa9\n"), "%C3%A9%0A");
  EXPECT_EQ(base::QueryEscape(""), "");
}

TEST(Strings, UTF8IsReadStrictlyAndWrittenInItsShortestForm) {
  const struct {
    std::string_view text;
    bool valid;
  } read[] = {
      {"", true},
      {"plain", true},
      {"\xc3\xa4", true},
      {"\xe2\x82\xac", true},
      {"\xf0\x9f\x98\x80", true},
      {"\xf4\x8f\xbf\xbf", true},   // U+10FFFF, the last there is
      {"\xc0\xaf", false},          // overlong
      {"\xe0\x80\xaf", false},      // overlong
      {"\xed\xa0\x80", false},      // a surrogate
      {"\xf4\x90\x80\x80", false},  // past U+10FFFF
      {"\xe2\x82", false},          // cut short
      {"ok\x80", false},            // a lone continuation byte
  };
  for (const auto& c : read) EXPECT_EQ(base::IsValidUTF8(c.text), c.valid) << c.text;

  for (std::uint32_t cp : {0x0u, 0x41u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xFFFDu, 0xFFFFu, 0x10000u,
                           0x1F600u, 0x10FFFFu}) {
    std::string out = "x";
    base::AppendUTF8(out, cp);
    std::uint32_t back = 0;
    ASSERT_EQ(base::UTF8At(out, 1, back), out.size() - 1) << cp;
    EXPECT_EQ(back, cp);
  }
  std::string euro;
  base::AppendUTF8(euro, 0x20AC);
  EXPECT_EQ(euro, "\xe2\x82\xac");
}

TEST(Strings, EscapeHTMLCoversTextAndQuotedAttributes) {
  EXPECT_EQ(base::EscapeHTML(R"(<a href="x?a=1&b='2'">)"),
            "&lt;a href=&quot;x?a=1&amp;b=&#39;2&#39;&quot;&gt;");
  EXPECT_EQ(base::EscapeHTML("pl\xc3\xa4in"), "pl\xc3\xa4in");
}

TEST(Strings, HumanBytesSteps) {
  struct Case {
    std::int64_t n;
    const char* text;
  } cases[] = {{0, "0 B"},       {1023, "1023 B"},       {1024, "1.0 KB"},
               {1536, "1.5 KB"}, {1073741824, "1.0 GB"}, {1LL << 50, "1024.0 TB"},
               {-5, "-5 B"}};
  for (const auto& c : cases) EXPECT_EQ(base::HumanBytes(c.n), c.text) << c.n;
}

TEST(Strings, JSONStringsAreSafeInPagesAndScripts) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\f\n\r\t\x01\x1f", R"("\b\f\n\r\t\u0001\u001f")"},
      {"<script>&", R"("\u003cscript\u003e\u0026")"},
      {"caf\xc3\xa9 \xe2\x80\xa8\xe2\x80\xa9", "\"caf\xc3\xa9 \\u2028\\u2029\""},
      // Each byte that is no UTF-8 becomes one replacement: a lone continuation, a cut sequence,
      // an overlong form and a surrogate.
      {"\x80|\xe2\x82|\xc0\xaf|\xed\xa0\x80",
       R"("\ufffd|\ufffd\ufffd|\ufffd\ufffd|\ufffd\ufffd\ufffd")"},
      {"\xf0\x9f\x99\x82", "\"\xf0\x9f\x99\x82\""},
  };
  for (const auto& c : cases) {
    std::string out = "x";
    base::AppendJSONString(out, c.in);
    EXPECT_EQ(out, "x" + c.want) << c.in;
    // What comes out reads back as the text that went in (valid UTF-8 in, the same out).
    if (c.want.find("fffd") == std::string::npos) {
      EXPECT_EQ(base::Json::parse(out.substr(1)).get<std::string>(), c.in);
    }
  }
}

TEST(Crypto, KnownVectors) {
  EXPECT_EQ(base::HexLower(base::Sha256("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(base::HexLower(base::HmacSha256("key", "The quick brown fox jumps over the lazy dog")),
            "f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8");
  EXPECT_EQ(base::HexLower(base::HmacSha1("key", "The quick brown fox jumps over the lazy dog")),
            "de7c9b85b8b78aa6bc8a7a36f70a90701c9db4d9");
}

TEST(Crypto, DigestsFedInPiecesMatchTheKnownVectors) {
  struct Case {
    base::Hasher::Algorithm algorithm;
    std::string hex;
  } cases[] = {
      {base::Hasher::Algorithm::kSha1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {base::Hasher::Algorithm::kSha256,
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {base::Hasher::Algorithm::kSha512,
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
       "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
  };
  for (const auto& c : cases) {
    base::Hasher h(c.algorithm);
    h.Update("a");
    h.Update("");
    h.Update("bc");
    EXPECT_EQ(h.HexDigest(), c.hex);
  }
}

TEST(Crypto, Base64RoundTripAndStrictDecode) {
  for (const std::string& s :
       std::vector<std::string>{"", "f", "fo", "foo", "foob", std::string("\0\xff\x10", 3)}) {
    auto back = base::Base64Decode(base::Base64Encode(s));
    ASSERT_TRUE(back.has_value()) << s;
    EXPECT_EQ(*back, s);
  }
  EXPECT_EQ(base::Base64Encode("foob"), "Zm9vYg==");
  for (const char* bad : {"Zm9", "Zm9v!A==", "Zm=vYg==", "not base64"}) {
    EXPECT_FALSE(base::Base64Decode(bad).has_value()) << bad;
  }
}

TEST(Crypto, UUIDsAreVersion4AndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto u = base::NewUUID();
    ASSERT_EQ(u.size(), 36u);
    EXPECT_EQ(u[14], '4');
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos);
    EXPECT_EQ(u, base::ToLower(u));
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 100u);
  EXPECT_TRUE(base::ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(base::ConstantTimeEqual("abc", "abd"));
  EXPECT_FALSE(base::ConstantTimeEqual("abc", "abcd"));
}

TEST(Json, BoundedParsingStopsAtTheNestingAndValueLimits) {
  auto nested = [](int depth, std::string_view inner = "") {
    return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
  };
  auto objects = [](int depth) {
    std::string out;
    for (int i = 0; i < depth; ++i) out += R"({"a":)";
    return out + "1" + std::string(depth, '}');
  };
  auto values = [](int n) {
    std::string out = "[";
    for (int i = 0; i < n - 1; ++i) out += i ? ",0" : "0";
    return out + "]";
  };
  const base::JsonLimits first_only{.first_value_only = true};
  struct Case {
    std::string name, text;
    base::JsonLimits limits;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"64 levels", nested(64, "1"), {}, true},
      {"65 levels", nested(65), {}, false},
      {"64 levels of objects", objects(64), {}, true},
      {"65 levels of objects", objects(65), {}, false},
      {"16 MB of [", std::string(16 << 20, '['), {}, false},
      {"100,000 values", values(100'000), {}, true},
      {"100,001 values", values(100'001), {}, false},
      {"a deep value in a string is text", "[\"" + std::string(1000, '[') + "\"]", {}, true},
      {"trailing text", R"({"a":1} tail)", {}, false},
      {"trailing text after the first value", R"({"a":1} tail)", first_only, true},
      {"not JSON", "{\"a\":", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(base::ParseJsonBounded(c.text, c.limits).has_value(), c.ok);
    EXPECT_EQ(base::ParseOrderedJsonBounded(c.text, c.limits).has_value(), c.ok);
  }
  auto deep = base::ParseJsonBounded(nested(65));
  ASSERT_FALSE(deep);
  EXPECT_NE(deep.error().What().find("nested deeper than 64 levels"), std::string::npos);
  auto o = base::ParseOrderedJsonBounded(R"({"b":1,"a":[true,null,"x",2.5]})");
  ASSERT_TRUE(o);
  EXPECT_EQ(base::DumpJson(*o), R"({"b":1,"a":[true,null,"x",2.5]})");
}

TEST(Json, DumpNeverThrowsOnInvalidUTF8AndParseReportsErrors) {
  base::Json j = {{"line", std::string("bad \xff byte")}};
  EXPECT_NE(base::DumpJson(j).find("bad"), std::string::npos);
  EXPECT_FALSE(base::ParseJson("{\"a\":").has_value());
  base::OrderedJson o = base::OrderedJson::object();
  base::SetIfNotEmpty(o, "b", std::string("x"));
  base::SetIfNotEmpty(o, "a", std::string(""));
  base::SetIfNotEmpty(o, "c", 0);
  EXPECT_EQ(base::DumpJson(o), R"({"b":"x"})");
}

}  // namespace
}  // namespace kv
