#include "assistant/patch_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kv::assistant {
namespace {

// A literal with its NUL bytes kept.
template <std::size_t N>
std::string textBytes(const char (&s)[N]) {
  return std::string(s, N - 1);
}

std::string errorOf(const Result<AiDecodedText>& r) { return r ? "" : r.error().What(); }

TEST(PatchTextTest, RevisionNamesExactBytes) {
  EXPECT_EQ(aiPatchRevision("anything", false), "missing");
  EXPECT_EQ(aiPatchRevision("", true),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(aiPatchRevision("abc", true),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(PatchTextTest, DecodeTable) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string text;      // when decoding succeeds
    std::string encoding;  // "" when it fails
    std::string error;
  };
  const std::vector<Case> cases = {
      {"plain", "a\tb\r\nc", "a\tb\r\nc", "utf-8", ""},
      {"empty", "", "", "utf-8", ""},
      {"bom alone", "\xEF\xBB\xBF", "", "utf-8-bom", ""},
      {"bom text", "\xEF\xBB\xBFhi", "hi", "utf-8-bom", ""},
      {"utf16le mark alone", "\xFF\xFE", "", "utf-16le-bom", ""},
      {"utf16le", textBytes("\xFF\xFEh\0i\0"), "hi", "utf-16le-bom", ""},
      {"utf16be pair", textBytes("\xFE\xFF\xD8\x3D\xDE\x00"), "\xF0\x9F\x98\x80", "utf-16be-bom",
       ""},
      {"utf16 odd", textBytes("\xFF\xFEh\0i"), "", "", "invalid UTF-16 text"},
      {"lone low", textBytes("\xFF\xFE\x00\xDC"), "", "", "invalid UTF-16 surrogate"},
      {"high at end", textBytes("\xFE\xFF\xD8\x3D"), "", "", "invalid UTF-16 surrogate"},
      {"high then letter", textBytes("\xFE\xFF\xD8\x3D\x00\x41"), "", "",
       "invalid UTF-16 surrogate"},
      {"utf16 nul", textBytes("\xFF\xFE\0\0"), "", "",
       "binary/control data is not supported by text patches"},
      {"latin1", "caf\xE9", "", "", "unsupported text encoding; use UTF-8 or BOM-marked UTF-16"},
      {"overlong", "\xC0\xAF", "", "", "unsupported text encoding; use UTF-8 or BOM-marked UTF-16"},
      {"encoded surrogate", "\xED\xA0\x80", "", "",
       "unsupported text encoding; use UTF-8 or BOM-marked UTF-16"},
      {"nul", textBytes("a\0b"), "", "", "binary/control data is not supported by text patches"},
      {"escape", "a\x1b[0m", "", "", "binary/control data is not supported by text patches"},
      {"form feed", "a\fb", "", "", "binary/control data is not supported by text patches"},
      {"del and non-ascii pass", "\x7f\xC3\xA9\xE2\x82\xAC", "\x7f\xC3\xA9\xE2\x82\xAC", "utf-8",
       ""},
  };
  for (const auto& c : cases) {
    auto got = aiPatchDecode(c.bytes);
    if (c.encoding.empty()) {
      EXPECT_EQ(errorOf(got), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().What();
    EXPECT_EQ(got->text, c.text) << c.name;
    EXPECT_EQ(got->encoding, c.encoding) << c.name;
  }
}

TEST(PatchTextTest, EncodingRoundTripsEveryEncoding) {
  const std::vector<std::string> files = {
      textBytes("line\r\nnext \xF0\x9F\x98\x80\r\n"),
      textBytes("\xEF\xBB\xBF"
                "caf\xC3\xA9\n"),
      textBytes("\xFF\xFE"
                "a\0\r\0\n\0"
                "\x3D\xD8\x00\xDE"),
      textBytes("\xFE\xFF\0a\0\r\0\n\xD8\x3D\xDE\x00"),
  };
  for (const auto& bytes : files) {
    auto decoded = aiPatchDecode(bytes);
    ASSERT_TRUE(decoded) << decoded.error().What();
    auto encoded = aiPatchEncode(decoded->text, decoded->encoding);
    ASSERT_TRUE(encoded);
    EXPECT_EQ(*encoded, bytes) << decoded->encoding;
  }
  EXPECT_EQ(aiPatchEncode("a", "latin-1").error().What(), "unsupported patch encoding");
  EXPECT_EQ(aiPatchEncode("\xff", "utf-8").error().What(), "replacement text is not valid UTF-8");
  EXPECT_EQ(aiPatchEncode("\xff", "latin-1").error().What(), "replacement text is not valid UTF-8");
}

TEST(PatchTextTest, LineEndingTables) {
  struct Case {
    std::string text, detected, preferred;
  };
  const std::vector<Case> cases = {
      {"", "none", "LF"},
      {"no breaks", "none", "LF"},
      {"a\r\nb\r\n", "CRLF", "CRLF"},
      {"a\nb\n", "LF", "LF"},
      {"a\rb\r", "CR", "CR"},
      {"a\r\nb\n", "mixed", "CRLF"},
      {"a\r\nb\r\nc\nd\n", "mixed", "CRLF"},  // two CRLF and two LF: the tie goes to CRLF
      {"a\rb\n", "mixed", "LF"},              // one CR and one LF: the tie goes to LF
      {"a\rb\rc\n", "mixed", "CR"},
      {"a\r\nb\nc\nd\n", "mixed", "LF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(aiPatchLineEnding(c.text), c.detected) << c.text;
    EXPECT_EQ(aiPatchPreferredLineEnding(c.text), c.preferred) << c.text;
  }
}

TEST(PatchTextTest, NormalizeNeverDoublesCarriageReturns) {
  const std::string text = "a\r\nb\rc\nd";
  EXPECT_EQ(aiPatchNormalize(text, "CRLF"), "a\r\nb\r\nc\r\nd");
  EXPECT_EQ(aiPatchNormalize(text, "CR"), "a\rb\rc\rd");
  EXPECT_EQ(aiPatchNormalize(text, "LF"), "a\nb\nc\nd");
  EXPECT_EQ(aiPatchNormalize(text, "mixed"), "a\nb\nc\nd");
  EXPECT_EQ(aiPatchNormalize("\r\n\r\n", "CRLF"), "\r\n\r\n");
}

TEST(PatchTextTest, DiffShowsBothSidesWithoutContext) {
  EXPECT_EQ(aiPatchDiff("p.txt", "", "a\n"), "--- p.txt\n+++ p.txt\n-\n+a\n+\n");
  EXPECT_EQ(aiPatchDiff("x", "one\r\ntwo", "three\rfour"),
            "--- x\n+++ x\n-one\n-two\n+three\n+four\n");
  EXPECT_EQ(aiPatchDiff("x", "", ""), "--- x\n+++ x\n-\n+\n");
}

TEST(PatchTextTest, ValidationTable) {
  const std::string xml_ok =
      "XML syntax and saved revision verified; running-server behavior is not yet verified.";
  const std::string json_ok =
      "JSON syntax and saved revision verified; running-server behavior is not yet verified.";
  const std::string props_ok =
      "Configured port ranges and saved revision verified; restart/connectivity has not been "
      "verified.";
  const std::string other_ok =
      "Text encoding and saved revision verified; application format and running-server "
      "behavior are not validated.";
  const std::string bad_xml = "patch produces invalid XML";
  const std::string outside = "patch produces text outside the XML root";
  const std::string not_one = "patch requires one complete XML document";
  const std::string bad_json = "patch produces invalid JSON";
  const std::string bad_port = "server.properties ports must be integers from 1 to 65535";
  struct Case {
    std::string path, text, want;  // want: the sentence or the error
  };
  // A start tag of 50,000 attributes, and one whose last attribute repeats the first.
  std::string many = "<a";
  for (int i = 0; i < 50'000; ++i) many += " n" + std::to_string(i) + "=\"v\"";
  const std::vector<Case> cases = {
      {"a.xml", many + "/>", xml_ok},
      {"a.xml", many + " n0=\"again\"/>", bad_xml},
      {"a.xml", "<a><b x=\"1\"/>text &amp; &#65;</a>", xml_ok},
      {"cfg/A.XML", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- c -->\n<a/>\n", xml_ok},
      {"a.xml", "<?pi data?><!DOCTYPE a [<!ENTITY x \"y\">]><a><![CDATA[<raw>]]></a>", xml_ok},
      {"a.xml", "<a/><b/>", not_one},
      {"a.xml", "", not_one},
      {"a.xml", "<!-- only a comment -->", not_one},
      {"a.xml", "text<a/>", outside},
      {"a.xml", "<a/>tail", outside},
      {"a.xml", "<![CDATA[x]]><a/>", outside},
      {"a.xml", "<a>", bad_xml},
      {"a.xml", "<a></b>", bad_xml},
      {"a.xml", "</a>", bad_xml},
      {"a.xml", "<a x=1/>", bad_xml},
      {"a.xml", "<a x=\"1\" x=\"2\"/>", bad_xml},
      {"a.xml", "<a x=\"1\"y=\"2\"/>", bad_xml},
      {"a.xml", "<a>&nbsp;</a>", bad_xml},
      {"a.xml", "<a>&#0;</a>", bad_xml},
      {"a.xml", "<a x=\"<\"/>", bad_xml},
      {"a.xml", "<!-- a -- b --><a/>", bad_xml},
      {"a.xml", "<?xml version=\"1.0\" encoding=\"UTF-16\"?><a/>", bad_xml},
      {"a.xml", "<?xml version=\"2.0\"?><a/>", bad_xml},
      {"a.xml", "<1a/>", bad_xml},
      {"a.xml", "<a>\x01</a>", "binary/control data is not supported by text patches"},
      {"d.json", " {\"a\": [1, 2]} \n", json_ok},
      {"D.JSON", "{\"a\": 1}", json_ok},
      {"d.json", "{} {}", bad_json},
      {"d.json", "\xEF\xBB\xBF\xEF\xBB\xBF{}", bad_json},  // a second mark is text
      {"d.json", "", bad_json},
      {"d.json", "{\"a\": 1,}", bad_json},
      {"server.properties", "server-port=25565\nquery.port: 25566\nrcon.port 25575\n", props_ok},
      {"x/Server.Properties", "server-port=+25565\r\n", props_ok},
      {"server.properties", "server-port=0\n", bad_port},
      {"server.properties", "query.port=70000\n", bad_port},
      {"server.properties", "rcon.port=\n", bad_port},
      {"server.properties", "server-portv6=abc\n", bad_port},
      {"server.properties", "Server-Port=0\n", props_ok},
      {"server.properties", "# server-port=0\n! rcon.port=0\n", props_ok},
      {"server.properties", "motd=hello\nlevel-name\n", props_ok},
      {"server.properties", "server-port = 25565\nrcon.port:=25575\n", props_ok},
      {"server.properties", "server-port = =25565\n", bad_port},
      {"notes.txt", "<a><b>", other_ok},
      {"xml", "{", other_ok},
  };
  for (const auto& c : cases) {
    auto got = aiPatchValidate(c.path, c.text);
    EXPECT_EQ(got ? *got : got.error().What(), c.want) << c.path << ": " << c.text;
  }
}

}  // namespace
}  // namespace kv::assistant
